/*
 * Plays an mDNS responder for tests, with printer services and plain host names given at
 * construction. A background thread reads packets from port 5353, skips answers, and passes each
 * query to answer, which matches its questions against those lists and builds a whole DNS message
 * with the help of Writer. The reply goes straight back to the asker's address and port, not to
 * the multicast group. A query that matches nothing gets no reply.
 */
#include "fakes/fake_mdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vx::fakes {
namespace {

void put16(std::string& out, int v) {
  // High byte first, as DNS wants it: 5353 goes out as 0x14 0xE9.
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void put_name(std::string& out, const std::string& name) {
  // Every dot parts labels here; an instance label, which may hold dots,
  // is written whole by put_instance.
  std::size_t at = 0;
  // Each label goes out behind its length, and a zero byte ends the name: "a.local" becomes 1 "a"
  // 5 "local" 0. A trailing dot changes nothing. DNS allows a label 63 bytes at most, and callers
  // must keep to that.
  while (at < name.size()) {
    auto dot = name.find('.', at);
    std::string label = name.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    out += static_cast<char>(label.size());
    out += label;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  out += '\0';
}

void put_instance(std::string& out, const FakeService& s) {
  out += static_cast<char>(s.instance.size());
  out += s.instance;
  put_name(out, s.type);
}

struct Writer {
  // One Writer collects one section of the message. Its count goes into the message header, so
  // each function that appends a record must also raise it.
  std::string records;
  int count = 0;

  void header(std::string& out, const std::string& name_bytes, int type, int length) {
    // The caller must append exactly `length` bytes of data next, or a reader loses its place. The
    // ttl is a 32-bit field, written as a zero high half and then 120.
    out += name_bytes;
    put16(out, type);
    put16(out, 0x8001);  // IN, cache flush
    put16(out, 0);
    put16(out, 120);  // ttl
    put16(out, length);
  }
  void ptr(const FakeService& s) {
    std::string owner, target;
    put_name(owner, s.type);
    put_instance(target, s);
    header(records, owner, 12, static_cast<int>(target.size()));
    records += target;
    ++count;
  }
  void srv(const FakeService& s) {
    std::string owner, target;
    put_instance(owner, s);
    put_name(target, s.host);
    // The 6 covers priority, weight and port at two bytes each. For the host "printer.local" the
    // target takes 15 bytes, so the length is 21.
    header(records, owner, 33, static_cast<int>(6 + target.size()));
    put16(records, 0);
    put16(records, 0);
    put16(records, s.port);
    records += target;
    ++count;
  }
  void txt(const FakeService& s) {
    std::string owner, data;
    put_instance(owner, s);
    for (const auto& t : s.txt) {
      // The length byte limits each text entry to 255 bytes.
      data += static_cast<char>(t.size());
      data += t;
    }
    header(records, owner, 16, static_cast<int>(data.size()));
    records += data;
    ++count;
  }
  void a(const std::string& host, const std::string& address) {
    std::string owner;
    put_name(owner, host);
    header(records, owner, 1, 4);
    in_addr v{};
    inet_pton(AF_INET, address.c_str(), &v);
    // inet_pton already leaves the address in network order, so its bytes are copied as they are.
    records.append(reinterpret_cast<const char*>(&v), 4);
    ++count;
  }
};

std::string lowered(std::string text) {
  // DNS names compare without regard to case, so both sides of a match pass through here. The
  // unsigned cast keeps tolower defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The questions of a query as (dotted name, type); names uncompressed, as
// the connector writes them.
std::vector<std::pair<std::string, int>> questions(const std::string& q) {
  std::vector<std::pair<std::string, int>> found;
  if (q.size() < 12) return found;
  int count = (static_cast<unsigned char>(q[4]) << 8) | static_cast<unsigned char>(q[5]);
  std::size_t at = 12;
  for (int i = 0; i < count && at < q.size(); ++i) {
    std::string name;
    while (at < q.size() && q[at] != 0) {
      std::size_t size = static_cast<unsigned char>(q[at]);
      if (!name.empty()) name += '.';
      name += q.substr(at + 1, size);
      at += 1 + size;
    }
    at += 1;
    // A question cut short ends the parsing, but those read before it are kept.
    if (at + 4 > q.size()) break;
    int type = (static_cast<unsigned char>(q[at]) << 8) | static_cast<unsigned char>(q[at + 1]);
    // Steps over type and class, two bytes each; the class is not looked at. A question for
    // "local" at offset 12 has its type at 19, and the next question starts at 23.
    at += 4;
    found.emplace_back(lowered(name), type);
  }
  return found;
}

}  // namespace

std::vector<std::string> octoprint_txt(const std::string& uuid) {
  return {
      "path=/",      "api=0.1", "version=1.11.2", "model=Prusa i3 MK3S", "vendor=Prusa Research",
      "uuid=" + uuid};
}

std::vector<std::string> moonraker_txt(const std::string& uuid) {
  return {"uuid=" + uuid, "version=v0.9.3-12-g2a1b3c4", "route_prefix=/"};
}

std::vector<std::string> prusalink_txt() {
  return {"path=/", "version=0.7.2", "printer=MK3S"};
}

FakeMdns::FakeMdns(std::vector<FakeService> services,
                   std::vector<std::pair<std::string, std::vector<std::string>>> names)
    : services_(std::move(services)), names_(std::move(names)) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  // Several test processes may run a responder in the namespace at once.
  setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(socket_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(5353);
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw std::runtime_error("mdns bind");
  // Joins the mDNS group on the interface that has 10.77.0.1. If the join fails, for instance
  // because no interface has that address, construction throws.
  ip_mreq membership{};
  inet_pton(AF_INET, "224.0.0.251", &membership.imr_multiaddr);
  inet_pton(AF_INET, "10.77.0.1", &membership.imr_interface);
  if (setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    throw std::runtime_error("mdns membership");
  }
  thread_ = std::thread([this] { serve(); });
}

FakeMdns::~FakeMdns() {
  stop_ = true;
  // The thread uses the socket, so it must end before the close. Its poll times out after 50 ms,
  // so it soon sees stop_.
  if (thread_.joinable()) thread_.join();
  ::close(socket_);
}

void FakeMdns::serve() {
  char buffer[9000];
  while (!stop_) {
    pollfd p{socket_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n =
        recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    // Drops failed reads (-1) as well as packets shorter than a DNS header.
    if (n < 12) continue;
    std::string query(buffer, static_cast<std::size_t>(n));
    if ((static_cast<unsigned char>(query[2]) & 0x80) != 0) continue;  // an answer
    ++queries_;
    // Notes that a query came from the mDNS port itself and not from some other source port.
    if (ntohs(from.sin_port) == 5353) saw_5353_ = true;
    std::string reply = answer(query);
    if (!reply.empty()) {
      sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
}

std::string FakeMdns::answer(const std::string& query) {
  Writer answers, additional;
  for (const auto& [name, type] : questions(query)) {
    for (const FakeService& s : services_) {
      const std::string instance = lowered(s.instance + "." + s.type);
      // A PTR question (12) for one service with two addresses gives 1 answer and 4 additional
      // records: SRV, TXT and two A. With bare_ set the additional ones stay out, so the asker has
      // to query for them by type 33, 16 and 1.
      if (type == 12 && name == lowered(s.type)) {
        answers.ptr(s);
        if (!bare_) {
          additional.srv(s);
          additional.txt(s);
          for (const auto& a : s.addresses) additional.a(s.host, a);
        }
      }
      if (type == 33 && name == instance) answers.srv(s);
      if (type == 16 && name == instance) answers.txt(s);
      if (type == 1 && name == lowered(s.host)) {
        for (const auto& a : s.addresses) answers.a(s.host, a);
      }
    }
    for (const auto& [host, addresses] : names_) {
      if (type == 1 && name == lowered(host)) {
        for (const auto& a : addresses) answers.a(host, a);
      }
    }
  }
  if (answers.count == 0) return {};
  std::string out;
  out += query.substr(0, 2);  // the query's id, as for every one-shot query
  put16(out, 0x8400);         // an authoritative answer
  out += query.substr(4, 2);  // the questions again, as a one-shot answer repeats them
  put16(out, answers.count);
  put16(out, 0);
  put16(out, additional.count);
  // Copies everything after the 12-byte header as the question section, so the query must hold
  // nothing beyond its questions. Answers come before additional records, in the order of the
  // counts above.
  return out + query.substr(12) + answers.records + additional.records;
}

}  // namespace vx::fakes
