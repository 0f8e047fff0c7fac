// The connector without a window, for a computer that stays on: it resumes
// the saved connection and runs its agent until it is told to stop (the
// program's SIGTERM or SIGINT) or the service removes the connection,
// writing each new status line with its local time to a stream.
//
// Thread-safety: run_headless runs on the calling thread and starts the
// agent's loop there; `stop` may be set from any thread.
#pragma once

#include "texts/sentence.h"

#include "agent/agent.h"
#include "agent/folder_claim.h"
#include "core/clock.h"
#include "core/stop_flag.h"

#include <filesystem>
#include <ostream>

namespace vx {

// The exit statuses of a headless run (docs/operations.md lists them).
enum HeadlessExit : int {
  HEADLESS_STOPPED = 0,        // told to stop; a job already at the printer finished first
  HEADLESS_NO_CONNECTION = 3,  // no connection is saved: pair first
  HEADLESS_REMOVED = 4,        // the service removed the connection or it expired
  HEADLESS_UNREADABLE = 5,     // the saved settings could not be read
  HEADLESS_NOT_RESUMED = 6,    // an unconfirmed pairing could not be finished
  HEADLESS_ALREADY_RUNNING = EXIT_ALREADY_RUNNING,  // another connector serves this data folder
  HEADLESS_FOLDER_REFUSED = EXIT_FOLDER_REFUSED,    // the data folder is not this account's own
};

inline constexpr Sentence NO_SAVED_CONNECTION{SentenceId::headless_no_saved_connection};

// Runs the saved connection of `directory` until `stop` is set or the loop
// ends by itself (the service no longer accepts the connection). It first claims the data
// folder (folder_claim.h) and refuses when another connector holds it. Each status line that
// differs from the one before it, and every job line, goes to `out` as "YYYY-MM-DD HH:MM:SS <line>"
// (local time). A failure to start goes to `err` as one sentence. `seams` are the agent's (tests
// shorten the poll wait). Returns the exit status.
int run_headless(const std::filesystem::path& directory, bool development, const StopFlag& stop,
                 std::ostream& out, std::ostream& err, const AgentSeams& seams = {});

// The local time of `when`: "YYYY-MM-DD HH:MM:SS".
std::string local_time(WallTime when);

// `line` after the local time of `when`, as run_headless writes it.
std::string timestamped(WallTime when, const std::string& line);

}  // namespace vx
