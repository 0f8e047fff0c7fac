// Printers that announce themselves: multicast DNS publishers of the three
// service types and an OctoPrint answering SSDP, inside the test namespace.
// Other tests may publish at the same time, so each test looks only at the
// printers it published (their names carry this process's subnet number).
#include "gateways/discovery.h"

#include "core/addresses.h"
#include "core/errors.h"
#include "fakes/fake_mdns.h"
#include "fakes/http_server.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_ssdp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vx {
namespace {

using fakes::FakeMdns;
using fakes::FakeService;

class Announced : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
    subnet_ = std::make_unique<fakes::TestSubnet>();
    tag_ = "-n" + std::to_string(subnet_->third());
  }
  // The found printers whose name carries this test's tag.
  std::vector<FoundPrinter> ours(const std::vector<FoundPrinter>& all) const {
    std::vector<FoundPrinter> kept;
    for (const FoundPrinter& f : all) {
      if (f.name.find(tag_) != std::string::npos) kept.push_back(f);
    }
    return kept;
  }
  std::string at(int host) const { return subnet_->address(host); }

  std::unique_ptr<fakes::TestSubnet> subnet_;
  std::string tag_;
};

// Each kind is found by its own service type, by name, although the subnet
// field names a network with no printer on it at all.
TEST_F(Announced, FindListsEachKindByNameWhateverTheSubnetSays) {
  FakeMdns publisher({
      {mdns::OCTOPRINT_SERVICE,
       "OctoPrint instance on octopi" + tag_,
       "octopi" + tag_ + ".local",
       5000,
       fakes::octoprint_txt("4b8c6f7e-octo"),
       {at(23)}},
      {mdns::MOONRAKER_SERVICE,
       "Moonraker Instance on voron" + tag_,
       "voron" + tag_ + ".local",
       7125,
       fakes::moonraker_txt("9d1e2f3a-moon"),
       {at(24)}},
      {mdns::PRUSALINK_SERVICE,
       "PrusaLink mk4" + tag_,
       "mk4" + tag_ + ".local",
       80,
       fakes::prusalink_txt(),
       {at(25)}},
  });
  struct Case {
    const char* kind;
    std::string address;
    std::string name;
    std::string identity;
    std::string version;
  } cases[] = {
      {"octoprint", "http://" + at(23) + ":5000", "octopi" + tag_, "4b8c6f7e-octo", "1.11.2"},
      {"moonraker", "http://" + at(24) + ":7125", "voron" + tag_, "9d1e2f3a-moon",
       "v0.9.3-12-g2a1b3c4"},
      {"prusalink", "http://" + at(25) + ":80", "mk4" + tag_, "", "0.7.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto found = ours(find_printers("192.168.1.0/24", {c.kind}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, c.kind);
    EXPECT_EQ(found[0].address, c.address);
    EXPECT_EQ(found[0].name, c.name);
    EXPECT_EQ(found[0].identity(), c.identity);
    ASSERT_TRUE(found[0].announced);
    EXPECT_EQ(found[0].announced->txt_value("version"), c.version);
  }
  // A later search finds a printer again by the identity it announced.
  auto again = announced_with_identity("moonraker", "9d1e2f3a-moon");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].host, at(24));
  EXPECT_TRUE(announced_with_identity("moonraker", "another-uuid").empty());
  // A one-shot query comes from an ephemeral port, never from 5353.
  EXPECT_GT(publisher.queries(), 0);
  EXPECT_FALSE(publisher.saw_port_5353());
}

// Only the home-network address of a host is ever used: a host that
// announces only a link-local or a public address is left out, and one with
// both kinds is listed at its private one.
TEST_F(Announced, LinkLocalAndPublicAnswersAreIgnored) {
  auto octo = [&](const std::string& name, std::vector<std::string> addresses) {
    return FakeService{mdns::OCTOPRINT_SERVICE,          name,     name + ".local", 80,
                       fakes::octoprint_txt("u" + name), addresses};
  };
  FakeMdns publisher({
      octo("lanless" + tag_, {"169.254.10.11"}),
      octo("cloudy" + tag_, {"93.184.216.34"}),
      octo("both" + tag_, {"169.254.10.12", at(31)}),
  });
  auto found = ours(announced_printers({"octoprint"}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "both" + tag_);
  EXPECT_EQ(found[0].address, "http://" + at(31) + ":80");
}

// A responder that answers with the PTR alone is asked again for the
// instance's SRV and TXT records and the host's address.
TEST_F(Announced, AnAnswerWithoutItsRecordsIsFollowedUp) {
  FakeMdns publisher({{mdns::MOONRAKER_SERVICE,
                       "bare" + tag_,
                       "bare" + tag_ + ".local",
                       7125,
                       fakes::moonraker_txt("bare-uuid"),
                       {at(40)}}});
  publisher.answer_bare(true);
  auto found = ours(announced_printers({"moonraker"}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, "http://" + at(40) + ":7125");
  EXPECT_EQ(found[0].identity(), "bare-uuid");
}

std::string description(const std::string& name, const std::string& udn) {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
         "<device>"
         "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
         "<friendlyName>" +
         name +
         "</friendlyName><manufacturer>The OctoPrint Project</manufacturer>"
         "<modelName>OctoPrint</modelName><UDN>" +
         udn + "</UDN></device></root>";
}

std::string ssdp_answer(const std::string& location) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location +
         "\r\nSERVER: Linux/5.15 UPnP/1.0 OctoPrint/1.11\r\nST: upnp:rootdevice\r\n"
         "USN: uuid:0b3e-ssdp::upnp:rootdevice\r\n\r\n";
}

// OctoPrint also answers SSDP: its description names it and gives its UDN.
// A description the answer places on another host is never fetched, and a
// printer found both ways is listed once, with both announcements.
TEST_F(Announced, OctoPrintIsFoundBySsdpAndItsDescription) {
  const std::string path = ssdp::OCTOPRINT_DESCRIPTION_PATH;
  auto serve = [&](const std::string& host, const std::string& name, const std::string& udn) {
    auto server = std::make_unique<fakes::HttpServer>(host);
    server->server().Get(path, [=](const httplib::Request&, httplib::Response& res) {
      res.set_content(description(name, udn), "text/xml");
    });
    server->start(5000);
    return server;
  };
  auto lone = serve(at(50), "OctoPrint instance on ender" + tag_, "uuid:ender-udn");
  auto both = serve(at(51), "OctoPrint instance on both" + tag_, "uuid:both-udn");
  auto elsewhere = serve(at(53), "elsewhere" + tag_, "uuid:elsewhere");
  fakes::FakeSsdp octoprint_ssdp({
      {at(50), ssdp_answer("http://" + at(50) + ":5000" + path)},
      {at(51), ssdp_answer("http://" + at(51) + ":5000" + path)},
      {at(52), ssdp_answer("http://" + at(53) + ":5000" + path)},
  });
  FakeMdns publisher({{mdns::OCTOPRINT_SERVICE,
                       "OctoPrint instance on both" + tag_,
                       "both" + tag_ + ".local",
                       5000,
                       fakes::octoprint_txt("both-txt"),
                       {at(51)}}});

  auto found = ours(announced_printers({"octoprint"}));
  std::sort(found.begin(), found.end(),
            [](const FoundPrinter& a, const FoundPrinter& b) { return a.host < b.host; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].address, "http://" + at(50) + ":5000");
  EXPECT_EQ(shown_name(found[0]), "ender" + tag_);
  EXPECT_EQ(found[0].identity(), "ender-udn");
  EXPECT_FALSE(found[0].announced);
  EXPECT_EQ(found[1].address, "http://" + at(51) + ":5000");
  EXPECT_EQ(found[1].name, "both" + tag_);
  ASSERT_TRUE(found[1].ssdp);
  EXPECT_EQ(found[1].ssdp->description.udn, "uuid:both-udn");
  EXPECT_EQ(found[1].identity(), "both-txt");
  EXPECT_EQ(elsewhere->request_count(), 0u);
}

// A ".local" name typed as the address is answered by our own query; a name
// nobody answers, or one that points off the home network, is refused with
// the address rule's sentence and the reason.
TEST_F(Announced, ALocalNameResolvesOnlyToAHomeAddress) {
  FakeMdns publisher({}, {{"octopi" + tag_ + ".local", {at(23)}},
                          {"cloudy" + tag_ + ".local", {"93.184.216.34"}},
                          {"lanless" + tag_ + ".local", {"169.254.3.3"}}});
  LocalName found = resolve_local_name("http://OctoPi" + tag_ + ".local:5000/");
  EXPECT_EQ(found.name, "octopi" + tag_ + ".local");
  EXPECT_EQ(found.address, at(23));
  EXPECT_EQ(found.typed, "http://" + at(23) + ":5000/");
  EXPECT_EQ(resolve_local_name("octopi" + tag_ + ".local").typed, at(23));

  const std::string off_home = USE_LOCAL_IP.str() + " " + LOCAL_NAME_OFF_HOME.str();
  const std::string unknown = USE_LOCAL_IP.str() + " " + LOCAL_NAME_NOT_FOUND.str();
  struct Case {
    std::string typed;
    std::string refusal;
  } cases[] = {
      {"cloudy" + tag_ + ".local", off_home},
      {"lanless" + tag_ + ".local", off_home},
      {"nobody" + tag_ + ".local", unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    try {
      resolve_local_name(c.typed);
      ADD_FAILURE() << "resolved";
    } catch (const ConnectorError& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace vx
