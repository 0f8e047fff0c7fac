// Small socket helpers: a TCP connection opened within a time limit, the
// quick reachability check of the subnet search, and a bounded wait on a
// socket. Built on Boost.Asio so that the same code serves every platform
// the connector runs on.
//
// Thread-safety: no shared state; any thread may call these at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace vx {

// One connected TCP socket; closed when the object goes.
class TcpConnection {
 public:
  // Connects to `host` (IPv4 or IPv6 literal) and `port` within `limit`.
  // Fails with NetworkError (refused, unreachable, timed out), and with
  // StoppedError soon after the calling thread's stop flag is set
  // (StopScope).
  TcpConnection(const std::string& host, int port, std::chrono::milliseconds limit);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // The operating system's socket handle, switched to non-blocking mode.
  int native() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when a TCP connection to `host` and `port` opens within `limit`; it
// is closed at once and nothing is sent.
bool tcp_check(const std::string& host, int port, std::chrono::milliseconds limit);

// Waits until `socket` is readable (or writable) or has failed, at most
// `limit`. False when the time ran out.
bool wait_socket(int socket, bool for_write, std::chrono::milliseconds limit);

// True when the socket reports a hang-up or an error without blocking.
bool socket_failed(int socket);

}  // namespace vx
