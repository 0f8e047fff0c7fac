/*
 * Finds out whether the private test addresses exist and reserves one subnet of them, both by
 * binding TCP sockets without sending anything. Binding fails for an address this computer lacks,
 * and for a port already bound, which makes an open socket a lock between processes.
 */
#include "fakes/kobra_netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace vx::fakes {
namespace {

// The caller owns the returned descriptor; -1 means that the bind failed.
int bind_tcp(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool inside_test_namespace() {
  int fd = bind_tcp("10.77.0.1", 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TestSubnet::TestSubnet() {
  std::random_device device;
  // The random start spreads parallel processes out. From 125 the loop tries 126, then 1, 2 and on
  // to 125, so each subnet is tried once.
  int start = static_cast<int>(device() % 126);
  for (int i = 0; i < 126; ++i) {
    int third = 1 + (start + i) % 126;
    // A bound but unused port on the subnet's .254 is the reservation; the
    // probes of the subnet search never look at port 1.
    int fd = bind_tcp("10.77." + std::to_string(third) + ".254", 1);
    if (fd >= 0) {
      third_ = third;
      lock_ = fd;
      return;
    }
  }
  throw std::runtime_error("no free test subnet (outside the test namespace?)");
}

TestSubnet::~TestSubnet() {
  if (lock_ >= 0) ::close(lock_);
}

std::string TestSubnet::address(int host) const {
  return "10.77." + std::to_string(third_) + "." + std::to_string(host);
}

std::string TestSubnet::text() const {
  return "10.77." + std::to_string(third_) + ".0/24";
}

}  // namespace vx::fakes
