// What an idle connector costs: the real program, headless and with its
// window side by side, each resuming a saved OctoPrint connection to a fake
// service and a fake OctoPrint of its own on loopback (development mode),
// polling every 15 s with nothing to do.
//
//   idle_bench [SECONDS]     (default 300; the window needs an X display or
//                             runs offscreen when there is none)
//
// After SECONDS it reads each program's CPU time (user and system, from
// /proc/PID/stat) and the polls its service received, and prints the CPU
// time per poll of each and the count of wake-ups of their threads (the
// voluntary context switches of every thread, from /proc/PID/task), which
// shows a thread that wakes more often than the polls need.
#include "bench_support.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"

#include "core/json.h"
#include "core/settings.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vx;
namespace fs = std::filesystem;

const std::string TOKEN(64, 'd');

// User and system CPU time of the process so far, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atoll(field.c_str());
    if (i == 15) break;
  }
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Voluntary context switches of all the process's threads: one per wake-up
// after a wait.
long long wakeups(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atoll(line.c_str() + 24);
    }
  }
  return total;
}

struct Connector {
  std::string name;
  std::vector<std::string> arguments;
  fakes::FakeCloud cloud{TOKEN};
  std::unique_ptr<fakes::FakeOctoPrint> printer = std::make_unique<fakes::FakeOctoPrint>();
  fs::path home;
  pid_t pid = 0;

  void start(bool offscreen) {
    cloud.start();
    printer->set_key("bench-key");
    home = fs::temp_directory_path() / ("idle-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(home);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    save_config(bench::saved_record(cloud.origin(), printer->origin(), TOKEN),
                home / "data" / "Vorlantix Connector" / "local-testing");
    std::vector<std::string> env_text = bench::program_environment(
        home, offscreen ? std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"}
                        : std::vector<std::string>{});
    std::vector<char*> env;
    for (auto& v : env_text) env.push_back(v.data());
    env.push_back(nullptr);
    std::vector<std::string> args = arguments;
    args.insert(args.begin(), VX_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its status lines are not this benchmark's business.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, VX_PROGRAM, &files, nullptr, argv.data(), env.data()) != 0) {
      std::perror("posix_spawn");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&files);
  }

  void end() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(home);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(30, std::atoi(argv[1])) : 300;
  const bool offscreen = std::getenv("DISPLAY") == nullptr;

  Connector headless{"headless", {"--headless", "--development"}};
  Connector window{"window", {"--development"}};
  headless.start(offscreen);
  window.start(offscreen);
  // Both connected and past their start-up before anything is counted.
  for (Connector* c : {&headless, &window}) {
    if (!c->cloud.wait_for("poll", 1, std::chrono::seconds(30))) {
      std::fprintf(stderr, "%s: the program never polled the service.\n", c->name.c_str());
      headless.end();
      window.end();
      return 1;
    }
  }
  struct Start {
    double cpu;
    long long wakeups;
    std::size_t polls;
  };
  Start from[2];
  Connector* both[2] = {&headless, &window};
  for (int i = 0; i < 2; ++i) {
    from[i] = {cpu_ms(both[i]->pid), wakeups(both[i]->pid), both[i]->cloud.calls("poll").size()};
  }
  std::printf("idle for %d s, %s\n", seconds, offscreen ? "window offscreen" : "window on DISPLAY");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (int i = 0; i < 2; ++i) {
    Connector& c = *both[i];
    double cpu = cpu_ms(c.pid) - from[i].cpu;
    long long woke = wakeups(c.pid) - from[i].wakeups;
    std::size_t polls = c.cloud.calls("poll").size() - from[i].polls;
    std::printf(
        "%-8s  %3zu polls  CPU %7.1f ms  %5.2f ms per poll  %6lld thread wake-ups  %6.1f "
        "per poll\n",
        c.name.c_str(), polls, cpu, polls ? cpu / static_cast<double>(polls) : 0.0, woke,
        polls ? static_cast<double>(woke) / static_cast<double>(polls) : 0.0);
  }
  headless.end();
  window.end();
  return 0;
}
