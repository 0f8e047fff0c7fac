#include "interfaces.h"

#include <algorithm>

namespace vx {

std::vector<Subnet> home_subnets(const std::vector<LocalInterface>& interfaces) {
  std::vector<Subnet> found;
  for (bool loopback : {false, true}) {
    for (const LocalInterface& i : interfaces) {
      if (i.loopback_device != loopback || !is_private_ipv4(i.address)) continue;
      int prefix = std::clamp(i.prefix, 24, 32);
      // A /31 or /32 is a point-to-point link or a tunnel end, not a home
      // network with printers on it; its /24 is still where a user would look.
      Subnet s{i.address & 0xFFFFFF00ul, 24};
      if (prefix > 24 && prefix <= 30) {
        unsigned long mask = (0xFFFFFFFFul << (32 - prefix)) & 0xFFFFFFFFul;
        s = Subnet{i.address & mask, prefix};
      }
      bool seen = std::any_of(found.begin(), found.end(), [&](const Subnet& f) {
        return f.network == s.network && f.prefix == s.prefix;
      });
      if (!seen) found.push_back(s);
    }
  }
  return found;
}

std::optional<Subnet> own_home_subnet() {
  std::vector<Subnet> all = home_subnets(ipv4_interfaces());
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace vx
