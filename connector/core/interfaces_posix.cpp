/*
 * Walks the list that getifaddrs allocates and copies out each IPv4 entry of an interface that is
 * up, turning addresses from network to host order.
 */
#include "interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>

namespace vx {

std::vector<LocalInterface> ipv4_interfaces() {
  std::vector<LocalInterface> found;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return found;
  for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    LocalInterface one;
    one.name = i->ifa_name != nullptr ? i->ifa_name : "";
    one.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    one.prefix = 32;
    if (i->ifa_netmask != nullptr) {
      auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
      one.prefix = std::popcount(static_cast<std::uint32_t>(mask));
    }
    one.loopback_device = (i->ifa_flags & IFF_LOOPBACK) != 0;
    found.push_back(one);
  }
  freeifaddrs(all);
  return found;
}

}  // namespace vx
