// What printers announce on the home network: multicast DNS messages
// (gateways/mdns), SSDP answers and UPnP device descriptions
// (gateways/ssdp), and the ".local" names a person types (gateways/discovery).
//
// Cases: '0' a DNS message, '1' an SSDP answer from 192.168.1.50, '2' a
// device description, '3' a typed address or name.
//
// None of them fails; a message read is bounded as the parser promises,
// every service it yields is on the home network, and what the connector
// would fetch or send stays on the sender's own address.
#include "fuzz_support.h"

#include "core/addresses.h"
#include "gateways/discovery.h"
#include "gateways/mdns.h"
#include "gateways/ssdp.h"

#include <cstdlib>
#include <string>

namespace {

using namespace vx;

void check_name(const mdns::Name& name) {
  std::size_t length = 1;
  for (const auto& label : name) {
    if (label.empty() || label.size() > 63) std::abort();
    length += label.size() + 1;
  }
  if (length > 255) std::abort();
}

void dns_message(std::string_view input) {
  auto message = mdns::parse_message(input);
  if (!message) return;
  if (input.size() > mdns::MAX_MESSAGE) std::abort();
  for (const auto& q : message->questions) check_name(q.name);
  for (const auto& r : message->records) {
    check_name(r.name);
    check_name(r.target);
  }
  for (const char* type :
       {mdns::OCTOPRINT_SERVICE, mdns::MOONRAKER_SERVICE, mdns::PRUSALINK_SERVICE}) {
    for (const mdns::Service& s : mdns::services_from(message->records, type)) {
      auto address = parse_ipv4(s.address);
      if (!address || !is_private_ipv4(*address) || s.port <= 0 || s.port > 65535) std::abort();
      (void)s.txt_value("uuid");
    }
  }
  // The questions read back as the query the connector would write.
  std::vector<mdns::Question> questions = message->questions;
  if (questions.size() <= 32) {
    auto again = mdns::parse_message(mdns::query_message(message->id, questions));
    if (!again || again->questions.size() != questions.size()) std::abort();
    for (std::size_t i = 0; i < questions.size(); ++i) {
      if (!mdns::same_name(again->questions[i].name, questions[i].name)) std::abort();
    }
  }
}

void ssdp_answer(std::string_view input) {
  auto answer = ssdp::parse_answer(input);
  if (!answer) return;
  if (answer->location.empty()) std::abort();
  auto location = ssdp::octoprint_location(*answer, "192.168.1.50");
  if (!location) return;
  const std::string start = "http://192.168.1.50:";
  if (location->rfind(start, 0) != 0 ||
      location->find(ssdp::OCTOPRINT_DESCRIPTION_PATH) +
              std::string_view(ssdp::OCTOPRINT_DESCRIPTION_PATH).size() !=
          location->size()) {
    std::abort();
  }
}

void description(std::string_view input) {
  auto d = ssdp::parse_description(input);
  if (d && d->udn.empty()) std::abort();
}

void typed(std::string_view input) {
  (void)has_local_name(input);
  if (auto name = mdns::name_from_text(input)) {
    check_name(*name);
    auto again = mdns::name_from_text(mdns::name_text(*name));
    if (!again || !mdns::same_name(*again, *name)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vx::fuzz::text(data, size);
  switch (vx::fuzz::pick(input, 4)) {
    case 0:
      dns_message(input);
      break;
    case 1:
      ssdp_answer(input);
      break;
    case 2:
      description(input);
      break;
    default:
      typed(input);
      break;
  }
  return 0;
}
