// A fake transfer storage: answers GET on one route of an HttpServer with a
// file's bytes, from memory or streamed from disk in 1 MiB pieces. It can
// answer with a failure status, stall after some bytes until released and
// then break the connection off, or trickle a byte now and then.
//
// Thread-safety: every public member may be called from the test thread at
// any time. The route's state is shared with the server's handler, so the
// fake may go before the server does.
#pragma once

#include "fakes/http_server.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace vx::fakes {

class FakeStorage {
 public:
  // Registers GET `route` on `server`, which must not have started yet.
  FakeStorage(HttpServer& server, const std::string& route);
  ~FakeStorage();
  FakeStorage(const FakeStorage&) = delete;
  FakeStorage& operator=(const FakeStorage&) = delete;

  void set_content(std::string bytes);
  void set_file(std::filesystem::path file);
  // Answers with `status` and no file.
  void set_status(int status);
  // Sends the first `bytes` bytes, then holds the reply until release() and
  // breaks the connection off without the rest. Each call arms a new stall.
  void stall_after(std::size_t bytes);
  // Sends one byte of the content every `every` until release(), then breaks
  // the connection off (wait_stalled() holds once the first byte went).
  void trickle(std::chrono::milliseconds every);
  // Sends the content at about `bytes_per_second` (0: as fast as it goes).
  void pace(std::size_t bytes_per_second);
  void release();

  std::size_t request_count() const;
  // Waits until a reply has stalled.
  bool wait_stalled(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The SHA-256 of `bytes` and of a file as 64 lower-case hex digits.
std::string sha256_hex(const std::string& bytes);
std::string sha256_file(const std::filesystem::path& file);

}  // namespace vx::fakes
