#include "core/clock.h"
#include "core/errors.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_rig.h"
#include "kobra/kobra_services.h"
#include "kobra/kobra_status.h"
#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vx::kobra {
namespace {

struct TelemetryCase {
  const char* name;
  const char* payload;
  const char* reading;
};

void PrintTo(const TelemetryCase& c, std::ostream* os) {
  *os << c.name;
}

class Telemetry : public ::testing::TestWithParam<TelemetryCase> {};

TEST_P(Telemetry, KeepsOnlyAllowListedReadings) {
  EXPECT_EQ(json_text(telemetry(J(GetParam().payload))), GetParam().reading);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, Telemetry,
    ::testing::Values(
        TelemetryCase{"RoundingAndIntegers",
                      R"({"data": {"curr_nozzle_temp": 215.456, "target_nozzle_temp": 220}})",
                      R"({"nozzleC": 215.46, "nozzleTargetC": 220})"},
        TelemetryCase{"AFractionStaysAFraction", R"({"curr_hotbed_temp": 25.0})",
                      R"({"bedC": 25.0})"},
        TelemetryCase{"ExactHalfToEven", R"({"progress": 0.125})", R"({"progressPercent": 0.12})"},
        TelemetryCase{"OutOfRangePassesTheTurn", R"({"curr_nozzle_temp": 600, "nozzleTemp": 210})",
                      R"({"nozzleC": 210})"},
        TelemetryCase{"ProgressOver100", R"({"progress": 150, "print_progress": 42})",
                      R"({"progressPercent": 42})"},
        TelemetryCase{"TrueAndNegativesArePassedOver",
                      R"({"progress": true, "print_progress": -1})", R"({})"},
        TelemetryCase{"FreeIsIdle", R"({"state": "free"})", R"({"jobState": "idle"})"},
        TelemetryCase{"WorkStateWins", R"({"state": "printing", "work_state": "paused"})",
                      R"({"jobState": "paused"})"},
        TelemetryCase{"CaseMatters", R"({"state": "Printing"})", R"({})"},
        TelemetryCase{"NestedWinsOverOuter",
                      R"({"curr_nozzle_temp": 200, "data": {"curr_nozzle_temp": 210}})",
                      R"({"nozzleC": 210})"},
        TelemetryCase{"FifthLevelIsRead",
                      R"({"data": {"data": {"data": {"data": {"data": {"bedTemp": 60}}}}}})",
                      R"({"bedC": 60})"},
        TelemetryCase{
            "SixthLevelIsNot",
            R"({"data": {"data": {"data": {"data": {"data": {"data": {"bedTemp": 60}}}}}}})",
            R"({})"},
        TelemetryCase{"NothingElseIsCopied",
                      R"({"deviceId": "x", "tempature": {"curr_bed_temp": 61, "ip": "10.0.0.1"}})",
                      R"({"bedC": 61})"},
        TelemetryCase{"NotAnObject", R"([{"bedTemp": 60}])", R"({})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SnapshotCollector, IgnoresRetainedOversizedAndForeignReports) {
  SnapshotCollector c(true);
  c.consider("t/status/report", R"({"curr_bed_temp": 60, "curr_nozzle_temp": 200})", false);
  c.consider("t/status/report", R"({"curr_bed_temp": 61})", false);
  c.consider("t/status/report", R"({"curr_bed_temp": 99})", true);
  std::string big = R"({"bedTemp": 70, "pad": ")";
  c.consider("t/status/report", big + std::string(65537 - big.size() - 2, 'x') + "\"}", false);
  c.consider("t/status/report", "not json", false);
  EXPECT_EQ(json_text(c.readings()), R"({"nozzleC": 200, "bedC": 61})");
  std::string edge = R"({"bedTemp": 71, "pad": ")";
  c.consider("t/status/report", edge + std::string(65536 - edge.size() - 2, 'x') + "\"}", false);
  EXPECT_EQ(c.readings()["bedC"], 71);

  c.consider("t/status/report", R"({"data": {"urls": {"fileUploadurl": "http://x/status"}}})",
             false);
  EXPECT_FALSE(c.upload_url());
  c.consider("t/info/report",
             R"({"data": {"urls": {"fileUploadurl": ")" + std::string(2049, 'u') + "\"}}}", false);
  EXPECT_FALSE(c.upload_url());
  c.consider("t/info/report", R"({"data": {"urls": null}, "bedTemp": 5})", false);
  EXPECT_EQ(c.readings()["bedC"], 71) << "a message with bad urls is ignored whole";
  c.consider("t/info/report", R"({"data": {"urls": {"fileUploadurl": "http://up"}}})", false);
  EXPECT_EQ(c.upload_url(), "http://up");
}

class StatusSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
    subnet_ = std::make_unique<fakes::TestSubnet>();
  }
  void make_rig(fakes::KobraRigOptions options = {}) {
    rig_ = std::make_unique<fakes::KobraRig>(subnet_->address(10), options);
  }
  std::string failure(const Json& credentials, SessionLimits limits = {}) {
    try {
      read_status(rig_->url(), held(credentials), 1s, limits);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }
  std::unique_ptr<fakes::TestSubnet> subnet_;
  std::unique_ptr<fakes::KobraRig> rig_;
};

TEST_F(StatusSession, ReadsTelemetryOverThePinnedChannel) {
  fakes::KobraRigOptions options;
  options.server.expired = true;  // the pin decides, not the dates
  make_rig(options);
  rig_->firmware().set_report("status", J(R"({"data": {"state": "free", "curr_bed_temp": 60}})"));
  rig_->firmware().set_report("tempature",
                              J(R"({"data": {"curr_nozzle_temp": 215.456, "curr_bed_temp": 61}})"));
  const std::int64_t before = epoch_ms(wall_now());
  StatusSnapshot snapshot = read_snapshot(rig_->url(), held(rig_->credentials()), 0ms, false);
  Json reading = snapshot.reading;
  EXPECT_EQ(reading["jobState"], "idle");
  EXPECT_EQ(reading["nozzleC"], 215.46);
  EXPECT_EQ(reading["bedC"], 61);
  std::vector<std::string> keys;
  for (auto& item : reading.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bedC", "jobState", "nozzleC", "observedAt"}));
  EXPECT_GE(reading["observedAt"].get<std::int64_t>(), before + 1000)
      << "the window is at least one second";
  auto requests = rig_->firmware().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].topic,
            query_topic(rig_->credentials()["deviceId"].get<std::string>(), "status"));
  std::vector<std::string> members;
  for (auto& item : requests[0].payload.items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"type", "action", "timestamp", "msgid", "data"}));
  EXPECT_EQ(requests[0].payload["msgid"].get<std::string>().size(), 36u);
  EXPECT_TRUE(requests[0].payload["data"].is_null());
  EXPECT_FALSE(snapshot.upload_url);
}

TEST_F(StatusSession, OffersTheUploadAddressOnlyWhenAsked) {
  make_rig();
  rig_->firmware().set_report("status", J(R"({"state": "idle"})"));
  rig_->firmware().set_report(
      "info",
      J(R"({"data": {"urls": {"fileUploadurl": "http://10.77.0.9:18910/gcode_upload?s=abc"}}})"));
  StatusSnapshot snapshot = read_snapshot(rig_->url(), held(rig_->credentials()), 1s, true);
  EXPECT_EQ(snapshot.upload_url, "http://10.77.0.9:18910/gcode_upload?s=abc");
  EXPECT_EQ(snapshot.reading.dump().find("gcode_upload"), std::string::npos);
}

TEST_F(StatusSession, AnotherCertificateNeverReceivesTheLogin) {
  make_rig();
  Json credentials = rig_->credentials();
  std::string pem = credentials["serverCertificate"];
  // One byte of the certificate's signature changed.
  auto at = pem.find("-----END") - 10;
  pem[at] = pem[at] == 'A' ? 'B' : 'A';
  credentials["serverCertificate"] = pem;
  EXPECT_EQ(failure(credentials), CERTIFICATE_CHANGED);
  std::string log = rig_->broker().log();
  EXPECT_EQ(log.find("vorlantix-readonly-"), std::string::npos) << log;
  EXPECT_EQ(log.find(credentials["username"].get<std::string>()), std::string::npos) << log;
  EXPECT_TRUE(rig_->firmware().requests().empty());
}

TEST_F(StatusSession, EachFailureHasItsSentence) {
  make_rig();
  Json wrong_password = rig_->credentials();
  wrong_password["password"] = "wrong";
  EXPECT_EQ(failure(wrong_password), STATUS_NOT_AUTHORIZED);

  rig_->firmware().set_silent(true);
  EXPECT_EQ(failure(rig_->credentials()), NO_FRESH_READINGS);

  // Kept by the broker from before the session: delivered with the retain flag.
  rig_->firmware().publish("status/report", R"({"state": "idle"})", true);
  EXPECT_EQ(failure(rig_->credentials()), NO_FRESH_READINGS) << "a retained report is not fresh";

  fakes::TestAuthority stranger;
  Json foreign = rig_->credentials();
  fakes::KeyPair other = stranger.issue();
  foreign["devicecrt"] = other.cert_pem;
  foreign["devicepk"] = other.key_pem;
  EXPECT_EQ(failure(foreign), TLS_FAILED);

  Json broken = rig_->credentials();
  broken["serverCertificate"] = "not a certificate";
  try {
    read_status(rig_->url(), held(broken));
    ADD_FAILURE();
  } catch (const KobraStatusError&) {
    ADD_FAILURE() << "a pin that is not PEM is the parser's failure";
  } catch (const ConnectorError&) {
  }
  broken = rig_->credentials();
  broken["devicepk"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  try {
    read_status(rig_->url(), held(broken));
    ADD_FAILURE();
  } catch (const ConnectorError&) {
    ADD_FAILURE() << "a refused key is the TLS layer's failure";
  } catch (const std::exception&) {
  }
}

TEST_F(StatusSession, ARefusedReportSubscriptionIsNotAuthorized) {
  // The broker answers the subscription to the printer's reports with SUBACK
  // 0x80: the session ends there, before any query and without waiting for
  // the window. With the refusing plugin loaded but nothing refused, the
  // session reads as usual.
  struct Case {
    const char* name;
    std::vector<std::string> deny;
    const char* failure;  // nullptr: a reading
  } cases[] = {
      {"reports refused", {report_filter("+")}, STATUS_NOT_AUTHORIZED},
      {"nothing refused", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.reset();
    fakes::KobraRigOptions options;
    options.plugin = VX_DENY_SUBSCRIBE_PLUGIN;
    options.deny_subscribe = c.deny;
    make_rig(options);
    rig_->firmware().set_report("status", J(R"({"state": "free"})"));
    if (c.failure) {
      try {
        read_status(rig_->url(), held(rig_->credentials()), 8s);
        ADD_FAILURE() << "no failure";
      } catch (const KobraStatusError& e) {
        EXPECT_STREQ(e.what(), c.failure);
      }
      EXPECT_TRUE(rig_->firmware().requests().empty());
      EXPECT_TRUE(
          rig_->broker().wait_for_log("vx_deny_subscribe: refused", std::chrono::seconds(5)))
          << rig_->broker().log();
    } else {
      EXPECT_EQ(read_status(rig_->url(), held(rig_->credentials()), 1s)["jobState"], "idle");
      EXPECT_EQ(rig_->broker().log().find("vx_deny_subscribe: refused"), std::string::npos);
    }
  }
}

TEST_F(StatusSession, SilentOrAbsentBrokersFailWithinTheLimits) {
  fakes::KobraRigOptions options;
  options.broker = false;
  make_rig(options);
  SessionLimits fast{300ms, 300ms};
  EXPECT_EQ(failure(rig_->credentials(), fast), STATUS_CONNECTION_FAILED) << "nobody listens";

  // Accepts TCP and never speaks.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9883);
  inet_pton(AF_INET, rig_->host().c_str(), &sa.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  EXPECT_EQ(failure(rig_->credentials(), fast), STATUS_CONNECTION_FAILED);
  ::close(listener);

  EXPECT_EQ(failure(rig_->credentials(), fast).find("Invalid"), std::string::npos);
  try {
    read_status("http://10.77.0.9:1234", held(rig_->credentials()));
    ADD_FAILURE();
  } catch (const KobraStatusError& e) {
    EXPECT_STREQ(e.what(), INVALID_SERVICE_ADDRESS);
  }
}

}  // namespace
}  // namespace vx::kobra
