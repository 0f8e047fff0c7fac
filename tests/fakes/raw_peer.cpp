/*
 * Runs two small loopback servers on background threads. One takes a single connection, reads the
 * request head and lets a callback write the reply; the other counts the requests it gets and
 * resets each connection. Both destructors shut the listener down to wake a blocked accept, wait
 * for the thread and then close the descriptor, so its number cannot be reused while the thread
 * still needs it.
 */
#include "fakes/raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

namespace vx::fakes {

namespace {

// Reads a request's head (up to its blank line), or what came before the
// client stopped sending.
std::string read_head(int connection) {
  std::string head;
  char buffer[4096];
  // The whole text is searched after each read, so a blank line split over two reads is found.
  // Body bytes that came along stay in the result.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

}  // namespace

int listen_on_loopback(int* port) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one and getsockname reads it back. The caller
  // owns the returned descriptor.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener >= 0) ::close(listener);
    throw std::runtime_error("raw peer could not listen");
  }
  *port = ntohs(address.sin_port);
  return listener;
}

RawReplyPeer::RawReplyPeer(std::function<std::size_t(int connection)> serve)
    : serve_(std::move(serve)) {
  listener_ = listen_on_loopback(&port_);
  // The socket is already listening, so a client may connect before this task reaches accept.
  served_ = std::async(std::launch::async, [this] { return accept_one(); });
}

RawReplyPeer::~RawReplyPeer() {
  ::shutdown(listener_, SHUT_RDWR);
  // This also waits for a running callback, which therefore has to return by itself.
  if (served_.valid()) served_.wait();
  ::close(listener_);
}

std::size_t RawReplyPeer::accept_one() {
  int connection = ::accept(listener_, nullptr, nullptr);
  if (connection < 0) return 0;
  read_head(connection);
  // The callback must leave the connection open, as it is closed here; its count becomes the
  // task's result, which is 0 when no client came.
  std::size_t sent = serve_(connection);
  ::close(connection);
  return sent;
}

ResettingPeer::ResettingPeer() {
  listener_ = listen_on_loopback(&port_);
  thread_ = std::thread([this] {
    for (;;) {
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      // A client that never sends must not keep the peer from ending.
      const timeval wait{5, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      const std::string head = read_head(connection);
      // A head cut short by the timeout or by the client is not counted. Counting comes before the
      // reset, so a client that sees the reset has already been counted.
      if (head.find("\r\n\r\n") != std::string::npos) ++requests_;
      // A close with a zero linger time sends a reset, not an orderly end.
      const linger abort{1, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(connection);
    }
  });
}

ResettingPeer::~ResettingPeer() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

}  // namespace vx::fakes
