#include "headless.h"

#include "agent/folder_claim.h"
#include "agent/saved_connection.h"
#include "core/clock.h"
#include "core/errors.h"

#include <chrono>
#include <mutex>

namespace vx {

std::string local_time(WallTime when) {
  return format_time(when, "%Y-%m-%d %H:%M:%S", TimeZone::local);
}

std::string timestamped(WallTime when, const std::string& line) {
  return local_time(when) + " " + line;
}

int run_headless(const std::filesystem::path& directory, bool development, const StopFlag& stop,
                 std::ostream& out, std::ostream& err, const AgentSeams& seams) {
  // Before the settings, the journal or the transfer folders are touched.
  ConnectorClaim claim(directory);
  if (claim.refused()) {
    err << claim.refusal() << std::endl;
    return claim.exit_status();
  }
  std::optional<ConnectionRecord> record;
  try {
    record = load_saved_connection(directory, development);
  } catch (const UnsafeKeyError& e) {
    err << e.what() << std::endl;
    return HEADLESS_UNREADABLE;
  } catch (...) {
    err << SAVED_NOT_LOADED << std::endl;
    return HEADLESS_UNREADABLE;
  }
  if (!record) {
    err << NO_SAVED_CONNECTION << std::endl;
    return HEADLESS_NO_CONNECTION;
  }

  // The agent logs from its own thread only; the mutex keeps a line whole
  // should a gateway ever log from another. A line that cannot be written
  // (a closed standard output) is lost, never fatal.
  std::mutex mutex;
  std::string last;
  const WallClock clock = seams.clock;
  LogSink log = [&](const StatusLine& line) {
    std::lock_guard lock(mutex);
    // A connection line is written when it changes; every job line is news.
    if (line.text == last && !is_job(line.line_class)) return;
    last = line.text;
    out << timestamped(clock(), line.text) << std::endl;
    out.clear();
  };

  std::unique_ptr<Agent> agent;
  try {
    agent = std::make_unique<Agent>(*record, log, directory, seams);
    if (auto earlier = finish_saved_pairing(*record, directory, development)) {
      agent = std::make_unique<Agent>(*earlier, log, directory, seams);
    }
  } catch (...) {
    err << RESUME_FAILED << std::endl;
    return HEADLESS_NOT_RESUMED;
  }

  try {
    agent->run(stop);
  } catch (...) {
    // The loop reports its own failures; it ends only by stop or removal.
  }
  return stop.is_set() ? HEADLESS_STOPPED : HEADLESS_REMOVED;
}

}  // namespace vx
