// Runs one agent for the connection record saved in a data folder, as its
// own process, so that tests and benchmarks can kill it at any moment. Like
// the program, it first claims the data folder.
//
//   agent_driver DATA_FOLDER [WAIT_MILLISECONDS]
//
// Status lines go to standard output. Ends when the loop ends (the service
// answered 401) or on SIGTERM/SIGINT, which set the stop flag. With
// VX_DRIVER_REPORT_PEAK set it writes "peak_kib N" (its VmHWM) to standard
// error at the end, for the benchmarks: a parent's rusage of a spawned child
// also counts the parent's own pages from before the exec. With
// VX_DRIVER_KILL_BEFORE set to the name of a journal step (and
// VX_DRIVER_KILL_NTH to a count, 1 by default) it kills itself with SIGKILL
// right before that step's N-th run, for the crash tests.
#include "agent/agent.h"
#include "agent/folder_claim.h"
#include "agent/journal.h"

#include "core/settings.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

volatile std::sig_atomic_t signalled = 0;

void on_signal(int) {
  signalled = 1;
}

void report_peak() {
  if (!std::getenv("VX_DRIVER_REPORT_PEAK")) return;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0)
      std::cerr << "peak_kib " << std::atol(line.c_str() + 6) << "\n";
  }
}

// The journal of the crash tests: it ends the process at the chosen step.
vx::JournalOpener killing_journal() {
  const char* before = std::getenv("VX_DRIVER_KILL_BEFORE");
  if (!before) return {};
  const char* nth = std::getenv("VX_DRIVER_KILL_NTH");
  auto count = std::make_shared<long>(nth ? std::atol(nth) : 1);
  const auto chosen = vx::journal_step_named(before);
  if (!chosen) {
    std::cerr << "agent_driver: no journal step is named " << before << "\n";
    std::exit(2);
  }
  return [step = *chosen, count](const std::filesystem::path& file) {
    return std::make_unique<vx::Journal>(file, [step, count](vx::JournalStep now) {
      if (now == step && --*count == 0) std::raise(SIGKILL);
      return true;
    });
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: agent_driver DATA_FOLDER [WAIT_MILLISECONDS]\n";
    return 2;
  }
  try {
    std::filesystem::path folder = argv[1];
    auto wait = std::chrono::milliseconds(argc > 2 ? std::atoll(argv[2]) : 15000);
    // As the program does: one connector per data folder, which settles what
    // an earlier process left mid-way before its agent runs.
    vx::ConnectorClaim claim(folder);
    if (claim.refused()) {
      std::cerr << vx::ALREADY_RUNNING << "\n";
      return vx::EXIT_ALREADY_RUNNING;
    }
    auto record = vx::load_config(folder);
    if (!record) {
      std::cerr << "no saved connection in the folder\n";
      return 2;
    }
    vx::Agent agent(vx::connection_record(*record), vx::print_line, folder,
                    vx::AgentSeams{.wait = wait, .open_journal = killing_journal()});
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    vx::StopFlag stop;
    std::jthread watcher([&stop](std::stop_token token) {
      while (!token.stop_requested() && !signalled) {
        if (stop.wait(std::chrono::milliseconds(100))) return;
      }
      stop.set();
    });
    agent.run(stop);
    watcher.request_stop();
    watcher.join();
    report_peak();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "agent_driver: " << e.what() << "\n";
    return 1;
  }
}
