/*
 * Searches the local network for OctoPrint in two phases: it multicasts a query from private IPv4
 * interfaces and gathers answers until a deadline, then fetches each accepted address over HTTP. A
 * datagram passes through parse_answer and octoprint_location before its address joins a set, and
 * parse_description turns the fetched XML into a result. The sockets, buffers and set are local to
 * find_octoprint, which runs the asynchronous receives on the calling thread. Both phases watch
 * that thread's stop flag, and a stopped search returns what it has so far.
 */
#include "ssdp.h"

#include "core/addresses.h"
#include "core/http.h"
#include "core/interfaces.h"
#include "core/stop_flag.h"
#include "core/text.h"
#include "core/url.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <memory>
#include <set>

namespace vx::ssdp {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Counts completed receives over all sockets together, unusable datagrams included, so a flood of
// junk uses up the same allowance as real answers.
constexpr std::size_t MAX_ANSWERS = 64;
constexpr std::chrono::milliseconds DESCRIPTION_WAIT{1000};

// Changes ASCII letters only, whatever the locale. The status line is compared through it, so
// "http/1.1 200 ok" passes too.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The text between <tag> and </tag> at or after `from` and before `end`,
// with the position after it; nullopt when the element is not there whole.
std::optional<std::string_view> element(std::string_view xml, std::string_view tag,
                                        std::size_t& from, std::size_t end) {
  // Appended piece by piece: GCC 12 takes "<" + std::string for an
  // overlapping copy (-Wrestrict) when it inlines this.
  std::string open;
  open.append(1, '<').append(tag).append(1, '>');
  std::string close;
  close.append("</", 2).append(tag).append(1, '>');
  // The match is literal: a tag with attributes, such as <device id="1">, is not found. `from`
  // moves only on success, so a failed lookup leaves the caller's position as it was.
  auto start = xml.find(open, from);
  if (start == std::string_view::npos || start >= end) return std::nullopt;
  start += open.size();
  auto stop = xml.find(close, start);
  if (stop == std::string_view::npos || stop > end) return std::nullopt;
  from = stop + close.size();
  return xml.substr(start, stop - start);
}

// XML character data with its five entities and numeric references
// decoded; nullopt for markup or an entity it does not know.
std::optional<std::string> decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') return std::nullopt;
    if (c != '&') {
      out += c;
      continue;
    }
    auto semi = text.find(';', i);
    // The longest reference needed, "&#x10FFFF;", has its semicolon 9 characters after the
    // ampersand. A bare ampersand with no semicolon that near makes the whole value unreadable.
    if (semi == std::string_view::npos || semi - i > 10) return std::nullopt;
    std::string_view entity = text.substr(i + 1, semi - i - 1);
    i = semi;
    if (entity == "amp")
      out += '&';
    else if (entity == "lt")
      out += '<';
    else if (entity == "gt")
      out += '>';
    else if (entity == "quot")
      out += '"';
    else if (entity == "apos")
      out += '\'';
    else if (entity.size() >= 2 && entity[0] == '#') {
      bool hex = entity[1] == 'x';
      std::string_view digits = entity.substr(hex ? 2 : 1);
      if (digits.empty()) return std::nullopt;
      unsigned long code = 0;
      for (char d : digits) {
        int v = d >= '0' && d <= '9'          ? d - '0'
                : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                              : -1;
        if (v < 0) return std::nullopt;
        code = code * (hex ? 16 : 10) + static_cast<unsigned long>(v);
        // Checked after each digit, so the next multiplication cannot overflow. For "#x41" the
        // digits give 4, then 4 * 16 + 1 = 65, the letter A.
        if (code > 0x10FFFF) return std::nullopt;
      }
      // Zero is not allowed in XML text, and surrogates have no valid UTF-8 form.
      if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
      append_utf8(out, static_cast<std::uint32_t>(code));
    } else {
      return std::nullopt;
    }
  }
  return trim(out);
}

}  // namespace

std::optional<Answer> parse_answer(std::string_view datagram) {
  if (datagram.size() > MAX_ANSWER) return std::nullopt;
  Answer answer;
  bool first = true;
  std::size_t at = 0;
  // `<=` lets an empty datagram through once as an empty line, which then fails the status check.
  // A last line without CRLF sets `at` to size + 1, which ends the loop.
  while (at <= datagram.size()) {
    auto end = datagram.find("\r\n", at);
    std::string_view line =
        datagram.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? datagram.size() + 1 : end + 2;
    if (first) {
      if (upper(trim(line)) != "HTTP/1.1 200 OK") return std::nullopt;
      first = false;
      continue;
    }
    if (line.empty()) break;
    // Splits at the first colon only, so the colons inside a LOCATION URL stay in the value. If a
    // header is repeated, the last one counts.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    if (name == "location") answer.location = value;
    if (name == "usn") answer.usn = value;
    if (name == "server") answer.server = value;
    if (name == "st") answer.st = value;
  }
  if (first || answer.location.empty()) return std::nullopt;
  return answer;
}

std::optional<Description> parse_description(std::string_view xml) {
  if (xml.size() > MAX_DESCRIPTION) return std::nullopt;
  std::size_t from = 0;
  auto device = element(xml, "device", from, xml.size());
  // A root device may hold embedded devices; its own values come before
  // the first of them.
  if (!device) {
    from = 0;
    auto open = xml.find("<device>");
    if (open == std::string_view::npos) return std::nullopt;
    // Reached when <device> is opened but never closed: everything after the tag, 8 characters
    // long, is searched instead.
    device = xml.substr(open + 8);
  }
  std::string_view body = *device;
  auto nested = body.find("<deviceList>");
  // With embedded devices, the first </device> found above closes an embedded one, so the body
  // runs into the list. Ending at <deviceList> keeps an embedded device's UDN from being taken for
  // the root's.
  std::size_t end = nested == std::string_view::npos ? body.size() : nested;
  auto value = [&](std::string_view tag) -> std::string {
    std::size_t at = 0;
    auto text = element(body, tag, at, end);
    if (!text) return {};
    // Text that cannot be decoded counts as missing. That only empties an optional field, but for
    // the UDN it rejects the whole description.
    return decoded(*text).value_or("");
  };
  Description d;
  d.udn = value("UDN");
  if (d.udn.empty()) return std::nullopt;
  d.friendly_name = value("friendlyName");
  d.manufacturer = value("manufacturer");
  d.model_name = value("modelName");
  d.presentation_url = value("presentationURL");
  return d;
}

std::string search_datagram() {
  // HOST repeats GROUP and PORT as text, so a change to either constant must be made here as well.
  // The empty line at the end closes the header block.
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 1\r\n"
         "ST: upnp:rootdevice\r\n"
         "\r\n";
}

std::optional<std::string> octoprint_location(const Answer& answer, std::string_view sender) {
  auto from = parse_ipv4(sender);
  if (!from || !is_private_ipv4(*from)) return std::nullopt;
  UrlParts parts;
  try {
    parts = split_url(answer.location);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (parts.scheme != "http" || parts.has_userinfo || !parts.query.empty() ||
      !parts.fragment.empty() || parts.path != OCTOPRINT_DESCRIPTION_PATH) {
    return std::nullopt;
  }
  auto host = parse_ipv4(parts.host);
  if (!host || *host != *from) return std::nullopt;
  int port = 80;
  if (!parts.port.empty()) {
    // At most five digits reach stoi, so it can neither throw nor overflow; 99999 still fails the
    // range check below.
    if (parts.port.size() > 5 || !std::all_of(parts.port.begin(), parts.port.end(),
                                              [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    port = std::stoi(parts.port);
    if (port < 1 || port > 65535) return std::nullopt;
  }
  // Rebuilt from the checked parts with the port always written out. Answers with and without
  // ":80" thus become one entry in the set, and find_octoprint can read the port back from the
  // address.
  return "http://" + ipv4_text(*from) + ":" + std::to_string(port) + OCTOPRINT_DESCRIPTION_PATH;
}

std::vector<OctoPrintAnswer> find_octoprint(std::chrono::milliseconds wait) {
  wait = std::clamp(wait, std::chrono::milliseconds(100),
                    std::chrono::milliseconds(std::chrono::seconds(5)));
  std::set<std::string> locations;
  try {
    asio::io_context io;
    std::vector<std::unique_ptr<udp::socket>> sockets;
    std::set<unsigned long> seen;
    for (const LocalInterface& i : ipv4_interfaces()) {
      // Two entries with the same address would send the same search twice, so the second is
      // skipped.
      if (!is_private_ipv4(i.address) || !seen.insert(i.address).second) continue;
      try {
        auto local = asio::ip::address_v4(static_cast<asio::ip::address_v4::uint_type>(i.address));
        auto socket = std::make_unique<udp::socket>(io);
        socket->open(udp::v4());
        // Port 0 lets the system pick a free port. Devices answer to the address and port the
        // search came from, so the same socket must also do the receiving.
        socket->bind(udp::endpoint(local, 0));
        socket->set_option(asio::ip::multicast::outbound_interface(local));
        // One hop keeps the search on the local network segment.
        socket->set_option(asio::ip::multicast::hops(1));
        std::string datagram = search_datagram();
        socket->send_to(asio::buffer(datagram),
                        udp::endpoint(asio::ip::make_address_v4(GROUP), PORT));
        // Added only after a successful send, so each socket in the list has a search out.
        sockets.push_back(std::move(socket));
      } catch (const boost::system::system_error&) {
        // An interface that cannot send is left out.
      }
    }
    // Sized once, before any receive starts, because pending receives point into these elements.
    // The extra byte reveals an oversized datagram: it arrives with a length above MAX_ANSWER
    // instead of looking like a full one.
    std::vector<std::vector<char>> buffers(sockets.size(), std::vector<char>(MAX_ANSWER + 1));
    std::vector<udp::endpoint> senders(sockets.size());
    std::size_t answers = 0;
    std::function<void(std::size_t)> receive = [&](std::size_t i) {
      sockets[i]->async_receive_from(
          asio::buffer(buffers[i]), senders[i],
          [&, i](const boost::system::error_code& error, std::size_t length) {
            if (error == asio::error::operation_aborted) return;
            if (!error && length <= MAX_ANSWER && senders[i].address().is_v4()) {
              if (auto a = parse_answer(std::string_view(buffers[i].data(), length))) {
                auto location = octoprint_location(*a, senders[i].address().to_string());
                if (location) locations.insert(*location);
              }
            }
            // A datagram longer than the buffer is only left out; any other
            // failure ends this socket's part of the search.
            if (++answers < MAX_ANSWERS && (!error || error == asio::error::message_size))
              receive(i);
          });
    };
    for (std::size_t i = 0; i < sockets.size(); ++i) receive(i);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const StopFlag* stop = StopScope::current();
    while (std::chrono::steady_clock::now() < deadline) {
      if (stop != nullptr && stop->is_set()) break;
      // Runs in slices of at most 100 ms, so a stop request is noticed soon even when no answers
      // arrive.
      io.run_until(
          std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
      if (io.stopped()) io.restart();
    }
    for (auto& socket : sockets) {
      boost::system::error_code ignored;
      socket->cancel(ignored);
    }
    // A stopped context runs nothing until it is restarted. The poll then runs the cancelled
    // handlers while the buffers and `receive`, which they hold by reference, still exist.
    io.restart();
    io.poll();
  } catch (const boost::system::system_error&) {
    // The search ends quietly with what it has.
  }

  std::vector<OctoPrintAnswer> found;
  // The set yields addresses in text order, not in order of arrival, and the results keep that
  // order.
  for (const std::string& location : locations) {
    if (StopScope::stopping()) break;
    try {
      HttpRequest request;
      request.url = location;
      request.timeout = DESCRIPTION_WAIT;
      std::string xml = http_read(request, MAX_DESCRIPTION, REPLY_TOO_LARGE);
      auto description = parse_description(xml);
      if (!description) continue;
      UrlParts parts = split_url(location);
      OctoPrintAnswer answer;
      answer.address = parts.host;
      // The port is never empty here, since octoprint_location wrote it into the address.
      answer.port = std::stoi(parts.port);
      answer.description = std::move(*description);
      found.push_back(std::move(answer));
    } catch (const std::exception&) {
      // A description that cannot be read leaves that answer out.
    }
  }
  return found;
}

}  // namespace vx::ssdp
