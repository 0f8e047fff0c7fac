/*
 * Has GetAdaptersAddresses fill a buffer that grows when it is too small, then flattens the nested
 * lists in it into one LocalInterface for each IPv4 address of an adapter that is up. An adapter
 * with two addresses gives two entries of the same name.
 */
#include "interfaces.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <string>

namespace vx {
namespace {

// With length -1 both calls count the terminating zero: "eth" measures 4, so the text gets 3
// characters. Size 1 is an empty name, 0 a failed conversion.
std::string narrow(const wchar_t* wide) {
  if (wide == nullptr) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string text(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  return text;
}

}  // namespace

std::vector<LocalInterface> ipv4_interfaces() {
  std::vector<LocalInterface> found;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list's size is known only after a first call; an adapter added
  // between two calls makes the second one ask for more again.
  ULONG size = 16 * 1024;
  // The adapter list and what it points to lie in this buffer, so it must stay unchanged until the
  // walk ends.
  std::string buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign(size, '\0');
    result = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return found;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      LocalInterface one;
      one.name = narrow(a->FriendlyName);
      one.address = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
      // A length above 32 is no IPv4 prefix and becomes 32.
      one.prefix = u->OnLinkPrefixLength <= 32 ? static_cast<int>(u->OnLinkPrefixLength) : 32;
      one.loopback_device = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      found.push_back(one);
    }
  }
  return found;
}

}  // namespace vx
