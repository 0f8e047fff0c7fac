/*
 * Binds UDP port 1900, joins the discovery multicast group on one interface, and replies to
 * datagrams that begin with M-SEARCH. The constructor finishes the socket setup before it starts
 * the thread, so a search sent after construction finds the group already joined. The stop flag
 * and the search count cross between threads and are atomic.
 */
#include "fakes/kobra_ssdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vx::fakes {

std::string kobra_ssdp_answer() {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nUSN: uuid:fdm:kobra-x-test\r\n"
         "SERVER: Linux UPnP/1.0\r\nLOCATION: http://192.0.2.1/desc.xml\r\n\r\n";
}

FakeSsdp::FakeSsdp(std::vector<std::pair<std::string, std::string>> answers)
    : answers_(std::move(answers)) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(1900);
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw std::runtime_error("ssdp bind");
  ip_mreq membership{};
  inet_pton(AF_INET, "239.255.255.250", &membership.imr_multiaddr);
  inet_pton(AF_INET, "10.77.0.1", &membership.imr_interface);
  if (setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    throw std::runtime_error("ssdp membership");
  }
  thread_ = std::thread([this] {
    char buffer[2048];
    while (!stop_) {
      pollfd p{socket_, POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor waits for the stop flag to be seen.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n =
          recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0 || std::string(buffer, static_cast<std::size_t>(n)).rfind("M-SEARCH", 0) != 0)
        continue;
      ++searches_;
      for (const auto& [address, text] : answers_) {
        int out = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &own.sin_addr);
        // Binding to the listed address makes it the sender the searcher sees, with a port the
        // system picks. An address this host does not own fails here and is skipped.
        if (::bind(out, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0) {
          sendto(out, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
        ::close(out);
      }
    }
  });
}

// The thread polls the socket until it ends, so it is joined before the socket closes.
FakeSsdp::~FakeSsdp() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(socket_);
}

}  // namespace vx::fakes
