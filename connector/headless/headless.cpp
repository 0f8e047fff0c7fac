#include "headless.h"

#include "agent/saved_connection.h"
#include "core/clock.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

namespace vx {

std::string local_time(std::int64_t when) {
  std::time_t seconds = static_cast<std::time_t>(when / 1000);
  std::tm local{};
#ifdef _WIN32
  ::localtime_s(&local, &seconds);
#else
  ::localtime_r(&seconds, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return stamp;
}

std::string timestamped(std::int64_t when, const std::string& line) {
  return local_time(when) + " " + line;
}

int run_headless(const std::filesystem::path& directory, bool development, StopFlag& stop,
                 std::ostream& out, std::ostream& err, AgentSeams seams) {
  std::optional<Json> record;
  try {
    record = load_saved_connection(directory, development);
  } catch (...) {
    err << SAVED_NOT_LOADED << std::endl;
    return HEADLESS_UNREADABLE;
  }
  if (!record) {
    err << NO_SAVED_CONNECTION << std::endl;
    return HEADLESS_NO_CONNECTION;
  }

  // The agent logs from its own thread only; the mutex keeps a line whole
  // should a gateway ever log from another.
  std::mutex mutex;
  std::string last;
  const WallClock clock = seams.clock;
  LogSink log = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    if (line == last && !job_line(line)) return;
    last = line;
    out << timestamped(clock(), line) << std::endl;
  };

  std::unique_ptr<Agent> agent;
  try {
    agent = std::make_unique<Agent>(*record, log, directory, seams);
    finish_saved_pairing(*record, *agent, directory);
  } catch (...) {
    err << RESUME_FAILED << std::endl;
    return HEADLESS_NOT_RESUMED;
  }

  // Passes a stop on to the agent; ends with the loop.
  std::atomic<bool> ended{false};
  std::jthread relay([&] {
    while (!stop.wait(std::chrono::milliseconds(100))) {
      if (ended) return;
    }
    agent->stop.set();
  });
  try {
    agent->run();
  } catch (...) {
    // The loop reports its own failures; it ends only by stop or removal.
  }
  ended = true;
  relay.join();
  return agent->stop.is_set() ? HEADLESS_STOPPED : HEADLESS_REMOVED;
}

}  // namespace vx
