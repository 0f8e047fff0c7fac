#include "kobra/kobra_lan.h"

#include "core/addresses.h"
#include "core/errors.h"
#include "core/text.h"
#include "kobra/kobra_services.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ostream>
#include <set>
#include <utility>

namespace vx::kobra {
namespace asio = boost::asio;
using asio::ip::udp;

Identity kobra_identity(const Json& payload) {
  if (!payload.is_object()) throw ConnectorError(INVALID_IDENTITY);
  const Json& identity = payload.contains("data") ? payload.at("data") : payload;
  if (!identity.is_object()) throw ConnectorError(INVALID_IDENTITY);
  auto model_id = identity.find("modelId");
  if (model_id == identity.end() || as_text(*model_id) != MODEL_ID) {
    throw ConnectorError(MODEL_ID_UNCONFIRMED);
  }
  std::string name;
  if (identity.contains("modelName")) {
    name = as_text(identity.at("modelName"));
  } else if (identity.contains("deviceName")) {
    name = as_text(identity.at("deviceName"));
  }
  if (lower(name).find("kobra x") == std::string::npos)
    throw ConnectorError(MODEL_NAME_UNCONFIRMED);
  return Identity{"Anycubic Kobra X", MODEL_ID};
}

Json verdict_json(const IdentityVerdict& verdict) {
  using Status = IdentityVerdict::Status;
  static constexpr std::pair<Status, const char*> NAMES[] = {
      {Status::identified, "identified"},
      {Status::http_error, "http_error"},
      {Status::invalid_response, "invalid_response"},
      {Status::unconfirmed, "unconfirmed"},
      {Status::unreachable, "unreachable"},
  };
  Json result = Json::object();
  for (const auto& [status, name] : NAMES) {
    if (status == verdict.status) result["status"] = name;
  }
  if (verdict.identity) {
    result["model"] = verdict.identity->model;
    result["modelId"] = verdict.identity->model_id;
  }
  if (verdict.http_status) result["httpStatus"] = *verdict.http_status;
  result["message"] = verdict.message;
  return result;
}

IdentityVerdict check_kobra(const std::string& base, const JsonFetch& fetch) {
  using Status = IdentityVerdict::Status;
  try {
    FetchOptions options;
    options.timeout = std::chrono::seconds(8);
    Identity identity = kobra_identity(fetch(base + "/info", options));
    return {Status::identified, std::move(identity), std::nullopt, IDENTIFIED_MESSAGE};
  } catch (const HttpStatusError& e) {
    return {Status::http_error, std::nullopt, e.status(),
            "The local printer service replied with HTTP " + std::to_string(e.status()) +
                ". No credentials were requested."};
  } catch (const MalformedJsonError&) {
    return {Status::invalid_response, std::nullopt, std::nullopt, INVALID_RESPONSE_MESSAGE};
  } catch (const ConnectorError& e) {
    return {Status::unconfirmed, std::nullopt, std::nullopt, e.what()};
  } catch (const NotHttpReplyError&) {
    // Something answers on the port, but not as the identity service does:
    // calling that printer unreachable would hide the fault from the user.
    throw;
  } catch (const NetworkError&) {
    return {Status::unreachable, std::nullopt, std::nullopt, UNREACHABLE_MESSAGE};
  }
}

std::optional<std::string> ssdp_candidate(std::string_view datagram, std::string_view sender,
                                          std::string_view subnet_text) {
  if (datagram.size() > 8192) return std::nullopt;
  auto address = parse_ipv4(trim(sender));
  if (!address) return std::nullopt;
  Subnet subnet;
  try {
    subnet = private_subnet(subnet_text);
  } catch (const ConnectorError&) {
    return std::nullopt;
  }
  if (!subnet.contains(*address) || *address == subnet.first() || *address == subnet.last()) {
    return std::nullopt;
  }
  std::string ascii;
  ascii.reserve(datagram.size());
  for (char c : datagram) {
    if (static_cast<unsigned char>(c) <= 127) ascii += c;
  }
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (true) {
    auto end = ascii.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(ascii.substr(at));
      break;
    }
    lines.push_back(ascii.substr(at, end - at));
    at = end + 2;
  }
  std::string status = lines.front();
  for (char& c : status) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (status != "HTTP/1.1 200 OK") return std::nullopt;
  std::string usn, server;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(trim(std::string_view(lines[i]).substr(0, colon)));
    std::string value = lower(trim(std::string_view(lines[i]).substr(colon + 1)));
    if (name == "usn") usn = value;
    if (name == "server") server = value;
  }
  if (usn.rfind("uuid:fdm:", 0) == 0 || server.find("anycubic") != std::string::npos) {
    return ipv4_text(*address);
  }
  return std::nullopt;
}

std::string ssdp_search_datagram() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 1\r\n"
         "ST: ssdp:all\r\n"
         "\r\n";
}

std::vector<std::string> ssdp_candidates(std::string_view subnet_text,
                                         std::chrono::milliseconds wait) {
  Subnet subnet = private_subnet(subnet_text);
  wait = std::clamp(wait, std::chrono::milliseconds(100),
                    std::chrono::milliseconds(std::chrono::seconds(5)));
  std::set<unsigned long> kept;
  try {
    asio::io_context io;
    unsigned long first = subnet.prefix >= 31 ? subnet.first() : subnet.first() + 1;
    asio::ip::address_v4 local;
    {
      // Connecting a UDP socket sends nothing; it only asks the routing
      // table which of this computer's addresses faces the subnet.
      udp::socket route(io);
      route.open(udp::v4());
      route.connect(udp::endpoint(
          asio::ip::address_v4(static_cast<asio::ip::address_v4::uint_type>(first)), 9));
      local = route.local_endpoint().address().to_v4();
    }
    if (!subnet.contains(local.to_uint())) return {};
    udp::socket socket(io);
    socket.open(udp::v4());
    socket.bind(udp::endpoint(local, 0));
    socket.set_option(asio::ip::multicast::outbound_interface(local));
    socket.set_option(asio::ip::multicast::hops(1));
    std::string datagram = ssdp_search_datagram();
    socket.send_to(asio::buffer(datagram),
                   udp::endpoint(asio::ip::make_address_v4(SSDP_GROUP), SSDP_PORT));
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<char> buffer(8193);
    for (int count = 0; count < 128; ++count) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      udp::endpoint from;
      std::size_t length = 0;
      bool done = false;
      boost::system::error_code received;
      socket.async_receive_from(asio::buffer(buffer), from,
                                [&](const boost::system::error_code& e, std::size_t n) {
                                  received = e;
                                  length = n;
                                  done = true;
                                });
      io.restart();
      io.run_until(deadline);
      if (!done) {
        boost::system::error_code ignored;
        socket.cancel(ignored);
        io.restart();
        io.run();
        break;
      }
      if (received == asio::error::message_size) continue;  // longer than we take: ignored
      if (received) break;
      if (length > 8192) continue;
      auto candidate = ssdp_candidate(std::string_view(buffer.data(), length),
                                      from.address().to_string(), subnet.text());
      if (candidate) kept.insert(*parse_ipv4(*candidate));
    }
  } catch (const boost::system::system_error&) {
    // The search ends quietly; the subnet discovery falls back to its probe.
  }
  std::vector<std::string> result;
  result.reserve(kept.size());
  for (unsigned long a : kept) result.push_back(ipv4_text(a));
  return result;
}

int run_check_kobra(const std::string& address, std::ostream& out, std::ostream& err,
                    const JsonFetch& fetch) {
  try {
    std::string base = local_url(address, "anycubic-lan");
    out << json_text(verdict_json(check_kobra(base, fetch))) << "\n";
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
}

}  // namespace vx::kobra
