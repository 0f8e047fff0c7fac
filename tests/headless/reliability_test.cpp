// The program where real homes differ from a plain set-up: two connectors
// on one data folder, peers that trickle, signals that stop it or would end
// it, jobs left mid-way, and a re-pairing the service refuses. Each runs the
// real program against loopback peers (development mode).
#include "agent/agent.h"
#include "agent/agent_texts.h"
#include "agent/folder_claim.h"
#include "core/pairing.h"
#include "core/settings.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_storage.h"
#include "fakes/http_server.h"
#include "headless/commands.h"
#include "headless/headless.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace vx {
namespace {

using test::Home;
using test::Launch;
using test::Program;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string TOKEN(64, 'e');
const std::string CONNECTION = "0123abcd-4567-89ef-0123-456789abcdef";
const std::string LOCAL_FILE = "/api/printer-connections/local-file";
const std::string BODY = "G28\nG1 X10 Y10\n";
const char* const HEADLESS[] = {"--headless", "--development"};

Json saved_record(const std::string& service, const std::string& printer,
                  const std::string& token = TOKEN) {
  return test::saved_record(service, printer, token);
}

std::string job_id(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

Json upload_job(const fakes::FakeCloud& cloud, const std::string& id,
                const std::string& body = BODY) {
  return {{"id", id},
          {"kind", "upload"},
          {"sha256", fakes::sha256_hex(body)},
          {"expires", "2999-01-01T00:00:00Z"},
          {"downloadUrl", cloud.origin() + LOCAL_FILE + "?f=" + id},
          {"bytes", body.size()}};
}

std::string pairing_code(const fakes::FakeCloud& cloud) {
  Json r = {{"origin", cloud.origin()},
            {"version", 1},
            {"kind", "octoprint"},
            {"secret", std::string(64, 'a')},
            {"id", "99999999-4567-89ef-0123-456789abcdef"}};
  return "VX1." + base64url_encode(json_text(r));
}

std::vector<std::string> headless() {
  return {std::begin(HEADLESS), std::end(HEADLESS)};
}

// The results the service received for `id`.
std::vector<Json> results(const fakes::FakeCloud& cloud, const std::string& id) {
  std::vector<Json> out;
  for (const Json& call : cloud.calls("result")) {
    if (call.value("jobId", "") == id) out.push_back(call);
  }
  return out;
}

bool wait_for_result(const fakes::FakeCloud& cloud, const std::string& id,
                     std::chrono::milliseconds limit = 30s) {
  return cloud.wait_until(
      [&](const std::vector<Json>& calls) {
        for (const Json& call : calls) {
          if (call.value("action", "") == "result" && call.value("jobId", "") == id) return true;
        }
        return false;
      },
      limit);
}

// Answers every request with a 200 whose JSON body comes one byte every 10 s.
void trickle_every_reply(fakes::HttpServer& server) {
  auto handler = [&server](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/json",
                             [&server](size_t offset, size_t, httplib::DataSink& sink) {
                               if (!sink.write(offset == 0 ? "{" : " ", 1)) return false;
                               server.wait_released(10s);
                               return true;
                             });
  };
  server.server().Get(".*", handler);
  server.server().Post(".*", handler);
}

Launch tagged(std::string tag, std::vector<std::string> env = {}) {
  Launch launch;
  launch.tag = std::move(tag);
  launch.env = std::move(env);
  return launch;
}

Launch closed_output() {
  Launch launch;
  launch.closed_output = true;
  return launch;
}

Launch under(std::vector<std::string> wrapper) {
  Launch launch;
  launch.wrapper = std::move(wrapper);
  return launch;
}

std::string file_text(const fs::path& file) {
  return Program::read(file);
}

// A second connector on a data folder that one already serves refuses at
// once, with its own status, and touches nothing: not the settings, not the
// transfer folder of the first one's job, not the service.
TEST(OneConnectorPerFolder, ASecondStartIsRefusedAndTouchesNothing) {
  fakes::FakeCloud cloud(TOKEN);
  cloud.start();
  fakes::FakeOctoPrint printer;
  printer.set_key("k");
  struct Case {
    const char* name;
    std::vector<std::string> first;
    std::vector<std::string> first_env;
    std::vector<std::string> second;
    std::optional<std::string> input;
  } cases[] = {
      {"headless, then headless", headless(), {}, headless(), std::nullopt},
      {"window, then headless",
       {"--development"},
       {"QT_QPA_PLATFORM=offscreen"},
       headless(),
       std::nullopt},
      {"headless, then --pair",
       headless(),
       {},
       {"--development", "--pair", "--address", printer.origin(), "--secret-file", "-"},
       pairing_code(cloud) + "\nk\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.save(saved_record(cloud.origin(), printer.origin()));
    const std::size_t polls = cloud.calls("poll").size();
    Program first(home, c.first, std::nullopt, tagged("1", c.first_env));
    ASSERT_TRUE(cloud.wait_for("poll", polls + 1)) << first.err();

    // What a job of the first one could have in progress.
    const fs::path part = home.data() / "transfers" / "in-progress" / "job.gcode";
    fs::create_directories(part.parent_path());
    std::ofstream(part) << "half a file";
    const std::string settings = file_text(home.data() / SETTINGS_FILE);

    Program second(home, c.second, c.input, tagged("2"));
    EXPECT_EQ(second.wait(), EXIT_ALREADY_RUNNING);
    EXPECT_EQ(second.err(), std::string(ALREADY_RUNNING) + "\n");
    EXPECT_TRUE(fs::exists(part));
    EXPECT_EQ(file_text(home.data() / SETTINGS_FILE), settings);
    EXPECT_FALSE(fs::exists(home.data() / PENDING_PAIRING.name));
    EXPECT_TRUE(cloud.calls("pair").empty());

    ::kill(first.pid, SIGTERM);
    EXPECT_NE(first.wait_status(), -1);  // the window ends by the signal itself
  }
}

// Several printers on one computer: connectors of one user on two data
// folders (given relative to their working directory) run at once, each
// with its own service and printer; each folder's journal holds its own job
// only, and the user's own data folder is never made. The window is one per
// data folder in the same way.
TEST(SeveralPrinters, ConnectorsOnTwoDataFoldersServeSideBySide) {
  struct Case {
    const char* name;
    std::vector<std::string> mode;
    std::vector<std::string> env;
  } cases[] = {
      {"two headless connectors", {"--headless"}, {}},
      {"two windows", {}, {"QT_QPA_PLATFORM=offscreen"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Printer {
      Printer(std::string folder, std::string job)
          : folder(std::move(folder)), job(std::move(job)) {}
      std::string folder;
      std::string job;
      fakes::FakeCloud cloud{TOKEN};
      fakes::FakeStorage storage{cloud.http(), LOCAL_FILE};
      fakes::FakeOctoPrint printer;
    } printers[] = {{"printers/mk4", "aaaaaaaa-0000-4000-8000-000000000001"},
                    {"printers/voron", "bbbbbbbb-0000-4000-8000-000000000002"}};
    Home home;
    auto in_home = [&](const std::string& tag) {
      Launch launch = tagged(tag, c.env);
      launch.directory = home.folder.path();
      return launch;
    };
    std::vector<std::unique_ptr<Program>> running;
    for (Printer& p : printers) {
      p.storage.set_content(BODY);
      p.cloud.start();
      p.printer.set_key("k");
      p.cloud.add_job(upload_job(p.cloud, p.job));
      home.save(saved_record(p.cloud.origin(), p.printer.origin()), home.folder.path() / p.folder);
      std::vector<std::string> arguments = c.mode;
      arguments.insert(arguments.end(), {"--development", "--data-folder", p.folder});
      running.push_back(std::make_unique<Program>(home, arguments, std::nullopt,
                                                  in_home(std::to_string(running.size()))));
    }
    for (std::size_t i = 0; i < running.size(); ++i) {
      ASSERT_TRUE(wait_for_result(printers[i].cloud, printers[i].job)) << running[i]->err();
      EXPECT_EQ(results(printers[i].cloud, printers[i].job).at(0)["status"], "succeeded");
      EXPECT_EQ(printers[i].printer.uploaded_files().size(), 1u);
    }
    for (auto& program : running) {
      EXPECT_EQ(program->wait_status(200ms), -1) << "still serving: " << program->err();
      ::kill(program->pid, SIGTERM);
      EXPECT_NE(program->wait_status(), -1);
    }

    for (const Printer& p : printers) {
      Program jobs(home, {"--jobs", "--data-folder", p.folder}, std::nullopt, in_home("jobs"));
      EXPECT_EQ(jobs.wait(), 0) << jobs.err();
      const std::string out = jobs.out();
      ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
      Json line = Json::parse(out);
      EXPECT_EQ(line["id"], p.job.substr(0, 8));
      EXPECT_EQ(line["outcome"], "succeeded");
    }
    EXPECT_FALSE(fs::exists(home.folder.path() / "data"));
  }
}

// Where a trickling peer waits for its next byte, and when to stop there.
enum class Trickling { printer, service, storage };

struct TrickleRig {
  explicit TrickleRig(Trickling where) : where(where) {
    if (where != Trickling::storage) {
      trickle_every_reply(slow);
      slow.start();
    } else {
      storage.set_content(BODY);
      storage.trickle(10s);
    }
    cloud.start();
    if (where == Trickling::storage) cloud.add_job(upload_job(cloud, job_id(1)));
    home.save(saved_record(where == Trickling::service ? slow.origin() : cloud.origin(),
                           where == Trickling::printer ? slow.origin() : printer.origin()));
  }
  // Waits until the trickle has begun.
  bool trickling() {
    return where == Trickling::storage ? storage.wait_stalled()
                                       : slow.wait_for_requests(1, std::chrono::seconds(30));
  }

  Trickling where;
  fakes::HttpServer slow;
  fakes::FakeCloud cloud{TOKEN};
  fakes::FakeStorage storage{cloud.http(), LOCAL_FILE};
  fakes::FakeOctoPrint printer;
  Home home;
};

// A status check, a poll and a download against a peer that sends one byte
// every 10 s each end within their bounds: 15 s for the whole status check
// or poll, the rate floor (1 KiB/s over 30 s) for the download.
TEST(BoundedExchanges, AStatusCheckAgainstATricklingPrinterEndsWithinItsLimit) {
  TrickleRig rig(Trickling::printer);
  Program program(rig.home, headless());
  ASSERT_TRUE(rig.trickling());
  auto begin = Clock::now();
  ASSERT_TRUE(rig.cloud.wait_for("poll", 1, 40s));
  EXPECT_LT(Clock::now() - begin, 20s);
  EXPECT_EQ(rig.cloud.calls("poll").at(0)["status"], "error");
}

TEST(BoundedExchanges, APollAgainstATricklingServiceEndsWithinItsLimit) {
  TrickleRig rig(Trickling::service);
  Program program(rig.home, headless());
  ASSERT_TRUE(rig.trickling());
  auto begin = Clock::now();
  while (program.out().find(LINE_INTERRUPTED.view()) == std::string::npos &&
         Clock::now() - begin < 40s) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(Clock::now() - begin, 20s) << program.out();
}

TEST(BoundedExchanges, ATricklingDownloadFailsWithNothingSent) {
  TrickleRig rig(Trickling::storage);
  rig.printer.set_key("k");
  Program program(rig.home, headless());
  ASSERT_TRUE(rig.trickling()) << program.out() << program.err();
  auto begin = Clock::now();
  ASSERT_TRUE(wait_for_result(rig.cloud, job_id(1), 70s));
  EXPECT_LT(Clock::now() - begin, 50s);
  EXPECT_EQ(results(rig.cloud, job_id(1)).at(0)["status"], "failed");
  EXPECT_TRUE(rig.printer.uploaded_files().empty());
  EXPECT_NE(program.out().find(LINE_NOT_SENT.view()), std::string::npos) << program.out();
}

// SIGTERM while the program waits on such a peer ends it within 2 s.
TEST(StopMeansStop, SigtermDuringATrickleEndsTheProgramWithinTwoSeconds) {
  for (Trickling where : {Trickling::printer, Trickling::service, Trickling::storage}) {
    SCOPED_TRACE(static_cast<int>(where));
    TrickleRig rig(where);
    rig.printer.set_key("k");
    Program program(rig.home, headless());
    ASSERT_TRUE(rig.trickling());
    std::this_thread::sleep_for(1500ms);
    auto begin = Clock::now();
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(5s), HEADLESS_STOPPED);
    EXPECT_LT(Clock::now() - begin, 2s);
    rig.storage.release();
  }
}

// A job left mid-way is "failed" when nothing had begun to go to the
// printer; when something had, the printer is asked at the next start, and
// it is "unknown" only when the printer cannot tell. The service hears it
// at the next start without handing the job out again, and the recent jobs
// say the same.
TEST(JournalSaysWhatItKnows, AJobLeftMidWayIsReportedForWhatReachedThePrinter) {
  enum class End { killed, stopped, finished };
  struct Case {
    const char* name;
    std::string id;
    bool trickle;     // the download trickles, so that the run ends during it
    bool at_printer;  // the run ends as the upload reaches the printer
    End end;
    const char* status;
    bool printer_mute = false;  // at the next start the printer cannot say what it holds
  } cases[] = {
      {"killed during the download", job_id(11), true, false, End::killed, "failed"},
      {"stopped during the download", job_id(12), true, false, End::stopped, "failed"},
      {"an id that cannot name a file", "../../" + job_id(13), false, false, End::finished,
       "failed"},
      {"killed during the printer request, the printer cannot tell", job_id(15), false, true,
       End::killed, "unknown", true},
      // Asked at the next start, the printer says it: "succeeded" when the
      // whole file reached it before the kill, "failed" when the kill cut
      // the body short (the kill races the body).
      {"killed during the printer request", job_id(14), false, true, End::killed, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeCloud cloud(TOKEN);
    fakes::FakeStorage storage(cloud.http(), LOCAL_FILE);
    storage.set_content(BODY);
    if (c.trickle) storage.trickle(10s);
    cloud.start();
    fakes::FakeOctoPrint printer;
    printer.set_key("k");
    std::atomic<pid_t> victim{0};
    printer.http().on_arrival([&](const fakes::Recorded& r) {
      if (c.at_printer && r.method == "POST" && r.path == "/api/files/local") {
        pid_t pid = victim.exchange(0);
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    });
    cloud.add_job(upload_job(cloud, c.id));
    Home home;
    home.save(saved_record(cloud.origin(), printer.origin()));

    {
      Program first(home, headless(), std::nullopt, tagged("1"));
      victim = first.pid;
      if (c.trickle) {
        ASSERT_TRUE(storage.wait_stalled());
        ::kill(first.pid, c.end == End::killed ? SIGKILL : SIGTERM);
      } else if (c.end == End::finished) {
        ASSERT_TRUE(wait_for_result(cloud, c.id));
        ::kill(first.pid, SIGTERM);
      }
      first.wait_status(10s);
      storage.release();
    }
    if (c.end != End::finished) {
      EXPECT_TRUE(results(cloud, c.id).empty());
    }

    if (c.printer_mute) printer.override_reply("/api/files/local/" + c.id + ".gcode", 503);
    const std::size_t polls = cloud.calls("poll").size();
    Program second(home, headless(), std::nullopt, tagged("2"));
    ASSERT_TRUE(wait_for_result(cloud, c.id));
    ASSERT_TRUE(cloud.wait_for("poll", polls + 1));  // running, so that SIGTERM is its stop
    ::kill(second.pid, SIGTERM);
    EXPECT_EQ(second.wait(), 0);
    const std::string status =
        c.status ? c.status : (printer.uploaded_files().empty() ? "failed" : "succeeded");
    EXPECT_EQ(results(cloud, c.id).at(0)["status"], status);
    // What the second run learnt of a job the first left open is printed,
    // as any job's line is.
    if (c.at_printer) {
      const std::string said = c.printer_mute          ? std::string(LINE_MAYBE_SENT)
                               : status == "succeeded" ? std::string(LINE_SETTLED_UPLOADED)
                                                       : std::string(LINE_SETTLED_NOT_UPLOADED);
      EXPECT_NE(second.out().find(said), std::string::npos) << second.out();
    }
    EXPECT_EQ(storage.request_count(), c.id.find('/') == std::string::npos ? 1u : 0u);
    if (status == "failed") {
      EXPECT_TRUE(printer.uploaded_files().empty());
    }

    Program jobs(home, {"--development", "--jobs"}, std::nullopt, tagged("3"));
    EXPECT_EQ(jobs.wait(), 0);
    Json line = Json::parse(jobs.out().substr(0, jobs.out().find('\n')));
    EXPECT_EQ(line["outcome"], status) << jobs.out();
    EXPECT_EQ(line.contains("note"), status == "unknown");
  }
}

// Signals that would end a program by default do not end this one: a closed
// standard output loses the status lines only, and a file-size limit makes
// the transfer a storage failure with nothing sent.
TEST(StraySignals, AClosedOutputOrAFileSizeLimitDoesNotEndTheProgram) {
  const std::string big(512 * 1024, 'G');
  struct Case {
    const char* name;
    Launch launch;
    std::string body;
    const char* status;
  } cases[] = {
      {"standard output closed", closed_output(), BODY, "succeeded"},
      {"a file-size limit below the file", under({"prlimit", "--fsize=131072"}), big, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeCloud cloud(TOKEN);
    fakes::FakeStorage storage(cloud.http(), LOCAL_FILE);
    storage.set_content(c.body);
    cloud.start();
    fakes::FakeOctoPrint printer;
    printer.set_key("k");
    cloud.add_job(upload_job(cloud, job_id(21), c.body));
    Home home;
    home.save(saved_record(cloud.origin(), printer.origin()));

    Program program(home, headless(), std::nullopt, c.launch);
    ASSERT_TRUE(wait_for_result(cloud, job_id(21)));
    EXPECT_EQ(results(cloud, job_id(21)).at(0)["status"], c.status);
    if (std::string(c.status) == "failed") {
      EXPECT_TRUE(printer.uploaded_files().empty());
      EXPECT_NE(program.out().find(LINE_STORAGE.view()), std::string::npos) << program.out();
    }
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait_status(), HEADLESS_STOPPED);
  }
}

// Pairing again over a working connection: a code the service refuses
// leaves the connection saved and working; one it could not confirm yet
// waits beside it and is finished by the next start.
TEST(RePairing, ARefusedCodeLeavesTheWorkingConnection) {
  fakes::FakeCloud cloud("");
  cloud.start();
  fakes::FakeOctoPrint printer;
  printer.set_key("k");
  struct Case {
    const char* name;
    int service_answers;
    bool pending_kept;
  } cases[] = {{"refused", 401, false}, {"not confirmed yet", 503, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.save(saved_record(cloud.origin(), printer.origin()));
    const std::string working = file_text(home.data() / SETTINGS_FILE);
    cloud.fail("pair", c.service_answers);

    Program pair(home,
                 {"--development", "--pair", "--address", printer.origin(), "--secret-file", "-"},
                 pairing_code(cloud) + "\nk\n", tagged("1"));
    EXPECT_EQ(pair.wait(), 1);
    EXPECT_EQ(file_text(home.data() / SETTINGS_FILE), working);
    EXPECT_EQ(fs::exists(home.data() / PENDING_PAIRING.name), c.pending_kept);

    const std::size_t polls = cloud.calls("poll").size();
    Program run(home, headless(), std::nullopt, tagged("2"));
    ASSERT_TRUE(cloud.wait_for("poll", polls + 1)) << run.err();
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.wait(), HEADLESS_STOPPED);
    ::setenv("XDG_CONFIG_HOME", home.config().c_str(), 1);
    auto saved = load_config(home.data());
    ASSERT_TRUE(saved);
    if (c.pending_kept) {
      // The next start finished the pairing: the new connection is saved,
      // without its secret, and polls with its own token.
      EXPECT_EQ((*saved)["id"], "99999999-4567-89ef-0123-456789abcdef");
      EXPECT_FALSE(saved->contains("secret"));
      EXPECT_EQ(cloud.last_token(), (*saved)["token"]);
      EXPECT_FALSE(fs::exists(home.data() / PENDING_PAIRING.name));
    } else {
      EXPECT_EQ((*saved)["id"], CONNECTION);
      EXPECT_EQ(cloud.last_token(), TOKEN);
    }
  }
}

}  // namespace
}  // namespace vx
