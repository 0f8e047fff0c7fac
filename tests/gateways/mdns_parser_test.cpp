// The parsers of what multicast DNS and SSDP peers send: whole messages
// read exactly, everything malformed or outside the limits read as nothing.
#include "gateways/discovery.h"
#include "gateways/mdns.h"
#include "gateways/ssdp.h"

#include <gtest/gtest.h>

#include <string>

namespace vx {
namespace {

using namespace std::string_literals;

// A DNS response header with the given counts (id 0x1234).
std::string header(int questions, int answers, int additional = 0) {
  // 12 bytes in all, so the first name of a message starts at offset 12. The flags 0x8400 mark an
  // authoritative response. Each count fills only the low byte of its field, and the s suffix
  // keeps the zero bytes that a plain literal would end at.
  return "\x12\x34\x84\x00"s + '\0' + static_cast<char>(questions) + '\0' +
         static_cast<char>(answers) + "\0\0"s + '\0' + static_cast<char>(additional);
}

// A record's type, class IN, ttl 120 and data length.
std::string fields(char type, int length) {
  // 10 bytes that follow a record's name. The length is written as given, not measured, so a case
  // can state one that disagrees with its data.
  return "\0"s + type + "\x00\x01\x00\x00\x00\x78"s + '\0' + static_cast<char>(length);
}

// 23 bytes: "_octoprint" at 12, "_tcp" at 23, "local" at 28 and the closing zero at 34. The
// pointers below count on these offsets.
const std::string OCTO_TYPE = "\x0a_octoprint\x04_tcp\x05local\x00"s;  // at offset 12

// A PTR answer for _octoprint._tcp.local, then SRV, TXT and A records that
// reach back to earlier names through compression pointers.
std::string compressed_answer() {
  // Compression pointers are offsets from the start of the message, so changing the length of an
  // earlier part means recomputing each pointer to what follows it.
  std::string m = header(0, 1, 3);
  // The type ends at 35 and the fields take 10 bytes, which puts the instance name at 45. Its 9
  // bytes are the label "octopi" (7) and a pointer to offset 12.
  m += OCTO_TYPE + fields(12, 9) + "\x06octopi\xc0\x0c"s;  // instance "octopi" at 45
  // 0x2d is 45, the instance name inside the PTR's data.
  const std::string instance = "\xc0\x2d"s;
  // The 15 bytes are priority, weight and port (6), the label "octopi" (7) and a pointer to
  // "local" at 28 (0x1c). 0x1388 is port 5000.
  m += instance + fields(33, 15) + "\0\0\0\0\x13\x88"s + "\x06octopi\xc0\x1c"s;  // host at 72
  // Two strings, each after its length byte: 1 + 11 and 1 + 7 make 20.
  m += instance + fields(16, 20) + "\x0buuid=abc123\x07path=/x"s;
  m += "\xc0\x48"s + fields(1, 4) + "\x0a\x4d\x00\x17"s;
  return m;
}

TEST(MdnsParser, ReadsACompressedAnswerIntoAService) {
  auto message = mdns::parse_message(compressed_answer());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->id, 0x1234);
  EXPECT_TRUE(message->response);
  ASSERT_EQ(message->records.size(), 4u);
  // Asked for in other letter case and with a closing dot, neither of which may keep the service
  // from matching.
  auto services = mdns::services_from(message->records, "_OctoPrint._tcp.local.");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].instance, "octopi");
  EXPECT_EQ(services[0].host, "octopi.local");
  EXPECT_EQ(services[0].address, "10.77.0.23");
  EXPECT_EQ(services[0].port, 5000);
  EXPECT_EQ(services[0].txt_value("uuid"), "abc123");
  EXPECT_EQ(services[0].txt_value("path"), "/x");
}

// Each case breaks one rule of the format or one limit; a parser that
// followed it would loop, read past the end, or take a damaged record.
TEST(MdnsParser, ReadsMalformedMessagesAsNothing) {
  // The cut and the extended cases start from this valid message, so the change alone makes them
  // fail. In the others the first name sits at offset 12: 0xc00c there points to itself, and
  // 0xc020 points to 32, beyond the 28 bytes of that message.
  const std::string good = compressed_answer();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"shorter than a header", "\x12\x34\x84"s},
      {"a pointer to itself", header(0, 1) + "\xc0\x0c"s + fields(1, 4) + "\x0a\0\0\x01"s},
      {"a pointer forward", header(0, 1) + "\xc0\x20"s + fields(1, 4) + "\x0a\0\0\x01"s},
      {"two pointers in a loop", header(0, 2) +
                                     "\x01"
                                     "a\xc0\x0c"s +
                                     fields(1, 4) + "\x0a\0\0\x01"s + "\xc0\x0c"s + fields(1, 4) +
                                     "\x0a\0\0\x01"s},
      {"a label longer than 63",
       header(0, 1) + "\x40"s + std::string(64, 'a') + '\0' + fields(1, 4) + "\x0a\0\0\x01"s},
      {"a name longer than 255",
       [] {
         std::string name;
         // Each label has the longest length allowed, 63 (0x3f), so only the total is wrong: 5 ×
         // 64 bytes and the closing zero make 321.
         for (int i = 0; i < 5; ++i) name += "\x3f"s + std::string(63, 'a');
         return header(0, 1) + name + '\0' + fields(1, 4) + "\x0a\0\0\x01"s;
       }()},
      {"an address of 5 bytes", header(0, 1) + "\0"s + fields(1, 5) + "\x0a\0\0\x01\x02"s},
      {"a record cut short", good.substr(0, good.size() - 2)},
      {"a byte after the last record", good + "x"},
      {"more records than it holds", header(0, 9) + "\0"s + fields(1, 4) + "\x0a\0\0\x01"s},
      {"a PTR whose name runs past its data",
       header(0, 1) + OCTO_TYPE + fields(12, 3) + "\x06octopi\0"s},
      {"a TXT string past its data", header(0, 1) + "\0"s + fields(16, 3) +
                                         "\x05"
                                         "ab"s},
      {"a reserved label kind", header(0, 1) + "\x80"s + fields(1, 4) + "\x0a\0\0\x01"s},
      {"longer than multicast DNS allows", good + std::string(9000, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(mdns::parse_message(c.bytes));
  }
}

// A record of another class or type is read past, not refused.
TEST(MdnsParser, SkipsRecordsItDoesNotUse) {
  // The type 28 record (AAAA) has 16 bytes of data. The A record after it reads correctly only if
  // exactly those bytes are passed over.
  std::string m = header(0, 2) + "\0"s + fields(28, 16) + std::string(16, '\x01') + "\0"s +
                  fields(1, 4) + "\xc0\xa8\x01\x02"s;
  auto message = mdns::parse_message(m);
  ASSERT_TRUE(message);
  ASSERT_EQ(message->records.size(), 1u);
  EXPECT_EQ(message->records[0].address, 0xC0A80102ul);
}

TEST(MdnsParser, LeavesOutServicesWithoutAHomeAddress) {
  auto records = mdns::parse_message(compressed_answer())->records;
  struct Case {
    const char* name;
    unsigned long address;
    bool kept;
  } cases[] = {
      {"private", 0xC0A8B217ul, true},         // 192.168.178.23
      {"link-local", 0xA9FE0A0Bul, false},     // 169.254.10.11
      {"public", 0x5DB8D822ul, false},         // 93.184.216.34
      {"documentation", 0xC0000201ul, false},  // 192.0.2.1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The A record comes last in compressed_answer() and is the only one with an address, so it
    // alone decides. A record added after it there would break this.
    records.back().address = c.address;
    // The whole service is dropped, not just its address.
    EXPECT_EQ(mdns::services_from(records, mdns::OCTOPRINT_SERVICE).size(), c.kept ? 1u : 0u);
  }
}

TEST(MdnsParser, WritesAQueryItCanReadBack) {
  auto name = mdns::name_from_text("octopi.local");
  ASSERT_TRUE(name);
  auto message = mdns::parse_message(mdns::query_message(7, {{*name, mdns::RecordType::a}}));
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->response);
  ASSERT_EQ(message->questions.size(), 1u);
  // DNS names compare without regard to letter case.
  EXPECT_TRUE(mdns::same_name(message->questions[0].name, *mdns::name_from_text("OCTOPI.local")));
  // An empty label would be written as a zero byte, which ends a name early.
  EXPECT_FALSE(mdns::name_from_text("a..local"));
  // A label has at most 63 bytes, since the two top bits of its length byte mark other kinds such
  // as pointers.
  EXPECT_FALSE(mdns::name_from_text(std::string(64, 'a') + ".local"));
}

// The search and the notification carry a location too, so the first line alone tells them from an
// answer. The header name is accepted as "Location", whatever its case in other senders'
// datagrams.
TEST(SsdpParser, ReadsOnlyAnswersWithALocation) {
  struct Case {
    const char* name;
    std::string datagram;
    bool read;
  } cases[] = {
      {"an answer",
       "HTTP/1.1 200 OK\r\nLocation: http://10.0.0.5/plugin/discovery/discovery.xml\r\n"
       "USN: uuid:1::upnp:rootdevice\r\n\r\n",
       true},
      {"a search", "M-SEARCH * HTTP/1.1\r\nLOCATION: http://10.0.0.5/\r\n\r\n", false},
      {"a notification", "NOTIFY * HTTP/1.1\r\nLOCATION: http://10.0.0.5/\r\n\r\n", false},
      {"no location", "HTTP/1.1 200 OK\r\nUSN: uuid:1\r\n\r\n", false},
      {"too long", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.5/\r\nX: " + std::string(9000, 'x'),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ssdp::parse_answer(c.datagram).has_value(), c.read);
  }
}

// Only OctoPrint's own description on the sender's own home address is
// ever fetched.
TEST(SsdpParser, FetchesOnlyTheSendersOwnDescription) {
  struct Case {
    const char* location;
    const char* sender;
    // The address to fetch, with its port always written out (80 when the location names none), or
    // nullopt when nothing may be fetched. The public address is refused although it matches its
    // sender.
    std::optional<std::string> fetched;
  } cases[] = {
      {"http://10.0.0.5/plugin/discovery/discovery.xml", "10.0.0.5",
       "http://10.0.0.5:80/plugin/discovery/discovery.xml"},
      {"http://10.0.0.5:5000/plugin/discovery/discovery.xml", "10.0.0.5",
       "http://10.0.0.5:5000/plugin/discovery/discovery.xml"},
      {"http://10.0.0.6/plugin/discovery/discovery.xml", "10.0.0.5", std::nullopt},
      {"http://93.184.216.34/plugin/discovery/discovery.xml", "93.184.216.34", std::nullopt},
      {"http://10.0.0.5/description.xml", "10.0.0.5", std::nullopt},
      {"http://u:p@10.0.0.5/plugin/discovery/discovery.xml", "10.0.0.5", std::nullopt},
      {"https://10.0.0.5/plugin/discovery/discovery.xml", "10.0.0.5", std::nullopt},
      {"http://printer.local/plugin/discovery/discovery.xml", "10.0.0.5", std::nullopt},
      {"http://10.0.0.5:99999/plugin/discovery/discovery.xml", "10.0.0.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(ssdp::octoprint_location(ssdp::Answer{c.location, "", "", ""}, c.sender), c.fetched);
  }
}

TEST(SsdpParser, ReadsTheRootDeviceOfADescription) {
  // The inner device repeats friendlyName and UDN, so values taken from it instead of the root
  // device would show in the checks below.
  const std::string xml =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
      "<friendlyName>OctoPrint instance on octopi &amp; friends &#x263A;</friendlyName>"
      "<manufacturer>The OctoPrint Project</manufacturer><modelName>OctoPrint</modelName>"
      "<UDN>uuid:40a5a6b1-1f2e-4c3d-9e8f-0123456789ab</UDN>"
      "<presentationURL>http://10.0.0.5/</presentationURL>"
      "<deviceList><device><friendlyName>inner</friendlyName><UDN>uuid:inner</UDN></device>"
      "</deviceList></device></root>";
  auto d = ssdp::parse_description(xml);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->udn, "uuid:40a5a6b1-1f2e-4c3d-9e8f-0123456789ab");
  // Both entities are decoded: &amp; to "&", and the code point U+263A to its three UTF-8 bytes.
  EXPECT_EQ(d->friendly_name, "OctoPrint instance on octopi & friends \xE2\x98\xBA");
  EXPECT_EQ(d->model_name, "OctoPrint");
  EXPECT_FALSE(ssdp::parse_description("<root><device><friendlyName>x</friendlyName></device>"));
  EXPECT_FALSE(ssdp::parse_description("<device><UDN>uuid:" + std::string(70000, 'a')));
  // A value with markup or an unknown entity is left out, not guessed at.
  auto odd = ssdp::parse_description(
      "<device><friendlyName>a &bogus; b</friendlyName><UDN>uuid:1</UDN></device>");
  // One unreadable value does not cost the rest: the description still counts, with that field
  // empty.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->friendly_name, "");
}

TEST(FoundPrinterNames, ShowWhatThePrinterCallsItselfAndItsAddress) {
  struct Case {
    const char* kind;
    const char* name;
    int port;
    // Without the leading "OctoPrint instance on ", where the printer announces one.
    const char* shown_name;
    // The port is left out when it is the usual one for the kind, 80 for octoprint and 7125 for
    // moonraker. Any other follows the address, as 5000 does for octoprint.
    const char* shown_address;
  } cases[] = {
      {"octoprint", "OctoPrint instance on octopi", 80, "octopi", "192.168.178.23"},
      {"octoprint", "octopi", 5000, "octopi", "192.168.178.23:5000"},
      {"moonraker", "mainsailos", 7125, "mainsailos", "192.168.178.23"},
      {"prusalink", "prusa-mk4", 8080, "prusa-mk4", "192.168.178.23:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FoundPrinter p;
    p.kind = c.kind;
    p.name = c.name;
    p.host = "192.168.178.23";
    p.port = c.port;
    EXPECT_EQ(shown_name(p), c.shown_name);
    EXPECT_EQ(shown_address(p), c.shown_address);
  }
}

TEST(LocalNames, AreRecognisedOnlyAsTheHostOfATypedAddress) {
  struct Case {
    const char* typed;
    bool local;
  } cases[] = {
      {"octopi.local", true},        {"http://OctoPi.LOCAL:5000/", true}, {"192.168.1.50", false},
      {"octopi.localdomain", false}, {"http://x/octopi.local", false},    {".local", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(has_local_name(c.typed), c.local);
  }
}

}  // namespace
}  // namespace vx
