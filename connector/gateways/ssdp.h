// Finding OctoPrint by SSDP: one M-SEARCH from each home-network interface
// of this computer, then the device description that OctoPrint's bundled
// discovery plugin serves at /plugin/discovery/discovery.xml (it needs no
// login). From it a search learns what the printer calls itself and its
// UDN, the identity a moved printer can be recognised by.
//
// Everything here reads input from the network, so it is bounded and strict;
// the parsers never fail, they give nothing for what they cannot read.
//
// Thread-safety: no shared state; every function may run on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::ssdp {

inline constexpr const char* GROUP = "239.255.255.250";
inline constexpr unsigned short PORT = 1900;
inline constexpr std::size_t MAX_ANSWER = 8192;
inline constexpr std::size_t MAX_DESCRIPTION = 65536;
inline constexpr const char* OCTOPRINT_DESCRIPTION_PATH = "/plugin/discovery/discovery.xml";

// The headers of an SSDP answer ("HTTP/1.1 200 OK") that a search reads.
struct Answer {
  std::string location;
  std::string usn;
  std::string server;
  std::string st;
};

// The answer in `datagram`, or nullopt for anything else (a search, a
// NOTIFY, another status, more than MAX_ANSWER bytes, no LOCATION).
std::optional<Answer> parse_answer(std::string_view datagram);

// What a UPnP device description says of its root device.
struct Description {
  std::string udn;  // "uuid:..."
  std::string friendly_name;
  std::string manufacturer;
  std::string model_name;
  std::string presentation_url;
};

// The root device of a description (XML, at most MAX_DESCRIPTION bytes), or
// nullopt when it has no <device> with a UDN. Entities are decoded; markup
// inside a value leaves that value out.
std::optional<Description> parse_description(std::string_view xml);

// The M-SEARCH datagram for root devices (MX 1).
std::string search_datagram();

// The description address of an OctoPrint answer sent by `sender`:
// "http://<sender>:<port>/plugin/discovery/discovery.xml" when LOCATION is
// exactly that on the sender's own address, on the home network; else
// nullopt. A LOCATION that names another host is never fetched.
std::optional<std::string> octoprint_location(const Answer& answer, std::string_view sender);

// One OctoPrint that answered a search and described itself.
struct OctoPrintAnswer {
  std::string address;  // IPv4 of the sender
  int port = 0;         // of the description's address, the web server's
  Description description;
};

// Sends the search, takes answers for `wait` (0.1 to 5 s), then reads each
// OctoPrint's description once (about a second each, one after another).
// Network trouble gives fewer answers; never fails.
std::vector<OctoPrintAnswer> find_octoprint(
    std::chrono::milliseconds wait = std::chrono::milliseconds(2500));

}  // namespace vx::ssdp
