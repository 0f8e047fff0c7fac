/*
 * Runs the printer search against small HTTP services bound to addresses of a test subnet and
 * compares the URLs it returns with the expected ones. Where a printer is needed, a test starts
 * services on chosen addresses and ports, keeps them alive in local variables, and then searches
 * for one kind at a time. Progress reports and the services' own request counts show how a result
 * was reached, not just what it was. The argument checks at the top use no fixture, so they also
 * run outside the test namespace.
 */
#include "gateways/discovery.h"
#include "core/errors.h"
#include "core/stop_flag.h"
#include "fakes/http_server.h"
#include "fakes/kobra_http.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_ssdp.h"
#include "kobra/kobra_lan.h"
#include "support/nested_json.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <memory>

namespace vx {
namespace {

TEST(DiscoverPrinters, RefusesSubnetsOffTheHomeNetworkBeforeSendingAnything) {
  const std::string off_home =
      "Use an address on your home network. Public and link-local addresses are not supported.";
  struct Case {
    const char* subnet;
    std::string error;
  } cases[] = {
      {"192.168.0.0/23", HOME_SUBNET_ONLY}, {"8.8.8.0/24", HOME_SUBNET_ONLY},
      {"127.0.0.0/24", HOME_SUBNET_ONLY},   {"100.64.1.0/24", HOME_SUBNET_ONLY},
      {"fd00::/120", HOME_SUBNET_ONLY},     {"169.254.1.0/24", off_home},
      {"192.0.2.0/24", off_home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subnet);
    try {
      discover_printers(c.subnet, "octoprint");
      ADD_FAILURE() << "accepted";
    } catch (const ConnectorError& e) {
      // The expected text is a std::string, so this compares characters and not pointers.
      EXPECT_EQ(e.what(), c.error);
    }
  }
  EXPECT_THROW(discover_printers("not a subnet", "octoprint"), ConnectorError);
  try {
    discover_printers("192.168.1.0/24", "bambu-connect");
    ADD_FAILURE();
  } catch (const ConnectorError&) {
    // Handlers are tried in order, so a ConnectorError ends up here and fails the test even if it
    // is also a PlainFailure. The empty handler below is the passing path.
    ADD_FAILURE() << "an unsearchable kind carries no sentence";
  } catch (const PlainFailure&) {
  }
}

// A printer service on one address of the test subnet, answering its
// identity path with a fixed status and body.
std::unique_ptr<fakes::HttpServer> service(const std::string& host, int port,
                                           const std::string& path, int status,
                                           const std::string& body) {
  auto server = std::make_unique<fakes::HttpServer>(host);
  // The handler runs long after this function has returned, so it holds its own copies of status
  // and body; references to the parameters would dangle.
  server->server().Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  server->start(port);
  return server;
}

class SubnetSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests can dereference subnet_
    // without a null check.
    if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
    subnet_ = std::make_unique<fakes::TestSubnet>();
  }
  std::unique_ptr<fakes::TestSubnet> subnet_;
};

// A stop of the searching thread (the window's Stop) reaches the search's
// workers: the addresses left are skipped and it ends soon, having probed
// fewer than all of them.
TEST_F(SubnetSearch, AStopEndsTheSearchSoon) {
  StopFlag stop;
  // Declared after the flag it points to, so the scope is destroyed first.
  StopScope scope(&stop);
  std::atomic<std::size_t> checked{0};
  // Stopped once 20 addresses were checked (nothing answers in the test
  // subnet, so a whole search takes well under a second).
  EXPECT_THROW(discover_printers(subnet_->text(), "octoprint",
                                 [&](const SearchProgress& p) {
                                   checked = p.checked;
                                   if (p.checked >= 20) stop.set();
                                 }),
               StoppedError);
  // When the flag is set at 20, each worker may still be finishing one address. With 8 workers,
  // for example, the last count could reach 28 but no more.
  EXPECT_LE(checked.load(), 20u + PROBE_WORKERS);
}

TEST_F(SubnetSearch, FindsEachKindInAddressOrderWithThePortWritten) {
  auto& s = *subnet_;
  std::vector<std::unique_ptr<fakes::HttpServer>> services;
  // Address 10 is started before address 9, so the expected order cannot come from the order of
  // creation.
  services.push_back(
      service(s.address(10), 80, "/api/version", 200, R"({"api": "0.1", "server": "1.9"})"));
  services.push_back(service(s.address(9), 80, "/api/version", 200, R"({"api": "0.1"})"));
  // This reply counts as an answer on port 80, yet the address appears in neither the octoprint
  // nor the prusalink result. The 401 at address 20 does identify a PrusaLink.
  services.push_back(
      service(s.address(11), 80, "/api/version", 403, ""));  // OctoPrint wanting a key
  services.push_back(
      service(s.address(20), 80, "/api/version", 401, ""));  // PrusaLink wanting a login
  services.push_back(
      service(s.address(21), 80, "/api/version", 200, R"({"text": "PrusaLink MK4"})"));
  services.push_back(service(s.address(30), 7125, "/server/info", 200,
                             R"({"result": {"moonraker_version": "v0.8"}})"));
  // An empty version string does not identify Moonraker, so address 31 is absent from the result
  // below.
  services.push_back(service(s.address(31), 7125, "/server/info", 200,
                             R"({"result": {"moonraker_version": ""}})"));
  fakes::FakeKobraHttp kobra(s.address(40));

  // The search counts every address it checked and those that answered on
  // the port (whatever they said), as it goes.
  std::vector<SearchProgress> counts;
  EXPECT_EQ(discover_printers(s.text(), "octoprint",
                              [&](const SearchProgress& p) { counts.push_back(p); }),
            (std::vector<std::string>{"http://" + s.address(9) + ":80",
                                      "http://" + s.address(10) + ":80"}));
  // One report comes before any address is checked, then one for each of the 254 addresses: 1 +
  // 254 = 255.
  ASSERT_EQ(counts.size(), 255u);
  EXPECT_EQ(counts.front(), (SearchProgress{0, 254, 0, false}));
  // The five answers are addresses 9, 10, 11, 20 and 21 on port 80. The services on other ports do
  // not count in an octoprint search.
  EXPECT_EQ(counts.back(), (SearchProgress{254, 254, 5, false}));
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end(),
                             [](const auto& a, const auto& b) { return a.checked < b.checked; }));
  // A host address with a /24 suffix searches the whole subnet around it, which is why 20 and 21
  // are found from 77.
  EXPECT_EQ(discover_printers(s.address(77) + "/24", "prusalink"),
            (std::vector<std::string>{"http://" + s.address(20) + ":80",
                                      "http://" + s.address(21) + ":80"}));
  EXPECT_EQ(discover_printers(s.text(), "moonraker"),
            (std::vector<std::string>{"http://" + s.address(30) + ":7125"}));
  EXPECT_EQ(discover_printers(s.text(), "anycubic-lan"),
            (std::vector<std::string>{"http://" + s.address(40) + ":18910"}));
  // Without a suffix only the one address is searched; address 9 also runs an OctoPrint but is not
  // returned.
  EXPECT_EQ(discover_printers(s.address(10), "octoprint"),
            (std::vector<std::string>{"http://" + s.address(10) + ":80"}));
}

TEST_F(SubnetSearch, AVerifiedSsdpHintEndsTheSearchWithoutAScan) {
  auto& s = *subnet_;
  fakes::FakeKobraHttp verified(s.address(50));
  fakes::FakeKobraHttp impostor(s.address(9));
  // The model number matches the one accepted for a Kobra X in the nesting test below, so it is
  // the name that rules this printer out.
  impostor.set_info(Json::parse(R"({"modelId": 20030, "modelName": "Kobra 3"})"));
  fakes::FakeKobraHttp unannounced(s.address(60));
  fakes::FakeSsdp ssdp({{s.address(50), fakes::kobra_ssdp_answer()},
                        {s.address(50), fakes::kobra_ssdp_answer()},
                        {s.address(9), fakes::kobra_ssdp_answer()},
                        {s.address(70), "HTTP/1.1 200 OK\r\nSERVER: other\r\n\r\n"}});
  // Candidates are unverified hints. The repeated answer from 50 is merged, 70 is dropped for its
  // foreign reply, and 9 stays in although its identity is wrong. The list is in address order,
  // not order of arrival.
  EXPECT_EQ(kobra::ssdp_candidates(s.text(), std::chrono::milliseconds(500)),
            (std::vector<std::string>{s.address(9), s.address(50)}));
  std::vector<SearchProgress> counts;
  EXPECT_EQ(discover_printers(s.text(), "anycubic-lan",
                              [&](const SearchProgress& p) { counts.push_back(p); }),
            (std::vector<std::string>{"http://" + s.address(50) + ":18910"}));
  EXPECT_EQ(unannounced.http().request_count(), 0u) << "no full scan after a verified hint";
  // First the wait for announcements, then the two hinted addresses.
  ASSERT_FALSE(counts.empty());
  EXPECT_TRUE(counts.front().announcing);
  // Both hinted addresses were checked and both answered. The impostor counts as an answer even
  // though it is left out of the result.
  EXPECT_EQ(counts.back(), (SearchProgress{2, 2, 2, false}));
}

TEST_F(SubnetSearch, ADeeplyNestedIdentityReplyIsNotAPrinter) {
  auto& s = *subnet_;
  using test::DEEP;
  struct Case {
    const char* kind;
    int port;
    const char* path;
    std::string good;
    std::string deep;  // would identify the kind, were it read at all
  } cases[] = {
      {"octoprint", 80, "/api/version", R"({"api": "0.1"})",
       R"({"api": )" + test::nested_arrays(DEEP) + "}"},
      {"prusalink", 80, "/api/version", R"({"text": "PrusaLink"})",
       test::nested_arrays(DEEP, R"("PrusaLink")")},
      {"moonraker", 7125, "/server/info", R"({"result": {"moonraker_version": "v0.8"}})",
       R"({"result": {"moonraker_version": )" + test::nested_objects(DEEP) + "}}"},
      {"anycubic-lan", 18910, "/info", R"({"modelId": 20030, "modelName": "Kobra X"})",
       R"({"modelId": 20030, "modelName": "Kobra X", "more": )" + test::nested_arrays(DEEP) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Both services live for one pass only, which frees their addresses for the next row; the
    // first two rows both need port 80. The good one shows that the search works for this kind, so
    // an empty result cannot pass.
    auto good = service(s.address(20), c.port, c.path, 200, c.good);
    auto deep = service(s.address(21), c.port, c.path, 200, c.deep);
    EXPECT_EQ(discover_printers(s.text(), c.kind),
              (std::vector<std::string>{"http://" + s.address(20) + ":" + std::to_string(c.port)}));
    // One request proves that the address was reached and its reply rejected, not that the search
    // missed it.
    EXPECT_EQ(deep->request_count(), 1u) << "the deep reply was asked for";
  }
}

TEST_F(SubnetSearch, ASilentAddressIsNotAPrinter) {
  // Accepts the connection, never answers the identity request.
  fakes::HttpServer stalled(subnet_->address(12));
  stalled.server().Get("/api/version", [&](const httplib::Request&, httplib::Response& res) {
    // The body sent afterwards would identify an OctoPrint, so the probe has to give up while the
    // handler is still waiting.
    stalled.wait_released(std::chrono::seconds(5));
    res.set_content("{\"api\": \"x\"}", "application/json");
  });
  stalled.start(80);
  EXPECT_FALSE(probe(subnet_->address(12), "octoprint"));
  EXPECT_FALSE(probe("10.77.200.5", "octoprint")) << "silent address";
  // Frees a handler that may still be waiting, so that shutting the server down need not sit out
  // the five seconds.
  stalled.release();
}

}  // namespace
}  // namespace vx
