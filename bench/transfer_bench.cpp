// Transfer figures of the agent, all on loopback:
//
//  1. Verified download of a 250 MiB file (download_job_file: streamed to disk
//     in 1 MiB pieces while hashing) beside `openssl dgst -sha256` on the same
//     file and `curl -s URL | sha256sum` from the same server.
//  2. An upload job through the agent as its own process (download,
//     verification, upload to a fake OctoPrint, Moonraker and PrusaLink), for
//     a 1 MiB and a 250 MiB file, with the process's peak resident memory.
//
//   transfer_bench [MiB]   (default 250: MAX_BYTES)
#include "agent/agent.h"
#include "agent/download.h"
#include "agent/journal.h"

#include "bench_support.h"
#include "core/constants.h"
#include "core/settings.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_storage.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>

// Times a verified download and complete upload jobs against fake services that live in this same
// process. main writes two random files, runs the download in-process beside shell commands over
// the same bytes, then passes each printer kind and file size to run_driver. That function starts
// the agent driver as a child, so the memory figure leaves out the fakes and the benchmark itself.
// The two sides meet through the saved record, the fake cloud's queue and a report file that takes
// the child's stderr. main sets the environment variables before anything is spawned, because the
// child inherits them through environ.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using vx::bench::Clock;
// Parentheses matter here: they give 64 copies of 'b', while braces would make a string of two
// characters. The fake cloud and the records must share this value.
const std::string TOKEN(64, 'b');
const std::string CONNECTION = "bench000-0000-4000-8000-000000000000";
const std::string LOCAL = "/api/printer-connections/local-file";

using vx::bench::seconds_since;
using vx::bench::write_random_file;

// Serves both as the record saved for the driver and as the one parsed in main, where the printer
// address is empty because a download involves no printer.
vx::Json record(const std::string& kind, const std::string& origin, const std::string& url,
                const fs::path& dir) {
  return {{"origin", origin},    {"version", 1},           {"kind", kind},   {"id", CONNECTION},
          {"url", url},          {"apiKey", ""},           {"username", ""}, {"token", TOKEN},
          {"development", true}, {"dataDir", dir.string()}};
}

// Pads n to twelve digits, so 11 gives 00000000-0000-4000-8000-000000000011: 36 characters and the
// terminator, within the 40 of the buffer.
std::string job_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// The command sits between single quotes, so it must contain none itself. With pipefail a failing
// curl fails the whole pipeline even when sha256sum succeeds. A failure is only printed; the time
// is returned either way and includes starting the shells.
double run_shell(const std::string& command) {
  auto start = Clock::now();
  int rc = std::system(("bash -o pipefail -c '" + command + "' >/dev/null").c_str());
  if (rc != 0) std::cerr << "command failed: " << command << "\n";
  return seconds_since(start);
}

// peak_kib stays 0 when the child reported no figure, and status holds either the result the cloud
// received or run_driver's own words for a run that went wrong.
struct DriverRun {
  double seconds = 0;
  long peak_kib = 0;
  std::string status;
};

// One upload job through the agent driver on a fresh data folder.
DriverRun run_driver(const std::string& kind, const fs::path& file, const std::string& digest,
                     std::int64_t bytes, const fs::path& work, int n) {
  vx::fakes::FakeCloud cloud(TOKEN);
  vx::fakes::FakeStorage storage(cloud.http(), LOCAL);
  storage.set_file(file);
  cloud.start();
  auto printer = vx::fakes::make_fake_printer(kind);
  const fs::path data = work / ("data-" + kind + "-" + std::to_string(n));
  vx::save_config(record(kind, cloud.origin(), printer->origin(), data), data);
  // Agent::run returns on a 401, so refusing polls once the result is in lets the child exit by
  // itself; otherwise the waitpid below would keep waiting.
  cloud.on_call([&](const vx::Json& call) {
    if (call.value("action", "") == "result") cloud.fail("poll", 401);  // ends the driver
  });
  cloud.add_job({{"id", job_id(n)},
                 {"kind", "upload"},
                 {"sha256", digest},
                 {"expires", "2999-01-01T00:00:00Z"},
                 {"downloadUrl", cloud.origin() + LOCAL + "?f=" + std::to_string(n)},
                 {"bytes", bytes}});

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const fs::path report = work / ("peak-" + std::to_string(n));
  posix_spawn_file_actions_addopen(&actions, 2, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // argv needs writable char pointers, so these strings are named locals that outlive the spawn
  // call.
  std::string program = VX_AGENT_DRIVER, folder = data.string(), wait = "1000";
  char* argv[] = {program.data(), folder.data(), wait.data(), nullptr};
  pid_t pid = 0;
  auto start = Clock::now();
  DriverRun run;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    run.status = "spawn failed";
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  // After ten minutes without a result the child is killed, so the waitpid that follows can still
  // reap it and the run reads "no result".
  if (!cloud.wait_for("result", 1, std::chrono::minutes(10))) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Taken after the child has been reaped, so the figure covers process start and exit as well as
  // the job.
  run.seconds = seconds_since(start);
  std::ifstream peak(report);
  // Scans word by word because other stderr output may share the file: "peak_kib 20480" stores
  // 20480, which main prints as 20.0 MiB.
  for (std::string word; peak >> word;) {
    if (word == "peak_kib") peak >> run.peak_kib;
  }
  auto results = cloud.calls("result");
  run.status = results.empty() ? "no result" : results[0].value("status", "?");
  if (run.status == "succeeded" && printer->uploaded_files().size() == 1 &&
      printer->uploaded_files()[0].bytes.size() != static_cast<std::size_t>(bytes)) {
    run.status = "size differs on the printer";
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 250;
  const std::size_t big = mib * 1048576;
  // mkdtemp replaces the X's in place, hence a writable array, and the path may be copied from it
  // only afterwards.
  char pattern[] = "/tmp/vx-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path work = pattern;
  ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  ::setenv("VX_DRIVER_REPORT_PEAK", "1", 1);

  const fs::path big_file = work / "big.gcode", small_file = work / "small.gcode";
  write_random_file(big_file, big);
  write_random_file(small_file, 1048576);
  const std::string big_digest = vx::fakes::sha256_file(big_file);
  const std::string small_digest = vx::fakes::sha256_file(small_file);

  std::cout << "Verified download of " << mib << " MiB over loopback\n";
  {
    vx::fakes::FakeCloud cloud(TOKEN);
    vx::fakes::FakeStorage storage(cloud.http(), LOCAL);
    storage.set_file(big_file);
    cloud.start();
    const std::string url = cloud.origin() + LOCAL + "?f=1";
    const vx::ConnectionRecord rec =
        vx::connection_record(record("octoprint", cloud.origin(), "", work / "dl"));
    // Never set, so no round is cut short.
    const vx::StopFlag never;
    vx::Json job = {{"id", job_id(1)},      {"kind", "upload"},
                    {"sha256", big_digest}, {"expires", "2999-01-01T00:00:00Z"},
                    {"downloadUrl", url},   {"bytes", static_cast<std::int64_t>(big)}};
    const fs::path out = work / "download.gcode";
    for (int round = 0; round < 3; ++round) {
      auto start = Clock::now();
      vx::download_job_file(vx::parse_job(job), rec, out, never, vx::DownloadSettings{});
      // Read before the file is removed, so the deletion is not timed and the next round starts
      // without an output file.
      double ours = seconds_since(start);
      fs::remove(out);
      double openssl = run_shell("openssl dgst -sha256 " + big_file.string());
      double curl = run_shell("curl -s " + url + " | sha256sum");
      // Discards the body unhashed, which shows how much of the other times is the loopback
      // transfer.
      double transport = run_shell("curl -s -o /dev/null " + url);
      std::printf(
          "  round %d: agent download+verify %.2f s (%.0f MiB/s) | openssl dgst %.2f s | "
          "curl|sha256sum %.2f s | agent/openssl %.2fx, agent/curl %.2fx "
          "(transport alone, curl -o /dev/null: %.2f s)\n",
          round + 1, ours, mib / ours, openssl, curl, ours / openssl, ours / curl, transport);
    }
  }

  std::cout << "Upload job through the agent process (peak resident memory of the agent)\n";
  // Incremented before each use, so the six runs get 11 to 16: distinct job ids, data folders and
  // report files.
  int n = 10;
  for (const std::string kind : {"octoprint", "moonraker", "prusalink"}) {
    for (bool large : {false, true}) {
      const auto& file = large ? big_file : small_file;
      const auto& digest = large ? big_digest : small_digest;
      auto bytes = static_cast<std::int64_t>(fs::file_size(file));
      DriverRun run = run_driver(kind, file, digest, bytes, work, ++n);
      std::printf("  %-9s %4lld MiB: %-9s %6.2f s  peak %6.1f MiB\n", kind.c_str(),
                  static_cast<long long>(bytes / 1048576), run.status.c_str(), run.seconds,
                  run.peak_kib / 1024.0);
    }
  }
  // With an error code remove_all does not throw on a file system error, so a failed clean-up
  // leaves the printed figures and the exit status alone.
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
