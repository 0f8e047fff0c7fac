// Stop means stop on a Kobra X: SIGTERM during any read-only step of an
// upload or a start (a status check, the upload's info query, the start's
// spool query, file check and idle test) ends the real program, and nothing
// reaches the printer: no upload, no print/start. The job ends "failed" with
// the line for a stop. Each case runs the program headless against the Kobra
// X rig inside the test namespace: a fake service and storage on loopback,
// the printer's broker, firmware and upload service on a private address.
#include "agent/agent.h"
#include "agent/journal.h"
#include "core/settings.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_storage.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_rig.h"
#include "fakes/kobra_slice.h"
#include "fakes/kobra_upload_sink.h"
#include "gateways/gateway_kinds.h"
#include "headless/headless.h"
#include "kobra/kobra_pairing.h"
#include "kobra/kobra_slice.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

namespace vx {
namespace {

using test::Home;
using test::Program;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string TOKEN(64, 'e');
const std::string CONNECTION = "0123abcd-4567-89ef-0123-456789abcdef";
const std::string LOCAL_FILE = "/api/printer-connections/local-file";

std::string job_id(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

// A two-colour slice the printer can take.
std::string slice() {
  std::string gcode = "G28\nT0\n";
  for (int i = 0; i < 500; ++i) gcode += "G1 X" + std::to_string(i % 200) + " Y10 E0.5\n";
  gcode += "T1\nG1 X20 Y20\n";
  return "; generated for the connector's tests\n" + fakes::kobra_two_colour_slice(gcode);
}

// Where the signal comes: at the `nth` request of `request` (the firmware's
// name for it) after the job was handed out. Without a request the job runs
// to its end, which shows that the rig takes an upload and a start at all.
struct Step {
  const char* name;
  bool upload;          // an upload job, else the start of an earlier upload
  const char* request;  // nullptr: no signal
  int nth;
  // The printer takes a moment over its answer, so that the step is still
  // under way when the signal lands (a status read collects for a while of
  // its own).
  bool slow_answer;
};

void PrintTo(const Step& step, std::ostream* os) {
  *os << step.name;
}

class KobraStop : public testing::TestWithParam<Step> {
 protected:
  void SetUp() override {
    if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
    subnet = std::make_unique<fakes::TestSubnet>();
    fakes::KobraRigOptions options;
    options.http = false;
    rig = std::make_unique<fakes::KobraRig>(subnet->address(40), options);
    sink = std::make_unique<fakes::FakeUploadSink>(rig->host());
    fakes::FakeFirmware& firmware = rig->firmware();
    firmware.set_report("status", Json::parse(R"({"data": {"state": "free"}})"));
    Json info = Json::object();
    info["data"]["urls"]["fileUploadurl"] =
        "http://" + rig->host() + ":18910/gcode_upload?s=Upload_Token-1";
    firmware.set_report("info", info);
    firmware.set_reply("multiColorBox", Json::parse(fakes::KOBRA_FOUR_SPOOLS));
    storage.set_content(file);
    cloud.start();

    home.save({{"origin", cloud.origin()},
               {"version", 1},
               {"kind", "anycubic-lan"},
               {"id", CONNECTION},
               {"token", TOKEN},
               {"url", rig->host()}});
    Json store = Json::object();
    store["url"] = rig->url();
    store["credentials"] = rig->credentials();
    save_config(store, home.data() / kobra::PAIRING_STORE_FOLDER);
  }

  // The verified upload a start names, as an earlier run of the connector
  // left it: its journal row, its slice record beside it, and the file on
  // the printer.
  void seed_upload() {
    const std::string name = job_id(1) + ".gcode";
    {
      Journal journal(home.data() / JOURNAL_FILE);
      journal.record({.id = job_id(1),
                      .connection = CONNECTION,
                      .kind = "upload",
                      .hash = fakes::sha256_hex(file),
                      .recorded_ms = 0,
                      .bytes = static_cast<std::int64_t>(file.size())});
      journal.write_outcome(job_id(1), JobOutcome::succeeded, name);
      journal.mark_reported(job_id(1));
    }
    const fs::path copy = home.folder.path() / "slice.gcode";
    std::ofstream(copy, std::ios::binary) << file;
    const fs::path records = home.data() / KobraGateway::UPLOADS_FOLDER;
    fs::create_directories(records);
    std::ofstream(records / (name + ".json"))
        << json_text(kobra::slice_metadata_json(kobra::file_metadata(copy)));
    Json reply = Json::object();
    reply["code"] = 200;
    reply["state"] = "success";
    reply["data"]["filename"] = name;
    reply["data"]["file_details"]["file_size"] = file.size();
    rig->firmware().set_reply("file", reply);
  }

  Json job() const {
    if (GetParam().upload) {
      return {{"id", job_id(2)},
              {"kind", "upload"},
              {"sha256", fakes::sha256_hex(file)},
              {"expires", "2999-01-01T00:00:00Z"},
              {"downloadUrl", cloud.origin() + LOCAL_FILE + "?f=2"},
              {"bytes", file.size()}};
    }
    return {{"id", job_id(3)},
            {"kind", "start"},
            {"sha256", fakes::sha256_hex(file)},
            {"expires", "2999-01-01T00:00:00Z"},
            {"parentId", job_id(1)},
            {"path", job_id(1) + ".gcode"},
            {"slots", Json::array({2, 3})}};
  }

  std::size_t starts() const {
    std::size_t n = 0;
    for (const auto& request : rig->firmware().requests()) n += request.type == "print" ? 1 : 0;
    return n;
  }

  bool reported(const std::string& id) {
    return cloud.wait_until([&](const std::vector<Json>& calls) {
      for (const Json& call : calls) {
        if (call.value("action", "") == "result" && call.value("jobId", "") == id) return true;
      }
      return false;
    });
  }

  std::unique_ptr<fakes::TestSubnet> subnet;
  std::unique_ptr<fakes::KobraRig> rig;
  std::unique_ptr<fakes::FakeUploadSink> sink;
  fakes::FakeCloud cloud{TOKEN};
  fakes::FakeStorage storage{cloud.http(), LOCAL_FILE};
  Home home;
  const std::string file = slice();
};

TEST_P(KobraStop, SigtermDuringAReadOnlyStepEndsTheProgramWithNothingSent) {
  const Step& c = GetParam();
  if (!c.upload) seed_upload();
  const Json the_job = job();
  const std::string id = the_job["id"];

  // The hooks run on the fakes' threads, which outlive this test's frame.
  struct Signal {
    std::atomic<bool> armed{false};  // the job was handed out
    std::atomic<int> seen{0};
    std::atomic<pid_t> victim{0};
    std::atomic<bool> sent{false};
    std::atomic<Clock::rep> at{0};
  };
  auto signal = std::make_shared<Signal>();
  // The status checks of the cycle before the job do not count.
  cloud.on_call([signal](const Json& call) {
    if (call.value("action", "") == "poll") signal->armed = true;
  });
  if (c.request != nullptr) {
    rig->firmware().on_request(c.request, [signal, c](const fakes::FirmwareRequest&) {
      if (!signal->armed || ++signal->seen != c.nth) return;
      signal->at = Clock::now().time_since_epoch().count();
      ::kill(signal->victim, SIGTERM);
      signal->sent = true;
      if (c.slow_answer) std::this_thread::sleep_for(1s);
    });
  }
  cloud.add_job(the_job);

  Program program(home, {"--headless", "--development"});
  ASSERT_GT(program.pid, 0);
  signal->victim = program.pid;

  if (c.request == nullptr) {
    ASSERT_TRUE(reported(id)) << program.out() << program.err();
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(), HEADLESS_STOPPED);
    for (const Json& result : cloud.calls("result")) {
      if (result.value("jobId", "") == id) {
        EXPECT_EQ(result["status"], "succeeded");
      }
    }
    EXPECT_EQ(c.upload ? sink->connections() : starts(), 1u);
    return;
  }

  for (int i = 0; i < 600 && !signal->sent; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(signal->sent) << "the step never came\n" << program.out() << program.err();
  // A generous bound: the program ends within a fraction of it.
  const int status = program.wait_status(30s);
  const auto after = Clock::now() - Clock::time_point(Clock::duration(signal->at.load()));
  ASSERT_NE(status, -1) << "still running 30 s after SIGTERM\n" << program.out();
  std::cout << "[ measured ] " << c.name << ": ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
            << " ms after SIGTERM" << std::endl;
  EXPECT_EQ(status, HEADLESS_STOPPED) << program.err();

  // Whatever the program published before it ended has reached the fakes by
  // now.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(starts(), 0u) << "a print/start reached the printer";
  EXPECT_EQ(sink->connections(), 0u) << "the upload service was reached";
  EXPECT_NE(program.out().find(LINE_NOT_SENT_STOPPED.view()), std::string::npos) << program.out();
  Journal journal(home.data() / JOURNAL_FILE);
  const auto row = journal.find(id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->status, JobOutcome::failed);
}

INSTANTIATE_TEST_SUITE_P(Steps, KobraStop,
                         testing::Values(Step{"UploadRunsToItsEnd", true, nullptr, 0, false},
                                         Step{"UploadStatusCheck", true, "status", 1, false},
                                         Step{"UploadInfoQuery", true, "info", 1, false},
                                         Step{"StartRunsToItsEnd", false, nullptr, 0, false},
                                         Step{"StartStatusCheck", false, "status", 1, false},
                                         Step{"StartSpoolQuery", false, "multiColorBox", 1, true},
                                         Step{"StartFileCheck", false, "file", 1, true},
                                         Step{"StartIdleTest", false, "status", 2, false}),
                         [](const testing::TestParamInfo<Step>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vx
