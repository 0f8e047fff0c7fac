// The Kobra X's upload service ("/gcode_upload" on port 18910) as a raw TCP
// server, so that tests see the request byte for byte as it was sent: request
// line, headers in order and body. Each connection is read up to the end of
// the body its Content-Length announces (none without one, unless chunked:
// then up to the client's close), then gets the chosen answer and is closed.
// Switches make it answer anything at all (also bytes that are not HTTP),
// hang up midway, stay silent, or answer one byte at a time.
//
// Thread-safety: the server runs on its own thread; every public member may
// be called from the test thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::fakes {

// An HTTP/1.1 answer with Content-Length (or, when `with_length` is false, a
// body that ends at the close).
std::string http_answer(int status, const std::string& body, bool with_length = true,
                        const std::string& extra_headers = "");

class FakeUploadSink {
 public:
  struct Upload {
    std::string bytes;         // as received, up to the keep limit
    std::size_t received = 0;  // every byte received
    bool complete = false;     // the whole announced body arrived
    bool finished = false;     // the connection is closed
  };

  // Listens on `host`:`port` at once (fails with std::runtime_error); port 0
  // takes a free one.
  explicit FakeUploadSink(const std::string& host, int port = 18910);
  ~FakeUploadSink();
  FakeUploadSink(const FakeUploadSink&) = delete;
  FakeUploadSink& operator=(const FakeUploadSink&) = delete;

  // The bytes written back once the request is in (default: 200 with
  // {"code": 200}).
  void set_answer(std::string raw);
  // Closes without answering once this many bytes have arrived.
  void hang_up_after(std::size_t bytes);
  // Reads the request, then neither answers nor closes until the client
  // does.
  void stay_silent();
  // Writes the answer one byte every `every` (until the client hangs up).
  void trickle_answer(std::chrono::milliseconds every);
  // Keeps at most this many bytes of each request (a benchmark's 250 MiB need
  // not be held); `received` still counts them all.
  void keep_at_most(std::size_t bytes);

  std::vector<Upload> uploads() const;
  std::size_t connections() const;
  // Waits until `count` connections have been closed, at most `limit`.
  bool wait_finished(std::size_t count, std::chrono::milliseconds limit) const;
  std::string url() const;  // "http://<host>:<port>"

 private:
  void serve();
  std::size_t handle(int connection);  // the connection's index

  std::string host_;
  int port_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string answer_;
  std::size_t hang_up_after_ = 0;
  bool silent_ = false;
  std::chrono::milliseconds trickle_{0};
  std::size_t keep_ = static_cast<std::size_t>(-1);
  std::vector<Upload> uploads_;
  std::thread thread_;
};

}  // namespace vx::fakes
