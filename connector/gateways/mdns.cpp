#include "mdns.h"

#include "core/addresses.h"
#include "core/interfaces.h"
#include "core/stop_flag.h"
#include "core/text.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>

namespace vx::mdns {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t MAX_LABEL = 63;
constexpr std::size_t MAX_NAME = 255;
constexpr std::size_t MAX_QUESTIONS = 32;
constexpr std::size_t MAX_RECORDS = 256;
constexpr std::uint16_t CLASS_IN = 1;
// Responders may set the top bit of a record's class ("cache flush") and of
// a question's ("unicast answer wanted").
constexpr std::uint16_t CLASS_MASK = 0x7FFF;
// How often a search looks for what the answers so far left out.
constexpr std::chrono::milliseconds FOLLOW_UP_AFTER{300};
// No search runs longer than this, whatever the caller asked.
constexpr std::chrono::milliseconds LONGEST_WAIT{5000};

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_label(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Reads one DNS message front to back; any read past the end, and any
// field out of its limits, marks it failed and every later read gives zero.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  std::size_t at() const { return at_; }
  bool at_end() const { return at_ == bytes_.size(); }
  void fail() { ok_ = false; }

  std::uint8_t u8() {
    if (!ok_ || at_ + 1 > bytes_.size()) return fail(), 0;
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  std::uint16_t u16() {
    std::uint16_t high = u8();
    return static_cast<std::uint16_t>(high << 8 | u8());
  }
  std::uint32_t u32() {
    std::uint32_t high = u16();
    return high << 16 | u16();
  }
  std::string_view take(std::size_t n) {
    if (!ok_ || n > bytes_.size() - at_) return fail(), std::string_view();
    std::string_view part = bytes_.substr(at_, n);
    at_ += n;
    return part;
  }
  void skip_to(std::size_t offset) {
    if (!ok_ || offset > bytes_.size() || offset < at_) return fail();
    at_ = offset;
  }

  // A possibly compressed name. Every compression pointer must point before
  // the start of the labels read since the last jump, so that a chain of
  // pointers always ends; the name's length is held to DNS's 255 bytes.
  Name name() {
    Name labels;
    std::size_t length = 1;
    std::size_t pos = at_;
    std::size_t segment_start = at_;
    bool jumped = false;
    while (ok_) {
      if (pos >= bytes_.size()) break;
      auto size = static_cast<std::uint8_t>(bytes_[pos]);
      if ((size & 0xC0) == 0xC0) {
        if (pos + 1 >= bytes_.size()) break;
        std::size_t target =
            (std::size_t{size} & 0x3F) << 8 | static_cast<std::uint8_t>(bytes_[pos + 1]);
        if (target >= segment_start) break;
        if (!jumped) at_ = pos + 2;
        jumped = true;
        pos = segment_start = target;
        continue;
      }
      if ((size & 0xC0) != 0) break;  // the reserved label kinds
      if (size == 0) {
        if (!jumped) at_ = pos + 1;
        return labels;
      }
      length += size + 1;
      if (length > MAX_NAME || pos + 1 + size > bytes_.size()) break;
      labels.emplace_back(bytes_.substr(pos + 1, size));
      pos += 1 + size;
    }
    fail();
    return {};
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

bool is_type(RecordType t) {
  switch (t) {
    case RecordType::a:
    case RecordType::ptr:
    case RecordType::txt:
    case RecordType::srv:
      return true;
    default:
      return false;
  }
}

// One record; false when it breaks the format. A record of another class
// or type is read past and left out of `records`.
bool read_record(Reader& in, std::vector<Record>& records) {
  Record r;
  r.name = in.name();
  auto type = static_cast<RecordType>(in.u16());
  std::uint16_t cls = in.u16() & CLASS_MASK;
  r.ttl = in.u32();
  std::uint16_t length = in.u16();
  if (!in.ok()) return false;
  const std::size_t end = in.at() + length;
  r.type = type;
  if (cls != CLASS_IN || !is_type(type)) {
    in.take(length);
    return in.ok();
  }
  switch (type) {
    case RecordType::a: {
      if (length != 4) return false;
      r.address = in.u32();
      break;
    }
    case RecordType::ptr:
      r.target = in.name();
      break;
    case RecordType::srv:
      in.u16();  // priority
      in.u16();  // weight
      r.port = in.u16();
      r.target = in.name();
      break;
    case RecordType::txt:
      while (in.ok() && in.at() < end) {
        std::uint8_t size = in.u8();
        r.texts.emplace_back(in.take(size));
      }
      break;
    default:
      break;
  }
  // The data must fill its stated length exactly.
  if (!in.ok() || in.at() != end) return false;
  records.push_back(std::move(r));
  return true;
}

std::string txt_key(std::string_view text) {
  std::string key(text.substr(0, text.find('=')));
  for (char& c : key) c = ascii_lower(c);
  return key;
}

// Answers come from any port of a home-network host (or this computer).
bool home_sender(const udp::endpoint& from) {
  if (!from.address().is_v4()) return false;
  unsigned long a = from.address().to_v4().to_uint();
  return is_private_ipv4(a) || is_loopback_ipv4(a);
}

// The addresses a search sends from: this computer's home-network
// interfaces, one socket each, so that each query leaves by the interface
// it belongs to.
std::vector<unsigned long> sending_addresses() {
  std::vector<unsigned long> found;
  for (const LocalInterface& i : ipv4_interfaces()) {
    if (!is_private_ipv4(i.address)) continue;
    if (std::find(found.begin(), found.end(), i.address) == found.end()) found.push_back(i.address);
  }
  return found;
}

// One search: a socket per home interface, the queries out of each, and
// every answer's records into one pool until the deadline or `enough`.
class Search {
 public:
  Search() {
    std::random_device random;
    id_ = static_cast<std::uint16_t>(random());
    for (unsigned long address : sending_addresses()) {
      try {
        auto local = asio::ip::address_v4(static_cast<asio::ip::address_v4::uint_type>(address));
        auto socket = std::make_unique<udp::socket>(io_);
        socket->open(udp::v4());
        // Port 0: an ephemeral port, never 5353 (which would make this a
        // listening responder and compete with the system's own).
        socket->bind(udp::endpoint(local, 0));
        socket->set_option(asio::ip::multicast::outbound_interface(local));
        // Multicast DNS goes out with hop limit 255 and stays on the link.
        socket->set_option(asio::ip::multicast::hops(255));
        socket->set_option(asio::ip::multicast::enable_loopback(true));
        sockets_.push_back(std::move(socket));
      } catch (const boost::system::system_error&) {
        // An interface that cannot send is left out.
      }
    }
    buffers_.resize(sockets_.size(), std::vector<char>(MAX_MESSAGE + 1));
    senders_.resize(sockets_.size());
  }

  bool can_send() const { return !sockets_.empty(); }

  void ask(const std::vector<Question>& questions) {
    std::string query = query_message(id_, questions);
    const udp::endpoint group(asio::ip::make_address_v4(GROUP), PORT);
    for (auto& socket : sockets_) {
      boost::system::error_code ignored;
      socket->send_to(asio::buffer(query), group, 0, ignored);
    }
  }

  // Takes answers until `until` or until `enough` says so.
  void listen(std::chrono::steady_clock::time_point until,
              const std::function<bool(const std::vector<Record>&)>& enough = {}) {
    enough_ = enough;
    for (std::size_t i = 0; i < sockets_.size(); ++i) receive(i);
    io_.restart();
    // The caller's Stop ends the wait at the next tick.
    const StopFlag* stop = StopScope::current();
    while (std::chrono::steady_clock::now() < until && !done_) {
      if (stop != nullptr && stop->is_set()) break;
      auto tick =
          std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      io_.run_until(tick);
      if (io_.stopped()) io_.restart();
    }
    for (auto& socket : sockets_) {
      boost::system::error_code ignored;
      socket->cancel(ignored);
    }
    io_.restart();
    io_.poll();
  }

  const std::vector<Record>& records() const { return records_; }

 private:
  void receive(std::size_t i) {
    sockets_[i]->async_receive_from(
        asio::buffer(buffers_[i]), senders_[i],
        [this, i](const boost::system::error_code& error, std::size_t length) {
          if (error == asio::error::operation_aborted) return;
          if (!error && length <= MAX_MESSAGE && home_sender(senders_[i])) {
            take(std::string_view(buffers_[i].data(), length));
          }
          // A datagram longer than the buffer is only left out; any other
          // failure ends this socket's part of the search.
          if (!done_ && (!error || error == asio::error::message_size)) receive(i);
        });
  }

  void take(std::string_view datagram) {
    auto message = parse_message(datagram);
    // An answer to a one-shot query repeats its id.
    if (!message || !message->response || message->id != id_) return;
    for (auto& r : message->records) {
      if (records_.size() >= MAX_RECORDS * 4) break;
      records_.push_back(std::move(r));
    }
    if (enough_ && enough_(records_)) {
      done_ = true;
      io_.stop();
    }
  }

  asio::io_context io_;
  std::uint16_t id_ = 0;
  std::vector<std::unique_ptr<udp::socket>> sockets_;
  std::vector<std::vector<char>> buffers_;
  std::vector<udp::endpoint> senders_;
  std::vector<Record> records_;
  std::function<bool(const std::vector<Record>&)> enough_;
  bool done_ = false;
};

std::chrono::milliseconds bounded(std::chrono::milliseconds wait) {
  return std::clamp(wait, std::chrono::milliseconds(100), LONGEST_WAIT);
}

}  // namespace

std::optional<Name> name_from_text(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  Name name;
  std::size_t length = 1;
  while (true) {
    auto dot = text.find('.');
    std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > MAX_LABEL) return std::nullopt;
    length += label.size() + 1;
    if (length > MAX_NAME) return std::nullopt;
    name.emplace_back(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return name;
}

std::string name_text(const Name& name) {
  std::string text;
  for (const auto& label : name) {
    if (!text.empty()) text += '.';
    text += label;
  }
  return text;
}

bool same_name(const Name& a, const Name& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_label);
}

std::string query_message(std::uint16_t id, const std::vector<Question>& questions) {
  std::string out;
  put16(out, id);
  put16(out, 0);  // a standard query
  put16(out, static_cast<std::uint16_t>(questions.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  for (const Question& q : questions) {
    for (const auto& label : q.name) {
      out += static_cast<char>(label.size());
      out += label;
    }
    out += '\0';
    put16(out, static_cast<std::uint16_t>(q.type));
    put16(out, CLASS_IN);
  }
  return out;
}

std::optional<Message> parse_message(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.size() > MAX_MESSAGE) return std::nullopt;
  Reader in(bytes);
  Message m;
  m.id = in.u16();
  std::uint16_t flags = in.u16();
  m.response = (flags & 0x8000) != 0;
  if (((flags >> 11) & 0x0F) != 0) return std::nullopt;  // not a standard query or answer
  std::size_t questions = in.u16();
  std::size_t records = std::size_t{in.u16()} + in.u16() + in.u16();
  if (questions > MAX_QUESTIONS || records > MAX_RECORDS) return std::nullopt;
  for (std::size_t i = 0; i < questions && in.ok(); ++i) {
    Question q;
    q.name = in.name();
    q.type = static_cast<RecordType>(in.u16());
    in.u16();  // class
    m.questions.push_back(std::move(q));
  }
  for (std::size_t i = 0; i < records && in.ok(); ++i) {
    if (!read_record(in, m.records)) return std::nullopt;
  }
  if (!in.ok() || !in.at_end()) return std::nullopt;
  return m;
}

std::string Service::txt_value(std::string_view key) const {
  for (const auto& [k, v] : txt) {
    if (k == key) return v;
  }
  return {};
}

std::vector<unsigned long> addresses_from(const std::vector<Record>& records, const Name& name) {
  std::vector<unsigned long> found;
  for (const Record& r : records) {
    if (r.type == RecordType::a && same_name(r.name, name) &&
        std::find(found.begin(), found.end(), r.address) == found.end()) {
      found.push_back(r.address);
    }
  }
  return found;
}

std::vector<Service> services_from(const std::vector<Record>& records, std::string_view type) {
  std::vector<Service> found;
  auto type_name = name_from_text(type);
  if (!type_name) return found;
  std::vector<Name> instances;
  for (const Record& r : records) {
    if (r.type != RecordType::ptr || !same_name(r.name, *type_name) || r.target.empty()) continue;
    bool seen = std::any_of(instances.begin(), instances.end(),
                            [&](const Name& n) { return same_name(n, r.target); });
    if (!seen) instances.push_back(r.target);
  }
  for (const Name& instance : instances) {
    auto srv = std::find_if(records.begin(), records.end(), [&](const Record& r) {
      return r.type == RecordType::srv && same_name(r.name, instance);
    });
    if (srv == records.end() || srv->port == 0) continue;
    std::optional<unsigned long> home;
    for (unsigned long a : addresses_from(records, srv->target)) {
      // The home-network rule: a printer announcing only a link-local or a
      // public address is not one this connector may talk to.
      if (is_private_ipv4(a)) {
        home = a;
        break;
      }
    }
    if (!home) continue;
    Service s;
    s.type = name_text(*type_name);
    s.instance = instance.front();
    s.host = name_text(srv->target);
    s.address = ipv4_text(*home);
    s.port = srv->port;
    auto txt = std::find_if(records.begin(), records.end(), [&](const Record& r) {
      return r.type == RecordType::txt && same_name(r.name, instance);
    });
    if (txt != records.end()) {
      for (const std::string& entry : txt->texts) {
        if (entry.empty() || entry.front() == '=') continue;
        auto equals = entry.find('=');
        s.txt.emplace_back(txt_key(entry),
                           equals == std::string::npos ? "" : entry.substr(equals + 1));
      }
    }
    found.push_back(std::move(s));
  }
  return found;
}

std::vector<Service> browse(const std::vector<std::string>& types, std::chrono::milliseconds wait) {
  std::vector<Service> found;
  try {
    Search search;
    if (!search.can_send()) return found;
    std::vector<Question> asked;
    for (const std::string& t : types) {
      if (auto n = name_from_text(t)) asked.push_back({*n, RecordType::ptr});
    }
    if (asked.empty()) return found;
    const auto deadline = std::chrono::steady_clock::now() + bounded(wait);
    search.ask(asked);
    // Responders may leave the SRV, TXT or address records out of a unicast
    // answer: what is missing is asked for as it shows, each once (an SRV
    // answer names the host whose address is then asked).
    std::vector<Question> followed;
    auto asked_before = [&](const Question& q) {
      return std::any_of(followed.begin(), followed.end(), [&](const Question& f) {
        return f.type == q.type && same_name(f.name, q.name);
      });
    };
    while (std::chrono::steady_clock::now() < deadline && !StopScope::stopping()) {
      search.listen(std::min(deadline, std::chrono::steady_clock::now() + FOLLOW_UP_AFTER));
      std::vector<Question> missing;
      const auto& pool = search.records();
      auto want = [&](Question q) {
        if (!asked_before(q) && missing.size() < MAX_QUESTIONS && followed.size() < MAX_RECORDS) {
          followed.push_back(q);
          missing.push_back(std::move(q));
        }
      };
      for (const Record& r : pool) {
        if (r.type == RecordType::ptr && !r.target.empty()) {
          bool has_srv = std::any_of(pool.begin(), pool.end(), [&](const Record& s) {
            return s.type == RecordType::srv && same_name(s.name, r.target);
          });
          if (!has_srv) {
            want({r.target, RecordType::srv});
            want({r.target, RecordType::txt});
          }
        }
        if (r.type == RecordType::srv && !r.target.empty() &&
            addresses_from(pool, r.target).empty()) {
          want({r.target, RecordType::a});
        }
      }
      if (!missing.empty()) search.ask(missing);
    }
    for (const std::string& t : types) {
      for (Service& s : services_from(search.records(), t)) found.push_back(std::move(s));
    }
  } catch (const boost::system::system_error&) {
    // The search ends quietly with what it has.
  }
  return found;
}

std::vector<unsigned long> resolve(std::string_view name_text_, std::chrono::milliseconds wait) {
  auto name = name_from_text(name_text_);
  if (!name) return {};
  try {
    Search search;
    if (!search.can_send()) return {};
    const auto deadline = std::chrono::steady_clock::now() + bounded(wait);
    search.ask({{*name, RecordType::a}});
    // The first home-network address ends the wait; anything else waits on,
    // in case the printer's own answer is still coming.
    search.listen(deadline, [&](const std::vector<Record>& records) {
      auto all = addresses_from(records, *name);
      return std::any_of(all.begin(), all.end(),
                         [](unsigned long a) { return is_private_ipv4(a); });
    });
    return addresses_from(search.records(), *name);
  } catch (const boost::system::system_error&) {
    return {};
  }
}

}  // namespace vx::mdns
