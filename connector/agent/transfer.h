// Where a job's file lives while it is checked and sent: a private transfer
// folder removed on every path, and the writer that hashes and stores a
// download's body as it arrives.
#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vx {

// The folder in the data folder that holds the transfer folders.
inline constexpr const char* TRANSFERS_FOLDER = "transfers";

// A private folder (owner only) in `parent`, removed with everything in it
// when the object goes, on every path. Fails with StorageError when none can
// be made. A crash leaves it behind; see remove_stale_transfers.
//
// Thread-safety: folders may be made and dropped on any thread.
class TransferFolder {
 public:
  explicit TransferFolder(const std::filesystem::path& parent);
  ~TransferFolder();
  TransferFolder(const TransferFolder&) = delete;
  TransferFolder& operator=(const TransferFolder&) = delete;

  std::filesystem::path path;
};

// Removes everything in `parent` but the transfer folders this process is
// using now: what a process that ended without cleaning up left there.
// Failures are ignored; the files are tried again at the next call.
void remove_stale_transfers(const std::filesystem::path& parent);

// Hashes and writes a download's body on a worker thread, piece by piece in
// arrival order, so that hashing overlaps with receiving. At most QUEUED
// pieces of 1 MiB wait at a time, so memory stays flat whatever the size.
//
// Thread-safety: `add` and `finish` are called by one thread, the receiver;
// the worker is the writer's own. Destroying the writer without `finish`
// abandons what is queued and joins the worker.
class DigestingWriter {
 public:
  static constexpr std::size_t QUEUED = 3;

  // Neither `file` nor `digest` is owned; both must outlive the writer.
  DigestingWriter(std::FILE* file, EVP_MD_CTX* digest);
  ~DigestingWriter();
  DigestingWriter(const DigestingWriter&) = delete;
  DigestingWriter& operator=(const DigestingWriter&) = delete;

  // False once hashing or writing has failed.
  bool add(std::string_view piece);

  // Hands over the rest and waits until every byte is hashed and written.
  bool finish();

 private:
  bool hand_over();
  void work();

  std::FILE* file_;
  EVP_MD_CTX* digest_;
  std::string current_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool closing_ = false;
  bool abandoned_ = false;
  bool failed_ = false;
  std::jthread worker_;  // last: it starts after every member above exists
};

}  // namespace vx
