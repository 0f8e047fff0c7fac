// The self-check against the test fakes: a healthy connection gives every
// step ok and sends no secret anywhere new, and each broken hop gives its
// own line and a failing exit status.
#include "doctor/doctor.h"

#include "agent/journal.h"
#include "core/errors.h"
#include "core/platform.h"
#include "core/settings.h"
#include "core/text.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_mdns.h"
#include "fakes/fake_printers.h"
#include "fakes/kobra_certs.h"
#ifndef _WIN32
#include "fakes/raw_peer.h"
#endif
#ifndef _WIN32
#include "fakes/kobra_netns.h"
#include "fakes/kobra_rig.h"
#endif
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>

namespace vx {
namespace {

const std::string TOKEN(64, 't');
const std::string KEY = "printer-key-1234";
const std::string CONNECTION = "c0ffee00-0000-4000-8000-0000000000d0";

// A saved OctoPrint connection to a fake service, and its fake printer.
struct DoctorRig {
  test::TempFolder dir;
  fakes::FakeCloud cloud{TOKEN};
  std::unique_ptr<fakes::FakePrinter> printer = fakes::make_fake_printer("octoprint");
  DoctorSeams seams;

  DoctorRig() {
    dir.use_own_user_key();
    cloud.start();
    printer->set_key(KEY);
    seams.free_space = [](const std::filesystem::path&) { return std::uintmax_t{50} << 30; };
    seams.timeout = std::chrono::seconds(3);
    cloud.set_clock_offset(std::chrono::seconds(-20));
    save(cloud.origin(), "octoprint", printer->origin());
  }
  void save(const std::string& origin, const std::string& kind, const std::string& url) {
    save(origin, kind, url, dir.path());
  }
  void save(const std::string& origin, const std::string& kind, const std::string& url,
            const std::filesystem::path& folder) {
    Json r = Json::object();
    r["origin"] = origin;
    r["version"] = 1;
    r["kind"] = kind;
    r["id"] = CONNECTION;
    r["url"] = url;
    r["apiKey"] = KEY;
    r["username"] = "";
    r["token"] = TOKEN;
    r["development"] = true;
    save_config(r, folder);
  }
  const DoctorStep* find(const DoctorReport& report, const std::string& id) {
    for (const DoctorStep& s : report.steps) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }
  // No request to the service since the `from`-th carried the token, no
  // agent call was made, and the key went to the printer alone.
  void expect_no_secret_sent_anywhere_new(std::size_t from = 0) {
    std::vector<fakes::Recorded> requests = cloud.http().requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const fakes::Recorded& r = requests[i];
      EXPECT_FALSE(r.has_header("Authorization")) << r.target;
      EXPECT_EQ(r.target.find(TOKEN), std::string::npos);
      EXPECT_EQ(r.body.find(KEY), std::string::npos);
      EXPECT_NE(r.path, fakes::FakeCloud::PATH) << "the doctor made an agent call";
    }
  }
};

// Each step is one of DOCTOR_CHECKS, under its title, in the table's order.
void expect_in_check_order(const DoctorReport& report) {
  auto next = std::begin(DOCTOR_CHECKS);
  for (const DoctorStep& s : report.steps) {
    auto row = std::find_if(next, std::end(DOCTOR_CHECKS),
                            [&s](const DoctorCheckName& r) { return s.id == r.id; });
    ASSERT_NE(row, std::end(DOCTOR_CHECKS)) << s.id << " is unknown or out of order";
    // The kind step's title names the kind it expects.
    if (row->check != DoctorCheck::printer_kind) {
      EXPECT_EQ(s.title, row->title) << s.id;
    }
    next = row + 1;
  }
}

TEST(Doctor, AHealthyConnectionIsOkAtEveryStepAndSendsNoSecretAnywhereNew) {
  DoctorRig d;
  auto& [dir, cloud, printer, seams] = d;
  std::ostringstream out;
  EXPECT_EQ(run_doctor(dir.path(), true, false, out, seams), 0) << out.str();
  const std::string text = out.str();
  for (const char* title :
       {"Data folder", "Free space", "Job history", "Saved connection", "Vorlantix address",
        "Vorlantix connection", "Vorlantix TLS", "Vorlantix answer", "Clock", "Printer reachable",
        "Printer answers as OctoPrint", "Printer login", "Printer ready"}) {
    EXPECT_NE(text.find(std::string("[ok]      ") + title + ": "), std::string::npos) << title;
  }
  EXPECT_EQ(text.find("→"), std::string::npos);
  d.expect_no_secret_sent_anywhere_new();
  // Only read-only requests reached the printer.
  for (const fakes::Recorded& r : printer->requests()) EXPECT_EQ(r.method, "GET") << r.target;
  EXPECT_TRUE(printer->started().empty());

  std::ostringstream json;
  EXPECT_EQ(run_doctor(dir.path(), true, true, json, seams), 0);
  Json parsed = Json::parse(json.str());
  EXPECT_EQ(parsed["healthy"], true);
  ASSERT_EQ(parsed["steps"].size(), 13u);
  EXPECT_EQ(parsed["steps"][0]["step"], "data-folder");
  EXPECT_EQ(parsed["steps"][0]["verdict"], "ok");
  EXPECT_TRUE(parsed["steps"][0]["todo"].is_null());
  expect_in_check_order(diagnose(dir.path(), true, seams));
}

// What a sentence names (a folder, an address) is shown as it is, even when
// it holds what looks like a placeholder of the sentence, wherever it stands
// in the sentence.
TEST(Doctor, TheNamesInASentenceAreShownAsTheyAre) {
  DoctorRig d;
  const std::filesystem::path folder = d.dir.path() / "jobs %1 and %2";
  std::filesystem::create_directory(folder);
  const std::string url = d.printer->origin() + "/%2%1";
  d.save(d.cloud.origin(), "octoprint", url, folder);
  AgentHealth health;
  health.service = AgentHealth::Service::answered;
  health.printer = StatusCheck{StatusOutcome::not_this_kind, {}, {}, 404};
  d.seams.running = health;
  const DoctorReport report = diagnose(folder, true, d.seams);
  EXPECT_EQ(d.find(report, "data-folder")->detail, folder.string() + " is writable.");
  EXPECT_EQ(d.find(report, "saved-connection")->detail, "OctoPrint at " + url + ".");
  EXPECT_EQ(d.find(report, "printer-reachable")->detail, url + " answers.");
  const DoctorStep* kind = d.find(report, "printer-kind");
  EXPECT_EQ(kind->title, "Printer answers as OctoPrint");
  EXPECT_EQ(kind->detail, "Something answers at " + url + ", but not OctoPrint.");
  expect_in_check_order(report);
}

// Each broken hop shows at its own step, with what to do, and the report
// fails.
TEST(Doctor, EachBrokenHopIsNamedWithWhatToDo) {
  struct Case {
    const char* name;
    std::function<void(DoctorRig&)> breaks;
    const char* step;
    Verdict verdict;
    const char* todo;  // a part of the thing to do
  };
  const Case cases[] = {
      {"service down", [](DoctorRig& d) { d.cloud.http().stop(); }, "service-connection",
       Verdict::failed, "internet connection"},
      {"clock ten minutes off",
       [](DoctorRig& d) { d.cloud.set_clock_offset(std::chrono::seconds(-600)); }, "clock",
       Verdict::warning, "Set the time automatically"},
      {"printer down", [](DoctorRig& d) { d.printer->http().stop(); }, "printer-reachable",
       Verdict::failed, "Switch the printer on"},
      {"wrong key", [](DoctorRig& d) { d.printer->set_key("another-key"); }, "printer-login",
       Verdict::failed, "Settings → API"},
      {"full disk",
       [](DoctorRig& d) {
         Journal journal(d.dir.path() / JOURNAL_FILE);
         journal.record({.id = "00000000-0000-4000-8000-000000000001",
                         .connection = CONNECTION,
                         .kind = "upload",
                         .hash = std::string(64, 'a'),
                         .recorded_ms = 1,
                         .bytes = 200 * 1000 * 1000});
         d.seams.free_space = [](const std::filesystem::path&) {
           return std::uintmax_t{20} * 1000 * 1000;
         };
       },
       "free-space", Verdict::failed, "Free at least"},
      {"removed by the service",
       [](DoctorRig& d) {
         // As the running connector leaves it after the service's 401.
         d.cloud.fail("poll", 401);
         Agent agent(
             connection_record(*load_config(d.dir.path())), [](const StatusLine&) {}, d.dir.path());
         agent.run(StopFlag{});
       },
       "saved-connection", Verdict::failed, "Pair again"},
      {"nothing saved", [](DoctorRig& d) { std::filesystem::remove(d.dir.path() / SETTINGS_FILE); },
       "saved-connection", Verdict::failed, "Pair first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorRig d;
    c.breaks(d);
    const std::size_t before = d.cloud.http().request_count();
    std::ostringstream out;
    EXPECT_EQ(run_doctor(d.dir.path(), true, false, out, d.seams), 1);
    const DoctorReport report = diagnose(d.dir.path(), true, d.seams);
    const DoctorStep* broken = d.find(report, c.step);
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->verdict, c.verdict) << broken->detail;
    EXPECT_NE(broken->todo.find(c.todo), std::string::npos) << broken->todo;
    expect_in_check_order(report);
    // The steps before the broken one still passed.
    for (const DoctorStep& s : report.steps) {
      if (&s == broken) break;
      EXPECT_EQ(s.verdict, Verdict::ok) << s.id << ": " << s.detail;
    }
    std::string line = "[" + std::string(verdict_word(c.verdict)) + "]";
    line.resize(9, ' ');
    line += " " + broken->title + ": ";
    EXPECT_NE(out.str().find(line), std::string::npos) << out.str();
    // The thing to do is said once, after the arrow, not in what was found.
    const std::string text = out.str();
    EXPECT_EQ(text.find(c.todo), text.rfind(c.todo)) << text;
    d.expect_no_secret_sent_anywhere_new(before);
  }
}

// Each way a printer's status can fail is named as what it is: a service
// that fails every request is not taken for the printer's, a connection
// broken off is no time-out, and a Moonraker whose Klipper is away, starting
// or stopped says so at the printer's readiness; the steps after the one
// named are not claimed.
TEST(Doctor, EachPrinterFaultIsNamedAsWhatItIs) {
  using Keep = std::shared_ptr<void>;
  auto moonraker = [](const char* klippy_state, int away_status = 503) {
    return [=](DoctorRig& d) -> Keep {
      auto printer = std::make_shared<fakes::FakeMoonraker>();
      printer->set_klippy_state(klippy_state, away_status);
      d.save(d.cloud.origin(), "moonraker", printer->origin());
      return printer;
    };
  };
  struct Case {
    const char* name;
    std::function<Keep(DoctorRig&)> set_up;
    const char* step;
    Verdict verdict;
    const char* detail;  // a part of what was found
  };
  const Case cases[] = {
      {"OctoPrint failing every request with HTTP 500",
       [](DoctorRig& d) -> Keep {
         for (const char* path : {"/api/version", "/api/printer"}) {
           d.printer->override_reply(path, 500, R"({"error": "Internal Server Error"})");
         }
         return nullptr;
       },
       "printer-kind", Verdict::failed, "HTTP 500"},
#ifndef _WIN32
      {"a service that resets every connection",
       [](DoctorRig& d) -> Keep {
         auto peer = std::make_shared<fakes::ResettingPeer>();
         d.save(d.cloud.origin(), "octoprint", peer->origin());
         return peer;
       },
       "printer-kind", Verdict::failed, "broke the connection off"},
#endif
      {"Moonraker started while Klipper is down", moonraker("disconnected", 404), "printer-ready",
       Verdict::failed, "Klipper is not connected"},
      {"Klipper gone away from Moonraker", moonraker("disconnected", 503), "printer-ready",
       Verdict::failed, "Klipper is not connected"},
      {"Klipper in emergency stop", moonraker("shutdown"), "printer-ready", Verdict::failed,
       "Klipper is shut down"},
      {"Klipper stopped on its configuration", moonraker("error"), "printer-ready", Verdict::failed,
       "Klipper reports an error"},
      {"Klipper starting", moonraker("startup"), "printer-ready", Verdict::warning,
       "Klipper is starting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorRig d;
    Keep kept = c.set_up(d);
    std::ostringstream out;
    EXPECT_EQ(run_doctor(d.dir.path(), true, false, out, d.seams), 1) << out.str();
    const DoctorReport report = diagnose(d.dir.path(), true, d.seams);
    const DoctorStep* named = d.find(report, c.step);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->verdict, c.verdict);
    EXPECT_NE(named->detail.find(c.detail), std::string::npos) << named->detail;
    EXPECT_FALSE(named->todo.empty());
    expect_in_check_order(report);
    bool after = false;
    for (const DoctorStep& s : report.steps) {
      if (after) {
        EXPECT_EQ(s.verdict, Verdict::skipped) << s.id << ": " << s.detail;
      } else if (&s != named) {
        EXPECT_EQ(s.verdict, Verdict::ok) << s.id << ": " << s.detail;
      }
      after = after || &s == named;
    }
  }
}

// A service that answers without a Date leaves the clock uncompared, which
// is nothing for the user to do: no step fails, and the doctor passes.
// The free-space step names sizes in the unit that fits them: a small job
// is not "0.0 MB".
TEST(Doctor, SizesAreNamedInTheUnitThatFits) {
  struct Case {
    std::int64_t job;
    std::uintmax_t free;
    const char* detail;
  };
  const Case cases[] = {
      {138, 1500, "1 KB free; the largest recent job was 138 bytes."},
      {25'000, 2'500'000, "2.5 MB free; the largest recent job was 25 KB."},
      {200'000'000, 3'000'000'000, "3.0 GB free; the largest recent job was 200.0 MB."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    DoctorRig d;
    {
      Journal journal(d.dir.path() / JOURNAL_FILE);
      journal.record({.id = "00000000-0000-4000-8000-000000000001",
                      .connection = CONNECTION,
                      .kind = "upload",
                      .hash = std::string(64, 'a'),
                      .recorded_ms = 1,
                      .bytes = c.job});
    }
    d.seams.free_space = [free = c.free](const std::filesystem::path&) { return free; };
    const DoctorReport report = diagnose(d.dir.path(), true, d.seams);
    const DoctorStep* step = d.find(report, "free-space");
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->detail, c.detail);
  }
}

TEST(Doctor, AServiceAnswerWithoutADateFailsNoStep) {
  DoctorRig d;
  d.cloud.set_clock_offset(std::nullopt);
  std::ostringstream out;
  EXPECT_EQ(run_doctor(d.dir.path(), true, false, out, d.seams), 0) << out.str();
  const DoctorReport report = diagnose(d.dir.path(), true, d.seams);
  const DoctorStep* clock = d.find(report, "clock");
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(clock->verdict, Verdict::ok);
  EXPECT_NE(clock->detail.find("carried no time"), std::string::npos) << clock->detail;
}

// A service whose certificate this computer does not trust fails at its TLS
// step, before anything of HTTP is sent to it.
TEST(DoctorService, AnUntrustedCertificateFailsTheTlsStep) {
  test::TempFolder dir;
  const fakes::TestAuthority self_signed("127.0.0.1");
  const auto cert = platform::path_text(dir.path() / "cert.pem"),
             key = platform::path_text(dir.path() / "key.pem");
  fakes::write_text(dir.path() / "cert.pem", self_signed.own().cert_pem);
  fakes::write_text(dir.path() / "key.pem", self_signed.own().key_pem);
  fakes::HttpServer server(cert, key);
  server.start();
  DoctorSeams seams;
  seams.timeout = std::chrono::seconds(3);
  std::vector<DoctorStep> steps = check_service(server.origin(), seams);
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps[0].verdict, Verdict::ok);
  EXPECT_EQ(steps[1].verdict, Verdict::ok);
  EXPECT_EQ(steps[2].id, "service-tls");
  EXPECT_EQ(steps[2].verdict, Verdict::failed);
  EXPECT_EQ(server.request_count(), 0u);
}

// While a connector runs, the service steps come from its last results: the
// doctor itself sends the service nothing.
TEST(Doctor, WhileAConnectorRunsTheServiceIsReadFromItsLastResults) {
  DoctorRig d;
  auto& [dir, cloud, printer, seams] = d;
  AgentHealth health;
  health.service = AgentHealth::Service::answered;
  health.skew = std::chrono::minutes(10);
  health.printer = StatusCheck{StatusOutcome::busy, {PrinterState::busy, "OctoPrint"}, {}, {}};
  seams.running = health;
  const std::size_t before = cloud.http().request_count();
  const std::size_t printer_before = printer->request_count();
  DoctorReport report = diagnose(dir.path(), true, seams);
  EXPECT_EQ(cloud.http().request_count(), before);
  EXPECT_EQ(printer->request_count(), printer_before) << "the printer's status is the agent's too";
  auto find = [&d](const DoctorReport& r, const std::string& id) { return d.find(r, id); };
  EXPECT_EQ(find(report, "service-answer")->verdict, Verdict::ok);
  EXPECT_EQ(find(report, "clock")->verdict, Verdict::warning);
  EXPECT_NE(find(report, "clock")->detail.find("10 minutes ahead"), std::string::npos);
  EXPECT_EQ(find(report, "printer-ready")->verdict, Verdict::ok);

  health.service = AgentHealth::Service::removed;
  seams.running = health;
  EXPECT_EQ(find(diagnose(dir.path(), true, seams), "saved-connection")->verdict, Verdict::failed);
}

#ifndef _WIN32
// A Kobra X that shows another certificate than the pinned one fails at the
// pin, found by a TLS handshake alone.
TEST(DoctorKobra, APinThatChangedIsNamed) {
  if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
  fakes::TestSubnet subnet;
  test::TempFolder dir;
  dir.use_own_user_key();
  fakes::KobraRig rig(subnet.address(20));
  fakes::FakeCloud cloud{TOKEN};
  cloud.start();
  Json credentials = rig.credentials();
  const fakes::TestAuthority other("10.77.0.99");
  credentials["serverCertificate"] = other.own().cert_pem;
  Json store = Json::object();
  store["url"] = rig.url();
  store["credentials"] = credentials;
  save_config(store, dir.path() / "kobra-readonly");
  Json r = Json::object();
  r["origin"] = cloud.origin();
  r["version"] = 1;
  r["kind"] = "anycubic-lan";
  r["id"] = CONNECTION;
  r["url"] = rig.host();
  r["apiKey"] = "";
  r["username"] = "";
  r["token"] = TOKEN;
  r["development"] = true;
  save_config(r, dir.path());
  DoctorSeams seams;
  seams.timeout = std::chrono::seconds(3);
  std::ostringstream out;
  EXPECT_EQ(run_doctor(dir.path(), true, false, out, seams), 1);
  EXPECT_NE(out.str().find("[failed]  Kobra X certificate pin: "), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Printer certificate changed."), std::string::npos);
}
#endif

#ifndef _WIN32
// A saved address that does not answer while the paired printer answers
// elsewhere: the doctor says where, and a printer of the kind that cannot
// prove it is the paired one is named as only that.
TEST(DoctorMoves, ThePrinterElsewhereIsNamedAndOnlyAProvenOneAsTheSame) {
  if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
  const fakes::TestSubnet subnet;
  const std::string tag = "-d" + std::to_string(subnet.third());
  const std::string paired_uuid = "5c1d2e3f-doctor-paired";
  struct Case {
    const char* name;
    std::string uuid;  // what the printer elsewhere describes itself with
    std::string detail;
    std::string todo;
  };
  const std::string saved = "http://" + subnet.address(80) + ":5000";
  const std::string there = subnet.address(81);
  const Case cases[] = {
      {"the same printer", paired_uuid, fill(DOCTOR_PRINTER_MOVED, {saved, there}),
       DOCTOR_PRINTER_MOVED_TODO.str()},
      {"another printer", "9e8d7c6b-doctor-other",
       fill(DOCTOR_PRINTER_MOVE_CANDIDATE, {saved, there}),
       fill(DOCTOR_PRINTER_MOVE_CANDIDATE_TODO, {there})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorRig d;
    fakes::FakeOctoPrint elsewhere(there);
    elsewhere.set_key(KEY);
    elsewhere.set_uuid(c.uuid);
    fakes::FakeMdns announcement({{mdns::OCTOPRINT_SERVICE,
                                   "OctoPrint instance on octopi" + tag,
                                   "octopi" + tag + ".local",
                                   elsewhere.http().port(),
                                   fakes::octoprint_txt(c.uuid),
                                   {there}}});
    Json record = *load_config(d.dir.path());
    record["url"] = saved;
    record["printerIdentity"] = paired_uuid;
    save_config(record, d.dir.path());

    const DoctorReport report = diagnose(d.dir.path(), true, d.seams);
    const DoctorStep* step = d.find(report, "printer-reachable");
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->verdict, Verdict::failed);
    EXPECT_EQ(step->detail, c.detail);
    EXPECT_EQ(step->todo, c.todo);
    // Neither printer was sent the key by the doctor.
    for (const fakes::Recorded& r : elsewhere.requests()) EXPECT_FALSE(r.has_header("X-Api-Key"));
  }
}
#endif

}  // namespace
}  // namespace vx
