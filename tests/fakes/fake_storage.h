// A fake transfer storage: answers GET on one route of an HttpServer with a
// file's bytes, from memory or streamed from disk in 1 MiB pieces. It can
// answer with a failure status, stall after some bytes until released and
// then break the connection off, break it off at chosen bytes at once, hold
// one reply silent at a chosen byte while a later request passes, or
// trickle a byte now and then. With a validator (an entity tag or a
// Last-Modified date) it answers a Range request guarded by a matching
// If-Range with the rest of the file (206), as storage services do; it can
// also ignore ranges (200 with the whole file) or resume whatever If-Range
// says.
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

  // Breaks the connection off, without a byte more, once the reply that
  // reaches file offset `offset` has sent the bytes before it; each call
  // arms one more break, each used once, in order.
  void break_at(std::size_t offset);
  // Holds the reply that reaches file offset `offset` silent, with its
  // connection open, until release() (then breaks it off); each call arms
  // one more hold, each used once, so that the request that takes the file
  // up again passes it.
  void hold_at(std::size_t offset);
  // The validator each answer carries; empty: none.
  void set_etag(std::string etag);
  void set_last_modified(std::string date);
  // How a Range request is answered.
  enum class Ranges {
    honoured,  // 206 when If-Range matches the validator, else 200 with the whole file
    ignored,   // always 200 with the whole file
    careless,  // 206 whatever If-Range says
  };
  void set_ranges(Ranges ranges);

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
