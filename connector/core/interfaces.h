// This computer's own IPv4 interfaces, so that a search can start from the
// home network the computer is on instead of the subnet a person guessed.
// One implementation file per platform (interfaces_posix.cpp: getifaddrs,
// interfaces_windows.cpp: GetAdaptersAddresses).
//
// Thread-safety: no state; any thread may call these at once.
#pragma once

#include "addresses.h"

#include <string>
#include <vector>

namespace vx {

struct LocalInterface {
  std::string name;           // "eth0", or the adapter's friendly name
  unsigned long address = 0;  // host order
  int prefix = 32;            // of the network the interface is on
  bool loopback_device = false;
};

// The interfaces that are up and carry an IPv4 address, in the order the
// system lists them. Never fails: trouble gives an empty list.
std::vector<LocalInterface> ipv4_interfaces();

// The /24 networks of the interfaces on the home network (private
// addresses, never loopback or link-local), real devices before loopback
// ones, without repeats. An interface on a larger network (a /16 at home)
// gives the /24 around its own address, the part a search may cover.
std::vector<Subnet> home_subnets(const std::vector<LocalInterface>& interfaces);

// The first of home_subnets(ipv4_interfaces()), or nullopt.
std::optional<Subnet> own_home_subnet();

}  // namespace vx
