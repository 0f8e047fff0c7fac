// Local addresses and download addresses: the home-network rules of
// core/addresses (IPv4, subnets, local_url, safe_path), the address split of
// core/url, the Kobra X service address (kobra host_for), the transfer
// download rule (download_address_allowed of the agent) and the text rules
// of core/text that judge names and lengths.
//
// Each function may fail only as its header says; a strict IPv4 text reads
// back as itself, and an accepted subnet or service address keeps the rules
// it was accepted by.
#include "fuzz_support.h"

#include "agent/agent.h"
#include "core/addresses.h"
#include "core/errors.h"
#include "core/printer_kinds.h"
#include "core/text.h"
#include "core/url.h"
#include "kobra/kobra_services.h"

#include <cstdlib>
#include <string>

namespace {

using vx::Json;

vx::ConnectionRecord record(const std::string& origin, bool development) {
  Json r = Json::object();
  r["origin"] = origin;
  r["version"] = 1;
  r["kind"] = "octoprint";
  r["id"] = "c0ffee00-0000-4000-8000-000000000001";
  r["development"] = development;
  return vx::connection_record(r);
}

void ipv4(const std::string& text) {
  auto value = vx::parse_ipv4(text);
  if (!value) return;
  if (*value > 0xFFFFFFFFul || vx::ipv4_text(*value) != text) std::abort();
  (void)vx::is_private_ipv4(*value);
  (void)vx::is_loopback_ipv4(*value);
  (void)vx::is_special_purpose_ipv4(*value);
}

void subnet(const std::string& text) {
  try {
    bool v6 = false;
    vx::Subnet s = vx::parse_subnet(text, &v6);
    if (!v6 && (s.prefix < 0 || s.prefix > 32 || !s.contains(s.first()) || !s.contains(s.last())))
      std::abort();
    if (!v6) ipv4(vx::ipv4_text(s.network));
  } catch (const vx::ConnectorError&) {
  }
  try {
    (void)vx::parse_subnet(text);
  } catch (const vx::ConnectorError&) {
  }
  try {
    vx::Subnet s = vx::private_subnet(text);
    if (s.prefix < 24 || !vx::is_private_ipv4(s.first()) || !vx::is_private_ipv4(s.last()))
      std::abort();
  } catch (const vx::ConnectorError&) {
  }
}

void service_address(const std::string& text) {
  for (const char* kind :
       {"octoprint", "moonraker", "prusalink", "bambu-connect", "anycubic-lan", "no-such-kind"}) {
    try {
      std::string url = vx::local_url(text, kind);
      const vx::PrinterKind* row = vx::find_printer_kind(kind);
      if (row && row->service_port != 0 && url.rfind("http://", 0) != 0) std::abort();
    } catch (const vx::ConnectorError&) {
    }
  }
}

void file_path(const std::string& text) {
  try {
    (void)vx::safe_path(Json(text));
  } catch (const vx::ConnectorError&) {
  }
}

void url_parts(const std::string& text) {
  (void)vx::is_ipv6_literal(text);
  (void)vx::is_home_ipv6(text);
  try {
    vx::UrlParts parts = vx::split_url(text);
    (void)vx::parse_ipv4(parts.host);
  } catch (const vx::ConnectorError&) {
  }
}

void download(const std::vector<std::string_view>& all) {
  const std::string address(vx::fuzz::piece(all, 0));
  (void)vx::download_address_allowed(address, record("https://vorlantix.com", false));
  (void)vx::download_address_allowed(address, record("http://localhost:3000", true));
  (void)vx::download_address_allowed(address, record("http://127.0.0.1:3000", false));
  if (all.size() > 1) {
    // The record's own origin from the input too, as a damaged record holds.
    (void)vx::download_address_allowed(std::string(all[1]), record(address, true));
  }
}

void kobra_address(const std::string& text) {
  try {
    std::string host = vx::kobra::host_for(text);
    auto v4 = vx::parse_ipv4(host);
    if (!v4 || !vx::is_private_ipv4(*v4)) std::abort();
  } catch (const vx::ConnectorError&) {
  }
}

void text_rules(std::string_view input) {
  std::size_t from = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 40;
  std::size_t count = input.size() < 2 ? 0 : static_cast<unsigned char>(input[1]) % 40;
  (void)vx::trim(input);
  (void)vx::iequals(input, vx::lower(input));
  (void)vx::is_job_file_name(input, ".gcode");
  (void)vx::is_job_file_name(input, ".gcode.3mf");
  std::size_t length = vx::utf8_length(input);
  std::string slice = vx::utf8_slice(input, from, count);
  if (slice.size() > input.size() || vx::utf8_length(slice) > length) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vx::fuzz::text(data, size);
  std::size_t which = vx::fuzz::pick(input, 8);
  const std::string text(input);
  switch (which) {
    case 0:
      ipv4(text);
      break;
    case 1:
      subnet(text);
      break;
    case 2:
      service_address(text);
      break;
    case 3:
      file_path(text);
      break;
    case 4:
      url_parts(text);
      break;
    case 5:
      download(vx::fuzz::pieces(input, 2));
      break;
    case 6:
      kobra_address(text);
      break;
    default:
      text_rules(input);
      break;
  }
  return 0;
}
