// The window's start-up time and idle memory: the real program, resuming a
// saved OctoPrint connection to the fake service and a fake OctoPrint on
// loopback (development mode), on the X display of DISPLAY.
//
//   xvfb-run -a window_bench [RUNS [IDLE_SECONDS]]   (default 5 runs, 60 s)
//
// Each run starts the program in a fresh data folder and times it from the
// start of the process to its top-level window being mapped (MapNotify on
// the root window). The last run then stays idle, paired and polling, for
// IDLE_SECONDS; its resident memory (VmRSS) is read then. Prints the
// start-up time of every run, their median, and the idle memory.
#include "bench_support.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"

#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vx;
namespace fs = std::filesystem;

const std::string TOKEN(64, 'd');

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Watches the root window for top-level windows being mapped.
class MapWatch {
 public:
  MapWatch() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_)) {
      std::fprintf(stderr, "No X display: run under xvfb-run.\n");
      std::exit(2);
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
  }
  ~MapWatch() { xcb_disconnect(connection_); }

  // Waits for the next top-level window to be mapped.
  bool wait_for_map() {
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
      bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
      std::free(event);
      if (mapped) return true;
    }
    return false;
  }

 private:
  xcb_connection_t* connection_;
};

struct Run {
  pid_t pid;
  double startup;
};

Run start_program(MapWatch& watch, const fs::path& home) {
  std::vector<std::string> env_text = bench::program_environment(home, {"QT_QPA_PLATFORM=xcb"});
  std::vector<char*> env;
  for (auto& v : env_text) env.push_back(v.data());
  env.push_back(nullptr);
  std::string program = VX_PROGRAM, flag = "--development";
  char* argv[] = {program.data(), flag.data(), nullptr};

  auto start = bench::Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  if (!watch.wait_for_map()) {
    std::fprintf(stderr, "The X display went away.\n");
    std::exit(1);
  }
  return {pid, bench::seconds_since(start)};
}

void end_program(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  int idle = argc > 2 ? std::max(0, std::atoi(argv[2])) : 60;

  fakes::FakeCloud cloud(TOKEN);
  cloud.start();
  fakes::FakeOctoPrint printer;
  printer.set_key("bench-key");

  MapWatch watch;
  std::vector<double> startups;
  for (int i = 0; i < runs; ++i) {
    fs::path home = fs::temp_directory_path() /
                    ("window-bench-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    fs::remove_all(home);
    // The sealing key is looked up in XDG_CONFIG_HOME when the record is saved.
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    save_config(bench::saved_record(cloud.origin(), printer.origin(), TOKEN),
                home / "data" / "Vorlantix Connector" / "local-testing");
    std::size_t polls_before = cloud.calls("poll").size();
    Run run = start_program(watch, home);
    startups.push_back(run.startup);
    std::printf("run %d: window shown after %.3f s\n", i + 1, run.startup);
    if (i + 1 == runs) {
      std::this_thread::sleep_for(std::chrono::seconds(idle));
      long rss = rss_kib(run.pid);
      std::size_t polls = cloud.calls("poll").size() - polls_before;
      std::printf("idle %d s, paired (%zu polls): resident memory %.2f MiB\n", idle, polls,
                  static_cast<double>(rss) / 1024.0);
      if (polls == 0) {
        std::fprintf(stderr, "The program never polled the service: it was not connected.\n");
        end_program(run.pid);
        return 1;
      }
    }
    end_program(run.pid);
    fs::remove_all(home);
  }
  std::sort(startups.begin(), startups.end());
  std::printf("start-up, median of %d: %.3f s\n", runs, startups[startups.size() / 2]);
  return 0;
}
