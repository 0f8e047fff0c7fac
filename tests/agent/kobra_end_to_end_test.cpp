// The agent with the connector's real Kobra X gateway, inside the test
// namespace: a fake service and storage on loopback, and on a private test
// address the printer's MQTT broker with its firmware and its upload service.
// Upload then start, each at most once, and refusals that send nothing.
#include "support.h"

#include "core/settings.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_storage.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_rig.h"
#include "fakes/kobra_slice.h"
#include "fakes/kobra_upload_sink.h"
#include "gateways/gateway_kinds.h"
#include "kobra/kobra_pairing.h"
#include "kobra/kobra_status.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace vx::test {
namespace {

using fakes::FakeCloud;
using fakes::FakeStorage;
using fakes::sha256_hex;

// A two-colour slice for the Kobra X: orange for tool 0, blue for tool 1.
std::string two_colour_slice() {
  std::string gcode = "G28\nT0\n";
  for (int i = 0; i < 2000; ++i) gcode += "G1 X" + std::to_string(i % 200) + " Y10 E0.5\n";
  gcode += "T1\nG1 X20 Y20\n";
  return "; generated for the connector's tests\n" + fakes::kobra_two_colour_slice(gcode);
}

// Four loaded PLA spools; slot 1 is white, slot 2 orange-ish.
const char* const SPOOLS = fakes::KOBRA_FOUR_SPOOLS;

struct KobraEndToEnd : ::testing::Test {
  FakeCloud cloud{TOKEN};
  FakeStorage storage{cloud.http(), LOCAL};
  TempDir dir;
  Lines lines;
  std::unique_ptr<fakes::TestSubnet> subnet;
  std::unique_ptr<fakes::KobraRig> rig;
  std::unique_ptr<fakes::FakeUploadSink> sink;
  const std::string slice = two_colour_slice();
  const std::filesystem::path data = dir.path() / "data";

  void SetUp() override {
    if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
    dir.use_own_user_key();
    subnet = std::make_unique<fakes::TestSubnet>();
    fakes::KobraRigOptions options;
    options.http = false;
    rig = std::make_unique<fakes::KobraRig>(subnet->address(40), options);
    sink = std::make_unique<fakes::FakeUploadSink>(rig->host());
    rig->firmware().set_report("status", J(R"({"data": {"state": "free"}})"));
    Json info = Json::object();
    info["data"]["urls"]["fileUploadurl"] =
        "http://" + rig->host() + ":18910/gcode_upload?s=Upload_Token-1";
    rig->firmware().set_report("info", info);
    rig->firmware().set_reply("multiColorBox", J(SPOOLS));
    // The printer's pairing store, as LAN pairing leaves it.
    Json store = Json::object();
    store["url"] = rig->url();
    store["credentials"] = rig->credentials();
    save_config(store, data / kobra::PAIRING_STORE_FOLDER);
    storage.set_content(slice);
    cloud.start();
  }

  ConnectionRecord rec() { return record("anycubic-lan", cloud.origin(), rig->host(), data, true); }
  Json upload(int n) {
    return upload_job(job_id(n), cloud.origin() + LOCAL + "?n=" + std::to_string(n), slice.size(),
                      sha256_hex(slice));
  }
  Json start(int n, int parent, const Json& slots) {
    Json job = start_job(job_id(n), job_id(parent), job_id(parent) + ".gcode", sha256_hex(slice));
    job["slots"] = slots;
    return job;
  }
  // The printer knows the uploaded file by its name and size.
  void printer_holds(int n) {
    Json reply = Json::object();
    reply["code"] = 200;
    reply["state"] = "success";
    reply["data"]["filename"] = job_id(n) + ".gcode";
    reply["data"]["file_details"]["file_size"] = slice.size();
    rig->firmware().set_reply("file", reply);
  }
  std::unique_ptr<TestAgent> agent() {
    return std::make_unique<TestAgent>(rec(), lines.sink(), data,
                                       AgentSeams{.wait = std::chrono::milliseconds(1)});
  }
  std::vector<fakes::FirmwareRequest> requests_of(const std::string& type) {
    std::vector<fakes::FirmwareRequest> out;
    for (const auto& r : rig->firmware().requests()) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }
  // The file bytes of a recorded upload request: between the form's head and
  // its closing boundary.
  static std::string uploaded_file(const std::string& request) {
    auto head_end = request.find("\r\n\r\n");
    auto body = request.substr(head_end + 4);
    auto file_start = body.find("application/octet-stream\r\n\r\n");
    auto file_end = body.rfind("\r\n--");
    if (file_start == std::string::npos || file_end == std::string::npos) return {};
    file_start += std::string("application/octet-stream\r\n\r\n").size();
    return body.substr(file_start, file_end - file_start);
  }
};

TEST_F(KobraEndToEnd, UploadThenStartReachThePrinterOnceWithTheSpoolsMapped) {
  printer_holds(1);
  auto a = agent();
  Outcome uploaded = a->execute(upload(1));
  ASSERT_EQ(uploaded.status, JobOutcome::succeeded);
  EXPECT_EQ(uploaded.path, job_id(1) + ".gcode");
  ASSERT_EQ(sink->uploads().size(), 1u);
  EXPECT_TRUE(uploaded_file(sink->uploads()[0].bytes) == slice) << "file differs on the printer";

  // The sidecar keeps the slice's record, members in their order.
  std::ifstream in(data / "kobra-uploads" / (job_id(1) + ".gcode.json"));
  std::stringstream sidecar;
  sidecar << in.rdbuf();
  Json record = parse_json(sidecar.str());
  std::vector<std::string> members;
  for (auto& [key, value] : record.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"sha256", "md5", "size", "colors", "materials"}));
  EXPECT_EQ(record["sha256"], sha256_hex(slice));
  EXPECT_EQ(record["colors"], J(R"(["#FF8800", "#0000FF"])"));

  Outcome started = a->execute(start(2, 1, J("[2, 3]")));
  EXPECT_EQ(started.status, JobOutcome::succeeded);
  EXPECT_EQ(lines.last(), LINE_STARTED);
  auto prints = requests_of("print");
  ASSERT_EQ(prints.size(), 1u);
  const Json& payload = prints[0].payload["data"];
  EXPECT_EQ(payload["filename"], job_id(1) + ".gcode");
  EXPECT_EQ(payload["md5"], record["md5"]);
  EXPECT_EQ(payload["filesize"], slice.size());
  EXPECT_EQ(json_text(payload["ams_settings"]["ams_box_mapping"]),
            R"([{"paint_index": 0, "ams_index": 1, "paint_color": [255, 136, 0, 255], )"
            R"("ams_color": [254, 135, 0, 255], "material_type": "PLA"}, )"
            R"({"paint_index": 1, "ams_index": 2, "paint_color": [0, 0, 255, 255], )"
            R"("ams_color": [0, 0, 250, 255], "material_type": "PLA"}])");

  // Handed out again: answered from the journal. Another start of the same
  // upload: refused by the reservation. Neither reaches the printer.
  EXPECT_EQ(a->execute(start(2, 1, J("[2, 3]"))).status, JobOutcome::succeeded);
  EXPECT_EQ(a->execute(start(3, 1, J("[1, 2]"))).status, JobOutcome::unknown);
  EXPECT_EQ(requests_of("print").size(), 1u);
  EXPECT_EQ(sink->uploads().size(), 1u);
}

// The printer takes the whole upload and never answers: its file details
// settle the job. A printer that names the file with its size makes the
// upload "succeeded", and its start goes out once; one whose details say
// nothing clear leaves it "unknown". The file went out once either way.
TEST_F(KobraEndToEnd, AnUploadWhoseAnswerNeverCameIsSettledByTheFileDetails) {
  sink->stay_silent();
  AgentSeams seams{.wait = std::chrono::milliseconds(1),
                   .settle_wait = std::chrono::milliseconds(1500)};
  seams.make_gateway = [](const ConnectionRecord& r) {
    GatewayRecord checked = gateway_record(r);
    checked.upload_wait = std::chrono::milliseconds(1500);
    return make_gateway(std::move(checked));
  };
  TestAgent a(rec(), lines.sink(), data, seams);

  Json unclear = J(R"({"code": 200, "state": "success", "data": {"filename": "other.gcode"}})");
  rig->firmware().set_reply("file", unclear);
  EXPECT_EQ(a.execute(upload(1)).status, JobOutcome::unknown);
  EXPECT_EQ(lines.last(), LINE_MAYBE_SENT);

  printer_holds(3);
  const Outcome uploaded = a.execute(upload(3));
  EXPECT_EQ(uploaded.status, JobOutcome::succeeded);
  EXPECT_EQ(lines.last(), LINE_SETTLED_UPLOADED);
  EXPECT_EQ(sink->connections(), 2u);

  EXPECT_EQ(a.execute(start(4, 3, J("[2, 3]"))).status, JobOutcome::succeeded);
  EXPECT_EQ(requests_of("print").size(), 1u);
}

TEST_F(KobraEndToEnd, ThePollAdvertisesTheKobraStartAndCarriesTelemetry) {
  auto a = agent();
  auto polls = std::make_shared<int>(0);
  cloud.on_call([&](const Json& call) {
    if (call.value("action", "") == "poll" && ++*polls == 1) a->stop.set();
  });
  ASSERT_TRUE(run_to_end(*a));
  auto poll = cloud.calls("poll").at(0);
  EXPECT_EQ(poll["status"], "ready");
  EXPECT_EQ(poll["uploadOnly"], true);
  EXPECT_EQ(poll["startCapability"], "kobra-pla-4-v1");
  EXPECT_EQ(poll["telemetry"]["jobState"], "idle");
}

// A pairing that no longer holds says so on the running connection's status
// line, in the printer's words of what to do; any other failure of the
// status keeps the general line, whatever its text.
TEST_F(KobraEndToEnd, TheStatusLineSaysWhenThePrinterNoLongerAcceptsItsPairing) {
  fakes::TestAuthority stranger;
  struct Case {
    const char* name;
    std::function<void(Json& credentials)> change;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"another certificate than the pin",
       [&](Json& c) { c["serverCertificate"] = stranger.issue().cert_pem; },
       kobra::CERTIFICATE_CHANGED},
      {"log-in refused", [](Json& c) { c["password"] = "outdated"; }, kobra::STATUS_NOT_AUTHORIZED},
      {"client certificate refused",
       [&](Json& c) {
         fakes::KeyPair other = stranger.issue();
         c["devicecrt"] = other.cert_pem;
         c["devicepk"] = other.key_pem;
       },
       LINE_ERROR_NO_KEY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json store = Json::object();
    store["url"] = rig->url();
    store["credentials"] = rig->credentials();
    c.change(store["credentials"]);
    save_config(store, data / kobra::PAIRING_STORE_FOLDER);
    auto a = agent();
    // Stopped once the poll's state line is logged: a stop while the poll is
    // on its way would cut it short.
    TestAgent* running = a.get();
    lines.after_each([running] { running->stop.set(); });
    ASSERT_TRUE(run_to_end(*a));
    lines.after_each({});
    EXPECT_EQ(lines.last(), c.line);
    EXPECT_EQ(cloud.calls("poll").back()["status"], "error");
  }
}

// A refused job ends "failed" and nothing reaches the printer: no upload, no
// start.
struct Refusal {
  const char* name;
  std::function<void(KobraEndToEnd&, Json& job)> arrange;
  bool upload;  // an upload job, else a start of an earlier upload
};

void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

class KobraRefusals : public KobraEndToEnd, public ::testing::WithParamInterface<Refusal> {};

TEST_P(KobraRefusals, SendNothingToThePrinter) {
  const Refusal& c = GetParam();
  auto a = agent();
  std::size_t uploads_before = 0;
  if (!c.upload) {
    printer_holds(1);
    ASSERT_EQ(a->execute(upload(1)).status, JobOutcome::succeeded);
    uploads_before = sink->uploads().size();
  }
  Json job = c.upload ? upload(5) : start(5, 1, J("[1, 2]"));
  c.arrange(*this, job);
  Outcome outcome = a->execute(job);
  // A start's own checks on the printer come before its mark too.
  EXPECT_EQ(outcome.status, JobOutcome::failed)
      << "nothing was sent, so nothing may have reached it";
  // A printer that is printing is named as busy, not as a connection to
  // check.
  const bool busy = std::string_view(c.name).find("Busy") != std::string_view::npos;
  EXPECT_EQ(lines.last(), busy ? LINE_NOT_SENT_BUSY : LINE_NOT_SENT);
  EXPECT_EQ(sink->uploads().size(), uploads_before);
  EXPECT_TRUE(requests_of("print").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kobra, KobraRefusals,
    ::testing::Values(
        Refusal{"SliceTheCheckRefuses",
                [](KobraEndToEnd& t, Json& job) {
                  std::string bad = t.slice;
                  bad.replace(bad.find("0.4\n"), 4, "0.6\n");
                  t.storage.set_content(bad);
                  job["bytes"] = bad.size();
                  job["sha256"] = sha256_hex(bad);
                },
                true},
        Refusal{"NoAdvertisedUploadService",
                [](KobraEndToEnd& t, Json&) {
                  t.rig->firmware().set_report("info", J(R"({"data": {"urls": {}}})"));
                },
                true},
        Refusal{"BusyPrinterForTheUpload",
                [](KobraEndToEnd& t, Json&) {
                  t.rig->firmware().set_report("status", J(R"({"data": {"state": "printing"}})"));
                },
                true},
        Refusal{"ExpiredStart", [](KobraEndToEnd&, Json& job) { job["expires"] = PAST; }, false},
        Refusal{"SlotsThatRepeat", [](KobraEndToEnd&, Json& job) { job["slots"] = J("[1, 1]"); },
                false},
        Refusal{"BusyPrinter",
                [](KobraEndToEnd& t, Json&) {
                  t.rig->firmware().set_report("status", J(R"({"data": {"state": "printing"}})"));
                },
                false},
        Refusal{"SidecarOfAnotherFile",
                [](KobraEndToEnd& t, Json&) {
                  auto file = t.data / "kobra-uploads" / (job_id(1) + ".gcode.json");
                  Json sidecar = parse_json([&] {
                    std::ifstream in(file);
                    std::stringstream text;
                    text << in.rdbuf();
                    return text.str();
                  }());
                  sidecar["sha256"] = std::string(64, 'a');
                  std::ofstream(file, std::ios::trunc) << json_text(sidecar);
                },
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KobraEndToEnd, KilledAfterTheUploadLeftReportsUnknownAndNeverSendsAgain) {
  save_config(to_json(rec()), data);
  // The printer takes the whole request and never answers: the agent waits
  // for the acknowledgement when it is killed.
  sink->stay_silent();
  cloud.on_call([&](const Json& call) {
    if (call.value("action", "") == "result") cloud.fail("poll", 401);
  });
  cloud.add_job(upload(9));
  pid_t first = spawn_driver(data);
  ASSERT_GT(first, 0);
  bool arrived = false;
  for (int i = 0; i < 1200 && !arrived; ++i) {
    auto uploads = sink->uploads();
    arrived = !uploads.empty() && uploads[0].complete;
    if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(first, SIGKILL);
  int status = 0;
  ::waitpid(first, &status, 0);
  ASSERT_TRUE(arrived) << "the upload request never reached the printer";
  EXPECT_TRUE(cloud.calls("result").empty());

  cloud.add_job(upload(9));
  pid_t second = spawn_driver(data);
  ASSERT_GT(second, 0);
  bool answered = cloud.wait_for("result", 1);
  if (!answered) ::kill(second, SIGKILL);
  ::waitpid(second, &status, 0);
  ASSERT_TRUE(answered);
  auto result = cloud.calls("result").at(0);
  EXPECT_EQ(result["jobId"], job_id(9));
  EXPECT_EQ(result["status"], "unknown");
  EXPECT_EQ(sink->connections(), 1u) << "the file was sent again";
  EXPECT_EQ(storage.request_count(), 1u);
}

}  // namespace
}  // namespace vx::test
