/*
 * Opens TCP connections under a time limit and polls sockets without blocking past a bound. The
 * constructor drives a private io_context in short slices on the calling thread, which gives an
 * asynchronous connect the form of a blocking call that still notices the thread's stop flag.
 * After that the connection serves through its raw handle, which the two polling functions take.
 */
#include "tcp.h"

#include "errors.h"
#include "stop_flag.h"

#include <boost/asio.hpp>

#ifdef _WIN32
#include <winsock2.h>
#define vx_poll WSAPoll
#else
#include <poll.h>
#define vx_poll ::poll
#endif

#include <algorithm>
#include <chrono>

namespace vx {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How often a connection being opened looks at the thread's stop flag.
constexpr std::chrono::milliseconds CONNECT_SLICE{100};

// A limit below zero waits not at all.
std::chrono::milliseconds at_least_zero(std::chrono::milliseconds limit) {
  return std::max(limit, std::chrono::milliseconds(0));
}

}  // namespace

struct TcpConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
};

TcpConnection::TcpConnection(const std::string& host, int port, std::chrono::milliseconds limit)
    : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) throw NetworkError("The address could not be used.");
  bool done = false;
  boost::system::error_code result;
  // The handler writes to locals of this constructor by reference, so it must have run before the
  // constructor is left by any path.
  impl_->socket.async_connect(tcp::endpoint(address, static_cast<unsigned short>(port)),
                              [&](const boost::system::error_code& e) {
                                result = e;
                                done = true;
                              });
  // In slices, so that a stop of the calling thread ends a connection that
  // is still being opened (nothing has been sent on it yet).
  const auto until = std::chrono::steady_clock::now() + at_least_zero(limit);
  bool stopped = false;
  // A limit of 250 ms gives slices of about 100, 100 and 50 ms. A limit of zero breaks off before
  // the first slice and ends as a time-out.
  while (!done) {
    stopped = StopScope::stopping();
    const auto left = until - std::chrono::steady_clock::now();
    if (stopped || left <= std::chrono::steady_clock::duration::zero()) break;
    impl_->io.run_for(std::min<std::chrono::steady_clock::duration>(left, CONNECT_SLICE));
  }
  if (!done) {
    impl_->socket.close(ec);
    impl_->io.restart();
    // Closing the socket cancelled the connect; this run delivers the cancellation to the handler
    // while `result` and `done` still exist.
    impl_->io.run();
    // A stop noticed in the loop is reported as a stop even if the time ran out as well.
    if (stopped) throw StoppedError();
    throw NetworkError("The connection timed out.");
  }
  if (result) throw NetworkError("The connection failed: " + result.message());
  impl_->socket.non_blocking(true, ec);
  if (ec) throw NetworkError("The connection failed: " + ec.message());
}

TcpConnection::~TcpConnection() {
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

int TcpConnection::native() const {
  return static_cast<int>(impl_->socket.native_handle());
}

bool tcp_check(const std::string& host, int port, std::chrono::milliseconds limit) {
  try {
    TcpConnection connection(host, port, limit);
    return true;
  } catch (const NetworkError&) {
    return false;
  }
}

bool wait_socket(int socket, bool for_write, std::chrono::milliseconds limit) {
  pollfd p{};
  p.fd = socket;
  p.events = for_write ? POLLOUT : POLLIN;
  int rc = vx_poll(&p, 1, static_cast<int>(at_least_zero(limit).count()));
  // poll() also counts a hang-up or an error as an event, so true means the socket is worth a
  // look, not that data is there. A time-out (0) and a failed poll (-1) both give false.
  return rc > 0;
}

bool socket_failed(int socket) {
  if (socket < 0) return true;
  pollfd p{};
  p.fd = socket;
  // No events are asked for: poll() reports hang-up, error and an invalid handle regardless.
  p.events = 0;
  int rc = vx_poll(&p, 1, 0);
  return rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace vx
