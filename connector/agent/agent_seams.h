// The agent's boundaries with the world beside the network, and the
// rhythm of its loop. The defaults are the real ones; tests hand in their
// own.
#pragma once

#include "download.h"
#include "follow.h"
#include "journal.h"
#include "progress.h"

#include "core/clock.h"
#include "core/connection_record.h"
#include "core/rate_floor.h"
#include "gateways/gateway.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace vx {

// Makes the printer gateway for a connection record; fails as
// make_gateway does.
using GatewayFactory = std::function<std::unique_ptr<Gateway>(const ConnectionRecord& record)>;

// Opens the transfer journal file; fails with StorageError.
using JournalOpener = std::function<std::unique_ptr<Journal>(const std::filesystem::path& file)>;

inline constexpr std::chrono::seconds POLL_WAIT{15};
// The pause after a job before the next poll. Jobs that keep ending at once
// (answered from the journal, or refused before anything moved) double it
// each time, up to the poll wait, so that a service repeating itself cannot
// drive the printer's status checks or the journal at full speed.
inline constexpr std::chrono::seconds JOB_PAUSE{1};
// How long a start asks the printer again for the file it uploaded before
// it refuses: a printer may list a new file a moment after its answer to
// the upload (PrusaLink answers the file's details with 404 for up to a
// fifth of a second after its 201).
inline constexpr std::chrono::seconds LISTING_WAIT{5};
// How long a request whose answer never came (the time limit ran out, the
// connection broke) is asked after, read-only: a printer that reads an
// upload slowly may store it well after the answer was given up on, and
// PrusaLink counts a big file's lines before it answers a start.
inline constexpr std::chrono::seconds SETTLE_WAIT{60};
// How often, at most, the journal drops the jobs no later job can need.
inline constexpr std::chrono::minutes JOURNAL_PRUNE_EVERY{10};

struct AgentSeams {
  // Empty: the connector's gateway for the record, reading `clock`.
  GatewayFactory make_gateway = {};
  // The pause between polls when no job came.
  std::chrono::milliseconds wait = POLL_WAIT;
  // The wall clock of expiry checks (and of the gateway's caches).
  WallClock clock = wall_now;
  // Empty: the journal file itself.
  JournalOpener open_journal = {};
  // Where the job in hand reports its progress (on the agent thread, at
  // most once per whole percent of a step); empty: nowhere.
  ProgressSink progress = {};
  // The pause before a broken download is first taken up again.
  std::chrono::milliseconds resume_pause = RESUME_PAUSE;
  // How long a download may go without a byte before it counts as stalled,
  // and the rate floor of its body.
  std::chrono::milliseconds download_idle = DOWNLOAD_TIMEOUT;
  RateFloor download_floor = {};
  // How long a start waits for the printer to list its file.
  std::chrono::milliseconds listing_wait = LISTING_WAIT;
  // How long an unanswered request is asked after.
  std::chrono::milliseconds settle_wait = SETTLE_WAIT;
  // The least pause after a job (never longer than `wait`).
  std::chrono::milliseconds job_pause = JOB_PAUSE;
  // How long after its start, and then after each pruning, the agent prunes
  // the journal again after a job (the start-up prunes it once as well).
  std::chrono::milliseconds prune_every = JOURNAL_PRUNE_EVERY;
  // When and how a printer whose address stopped answering is looked for.
  FollowSeams follow = {};

  DownloadSettings download() const {
    return {.resume_pause = resume_pause,
            .idle = download_idle,
            .floor = download_floor,
            .clock = clock};
  }
};

}  // namespace vx
