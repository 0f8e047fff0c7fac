// A peer on 127.0.0.1 that answers one request with whatever bytes a test
// writes to the raw socket: for replies no HTTP library would send (endless
// trailers, broken framing).
//
// Thread-safety: it serves on a thread of its own; sent() may be called from
// the test thread.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace vx::fakes {

// A listening TCP socket on 127.0.0.1 with an ephemeral port, which goes to
// `port`; throws when none can be made.
int listen_on_loopback(int* port);

class RawReplyPeer {
 public:
  // `serve` gets the connection once the request's head has arrived and
  // returns how many bytes it sent; the connection is closed after it.
  explicit RawReplyPeer(std::function<std::size_t(int connection)> serve);
  ~RawReplyPeer();
  RawReplyPeer(const RawReplyPeer&) = delete;
  RawReplyPeer& operator=(const RawReplyPeer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What `serve` returned, once it has (0 when no request came).
  std::size_t sent() { return served_.get(); }

 private:
  std::size_t accept_one();

  std::function<std::size_t(int)> serve_;
  int listener_ = -1;
  int port_ = 0;
  std::future<std::size_t> served_;
};

// A peer on 127.0.0.1 that takes every connection, reads what arrives
// until the request's head or the client's end, and then breaks the
// connection off with a reset, as a service that crashes on each request
// does.
//
// Thread-safety: it accepts on a thread of its own until destroyed.
class ResettingPeer {
 public:
  ResettingPeer();
  ~ResettingPeer();
  ResettingPeer(const ResettingPeer&) = delete;
  ResettingPeer& operator=(const ResettingPeer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many requests' heads arrived before their reset.
  std::size_t requests() const { return requests_.load(); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

}  // namespace vx::fakes
