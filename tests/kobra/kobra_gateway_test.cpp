// The Kobra X gateway's status: telemetry with a pairing for this very
// address, an identity check without one, and the 30-second spool cache.
#include "core/clock.h"
#include "core/errors.h"
#include "core/settings.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_rig.h"
#include "gateways/gateway_kinds.h"
#include "kobra/kobra_services.h"
#include "support/failures.h"
#include "support/nested_json.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace vx {
namespace {

namespace fs = std::filesystem;

// One box with a single loaded slot. The gateway turns the slot's "type" into "material" in
// builtInSpools, which the tests below read back.
const char* const SPOOLS = R"({"code": 200, "state": "success", "data": {"head_tools_model": 1,
  "multi_color_box": [{"id": -1, "slots": [{"index": 0, "status": 5, "type": "PLA",
  "color": [255, 0, 16]}]}]}})";

// Puts a fake printer, a pairing store and a movable clock around one gateway. A test calls
// make_rig first, since gateway() and the rig's URL and credentials need rig_, then stores a
// pairing if it wants telemetry.
class KobraGatewayRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
    subnet_ = std::make_unique<fakes::TestSubnet>();
    temp_.use_own_user_key();
  }

  // Without a broker the firmware side is left alone, and only the HTTP identity service matters
  // to the test.
  void make_rig(bool broker = true) {
    fakes::KobraRigOptions options;
    options.broker = broker;
    rig_ = std::make_unique<fakes::KobraRig>(subnet_->address(10), options);
    if (broker) rig_->firmware().set_reply("multiColorBox", Json::parse(SPOOLS));
  }
  // Writes to the folder the gateway reaches through its record's dataDir. A later call replaces
  // the earlier pairing, which lets one test go from a wrong address to the right one.
  void store_pairing(const std::string& url, const Json& credentials) {
    Json store = Json::object();
    store["url"] = url;
    store["credentials"] = credentials;
    save_config(store, folder_ / "kobra-readonly");
  }
  // The gateway reads the wall clock moved by `clock_offset_`.
  KobraGateway gateway() {
    Json record = Json::object();
    record["kind"] = "anycubic-lan";
    record["url"] = rig_->host();
    // A recognisable value that must not show up in any request; the identity test checks for the
    // header.
    record["apiKey"] = "never sent";
    record["dataDir"] = folder_.string();
    return KobraGateway(gateway_record(connection_record(record)),
                        [this] { return wall_now() + clock_offset_; });
  }
  std::size_t spool_queries() const {
    std::size_t n = 0;
    // Each comparison adds 0 or 1. Queries that the firmware refuses are counted too.
    for (const auto& r : rig_->firmware().requests()) n += r.type == "multiColorBox";
    return n;
  }

  // Members are destroyed in reverse order, so the rig goes before the subnet whose address it
  // uses. folder_ must likewise follow temp_, which it is initialised from.
  std::unique_ptr<fakes::TestSubnet> subnet_;
  std::unique_ptr<fakes::KobraRig> rig_;
  test::TempFolder temp_{"vx-kobra-gateway"};
  const fs::path folder_ = temp_.path();
  std::chrono::milliseconds clock_offset_{0};
};

TEST_F(KobraGatewayRig, WithoutAMatchingPairingOnlyConfirmsTheIdentity) {
  make_rig(false);
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The order matters: "no store" holds only until a later case writes to the shared folder.
  const std::vector<Case> cases = {
      {"no store", [] {}},
      {"store for another address",
       [&] { store_pairing("http://" + subnet_->address(11) + ":18910", Json::object()); }},
      {"empty store", [&] { save_config(Json::object(), folder_ / "kobra-readonly"); }},
  };
  for (const auto& c : cases) {
    c.arrange();
    KobraGateway g = gateway();
    EXPECT_EQ(g.status(), (StatusPair{PrinterState::identified, "Anycubic Kobra X"})) << c.name;
    EXPECT_FALSE(g.telemetry()) << c.name;
  }
  // Covers the requests of all three gateways, since the rig is shared by the cases.
  for (const auto& r : rig_->http().http().requests()) {
    EXPECT_EQ(r.path, "/info");
    EXPECT_FALSE(r.has_header("X-Api-Key")) << "a Kobra X never receives a key";
  }
}

TEST_F(KobraGatewayRig, IdlePrinterReportsTelemetryWithCachedSpools) {
  make_rig();
  rig_->firmware().set_report("status", Json::parse(R"({"data": {"state": "free"}})"));
  store_pairing(rig_->url(), rig_->credentials());
  KobraGateway g = gateway();
  EXPECT_EQ(g.status(), (StatusPair{PrinterState::ready, "Anycubic Kobra X"}));
  ASSERT_TRUE(g.telemetry());
  EXPECT_EQ((*g.telemetry())["jobState"], "idle");
  // jobState sorts after builtInSpools alphabetically, so being last means that the spools were
  // appended after the other fields.
  EXPECT_EQ(std::prev(g.telemetry()->end()).key(), "builtInSpools");
  EXPECT_EQ((*g.telemetry())["builtInSpools"]["slots"][0]["material"], "PLA");
  EXPECT_EQ(spool_queries(), 1u);

  // A second check within 30 seconds uses the snapshot it has.
  EXPECT_EQ(g.status().state, PrinterState::ready);
  EXPECT_EQ(spool_queries(), 1u);
  EXPECT_TRUE(g.telemetry()->contains("builtInSpools"));

  // A snapshot older than that is fetched again.
  clock_offset_ += KobraGateway::SPOOL_CACHE_TIME + std::chrono::milliseconds(1);
  // The same gateway now sees a clock one millisecond past the cache time, 30,001 ms on, so its
  // snapshot is stale and the count goes from 1 to 2.
  EXPECT_EQ(g.status().state, PrinterState::ready);
  EXPECT_EQ(spool_queries(), 2u);
}

TEST_F(KobraGatewayRig, BusyPrinterAsksForNoSpoolsAndAFailedQueryIsLeftOut) {
  make_rig();
  store_pairing(rig_->url(), rig_->credentials());
  rig_->firmware().set_report("status", Json::parse(R"({"data": {"state": "printing"}})"));
  KobraGateway g = gateway();
  EXPECT_EQ(g.status(), (StatusPair{PrinterState::busy, "Anycubic Kobra X"}));
  EXPECT_EQ((*g.telemetry())["jobState"], "printing");
  EXPECT_FALSE(g.telemetry()->contains("builtInSpools"));
  // A printing machine is not even asked, which differs from the failed query further down, where
  // the count rises.
  EXPECT_EQ(spool_queries(), 0u);

  rig_->firmware().set_report("status", Json::parse(R"({"data": {"state": "free"}})"));
  rig_->firmware().set_refuse(true);
  // The refused spool query does not fail the check: the state is still ready and only
  // builtInSpools is missing.
  EXPECT_EQ(g.status(), (StatusPair{PrinterState::ready, "Anycubic Kobra X"}));
  EXPECT_FALSE(g.telemetry()->contains("builtInSpools"));
  EXPECT_FALSE(g.spools());
  EXPECT_EQ(spool_queries(), 1u);
}

TEST_F(KobraGatewayRig, ADeeplyNestedIdentityFailsTheCheckOfAnUnpairedPrinter) {
  make_rig(false);
  for (const std::string& deep :
       {test::nested_arrays(test::DEEP), test::nested_objects(test::DEEP, "data")}) {
    // Both shapes are tried because arrays and objects nest through different syntax. No pairing
    // is stored, so status() depends on this reply alone.
    rig_->http().override_reply("/info", 200, deep);
    KobraGateway g = gateway();
    // Unlike a failed spool query, an unreadable identity reaches the caller as an exception, and
    // no telemetry is left behind.
    EXPECT_THROW(g.status(), MalformedJsonError);
    EXPECT_FALSE(g.telemetry());
  }
}

TEST_F(KobraGatewayRig, DeeplyNestedReportsAreIgnoredAndTheGoodOnesStillCount) {
  make_rig();
  store_pairing(rig_->url(), rig_->credentials());
  rig_->firmware().set_report("status", Json::parse(R"({"data": {"state": "free"}})"));
  // As deep as a report may be and still be read: larger ones are dropped
  // unread. Each arrives just before the printer's real answer.
  const std::string deep = test::nested_objects((kobra::MAX_PAYLOAD - 1) / 10, "data");
  // The division allows ten bytes a level: a limit of 1,001 would give 100 levels and leave one
  // byte over. A report above the limit would be dropped unread, and the test would then prove
  // nothing about nesting.
  ASSERT_LE(deep.size(), kobra::MAX_PAYLOAD);
  for (const char* type : {"status", "multiColorBox"}) {
    // The rig keeps this handler after the loop and the test body have ended, so type and deep are
    // captured by value.
    rig_->firmware().on_request(type, [this, type, deep](const fakes::FirmwareRequest&) {
      rig_->firmware().publish(std::string(type) + "/report", deep);
    });
  }
  KobraGateway g = gateway();
  EXPECT_EQ(g.status(), (StatusPair{PrinterState::ready, "Anycubic Kobra X"}));
  EXPECT_EQ((*g.telemetry())["jobState"], "idle");
  EXPECT_EQ((*g.telemetry())["builtInSpools"]["slots"][0]["material"], "PLA");
}

TEST_F(KobraGatewayRig, UploadAndStartRefuseBeforeAnyPrinterTraffic) {
  make_rig(false);
  // This name gets past the name check, whereas "job.gcode" below is refused for its form.
  const std::string name = "0f8fad5b-d9cb-469f-a165-70867728950e.gcode";
  test::TempFolder files;
  auto file = files.random_file("job.gcode", 100);
  bool marked = false;
  auto mark = [&] { marked = true; };
  StartOptions options;
  options.sha256 = std::string(64, 'a');

  // Without a pairing for this address.
  store_pairing("http://" + subnet_->address(11) + ":18910", rig_->credentials());
  EXPECT_EQ(test::failure_of([&] { gateway().upload(file, name, mark); }),
            "Pair with the printer first.");
  EXPECT_EQ(test::failure_of([&] { gateway().start(name, options); }),
            "Pair with this printer first.");
  // The printer is still unpaired here, yet the message is about the upload, so the name is
  // checked before the pairing.
  EXPECT_EQ(test::failure_of([&] { gateway().start("job.gcode", options); }),
            "Kobra direct printing requires a verified upload.");

  // Paired, but the file is no Kobra X slice, or the start has no sidecar,
  // or one for another file.
  store_pairing(rig_->url(), rig_->credentials());
  // The pairing now matches, so the refusal comes from the file itself: its 100 random bytes hold
  // no slice metadata.
  EXPECT_EQ(test::failure_of([&] { gateway().upload(file, name, mark); }),
            "Missing or ambiguous slice metadata.");
  // Has to run before the sidecar is written below, as it covers the start without one. The
  // wording is left open.
  test::expect_plain_failure([&] { gateway().start(name, options); });
  fs::create_directories(folder_ / "kobra-uploads");
  // The stream is a temporary, so the file is closed by the end of this statement, before start()
  // looks for it. Its hash differs from the requested one only in letter case, 'A' against 'a',
  // and the start is still refused.
  std::ofstream(folder_ / "kobra-uploads" / (name + ".json"))
      << R"({"sha256": ")" << std::string(64, 'A') << R"(", "md5": "", "size": 1})";
  EXPECT_EQ(test::failure_of([&] { gateway().start(name, options); }),
            "The uploaded file does not match this start request.");

  // Neither refused upload called the marker, so a caller would not record an upload as begun.
  EXPECT_FALSE(marked);
  EXPECT_EQ(rig_->http().http().request_count(), 0u);
}

}  // namespace
}  // namespace vx
