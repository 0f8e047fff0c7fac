#include "agent.h"

#include "core/errors.h"
#include "core/failure.h"
#include "core/handles.h"
#include "core/settings.h"
#include "core/text.h"

#include <cstdio>
#include <iostream>
#include <optional>

namespace vx {
namespace {

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string reading_value(const Json* value, const char* none) {
  if (!value || value->is_null()) return none;
  if (value->is_string()) return value->get<std::string>();
  return json_text(*value);
}

GatewayFactory gateway_factory(const AgentSeams& seams) {
  if (seams.make_gateway) return seams.make_gateway;
  return
      [clock = seams.clock](const ConnectionRecord& record) { return make_gateway(record, clock); };
}

// The record's kind row; a record that names none fails as the gateway's
// construction would.
const PrinterKind& record_kind(const ConnectionRecord& config) {
  if (config.kind == nullptr) throw PlainFailure("Connection record names no printer kind.");
  return *config.kind;
}

}  // namespace

void print_line(const StatusLine& line) {
  std::cout << line.text << std::endl;
}

bool marked_removed(const std::filesystem::path& directory, const std::string& id) {
  File file = open_file(directory / REMOVED_MARK, "rb");
  if (!file) return false;
  char text[128];
  const std::size_t n = std::fread(text, 1, sizeof text, file.get());
  return std::string_view(text, n) == id;
}

std::string telemetry_line(const Json& reading) {
  const Json* state = member(reading, "jobState");
  std::string job_state =
      !state || state->is_null() ||
              (state->is_string() && state->get_ref<const std::string&>().empty())
          ? std::string(TELEMETRY_NO_JOB_STATE)
          : reading_value(state, "");
  return fill(LINE_TELEMETRY, {job_state, reading_value(member(reading, "nozzleC"), "—"),
                               reading_value(member(reading, "bedC"), "—")});
}

Agent::Agent(ConnectionRecord config, LogSink log, std::filesystem::path directory,
             AgentSeams seams)
    : config_(std::move(config)),
      log_(std::move(log)),
      directory_(std::move(directory)),
      seams_(std::move(seams)),
      gateway_(gateway_factory(seams_)(config_)),
      follower_(seams_.follow),
      kind_(record_kind(config_)),
      service_(config_),
      runner_(config_, gateway_, service_, log_, directory_, seams_,
              [this](std::optional<JournalProblem> problem) { note_journal(problem); }) {
  std::filesystem::create_directories(directory_);
}

StatusLine Agent::state_line(PrinterState state, const std::optional<StatusLine>& stale) const {
  switch (state) {
    case PrinterState::ready:
      return {kind_.app_handoff ? LINE_BAMBU_READY : LINE_READY, LineClass::connected};
    case PrinterState::busy:
      return {LINE_BUSY, LineClass::connected};
    case PrinterState::identified:
      return {LINE_IDENTIFIED, LineClass::connected};
    case PrinterState::error:
      break;
  }
  if (stale) return *stale;
  return {kind_.takes_key ? LINE_ERROR : LINE_ERROR_NO_KEY, LineClass::trouble};
}

Outcome Agent::execute(const Json& job, const StopFlag& stop) {
  return runner_.execute(job, stop);
}

void Agent::run(const StopFlag& stop) {
  // Every network wait of the loop ends soon after a stop.
  StopScope scope(&stop);
  while (!stop.is_set()) {
    std::chrono::milliseconds pause = seams_.wait;
    try {
      if (std::optional<Outcome> outcome = cycle(stop)) {
        pause = runner_.pause_after(*outcome);
        // The outcome goes out now; only the next poll waits.
        runner_.report_outcomes();
      }
    } catch (...) {
      if (!failed(std::current_exception(), stop)) return;
    }
    stop.wait(pause);
  }
}

bool Agent::failed(const std::exception_ptr& error, const StopFlag& stop) {
  const FailureInfo failure = failure_info(error);
  if (failure.http_status) {
    if (*failure.http_status == 401) {
      removed();
      return false;
    }
    note_failure(AgentHealth::Service::unavailable, failure.http_status);
    log_({LINE_UNAVAILABLE, LineClass::reconnecting});
    return true;
  }
  switch (failure.code) {
    case FailureCode::journal_unusable:
      log_(failure.sentence.value_or(StatusLine{LINE_STORAGE, LineClass::trouble}));
      break;
    case FailureCode::storage:
    case FailureCode::key_not_private:
      log_({LINE_STORAGE, LineClass::trouble});
      break;
    default:
      if (stop.is_set()) return false;  // the stop cut a call short; nothing to report
      trace_failure("cycle", error);
      note_failure(AgentHealth::Service::unreachable, std::nullopt);
      log_({LINE_INTERRUPTED, LineClass::reconnecting});
      break;
  }
  return true;
}

void Agent::removed() {
  note_failure(AgentHealth::Service::removed, 401);
  try {
    replace_data_file(directory_, REMOVED_MARK, "connection-removed.tmp", config_.id,
                      FileAccess::default_modes);
  } catch (const StorageError&) {
    // Only a later diagnosis misses it; the line below still says so.
  }
  log_({LINE_REMOVED, LineClass::needs_user});
}

void Agent::note_journal(std::optional<JournalProblem> problem) {
  std::lock_guard lock(health_mutex_);
  health_.journal = problem;
}

// One cycle; the outcome of the job it ran, if any, so that the next cycle
// begins after a short pause rather than the poll wait.
std::optional<Outcome> Agent::cycle(const StopFlag& stop) {
  // The journal never keeps the printer's status or the poll from the
  // service: a journal that cannot be used is named instead of the state
  // line, and holds back only the jobs.
  std::optional<StatusLine> storage;
  bool locked = false;
  try {
    runner_.report_outcomes();
    note_journal(std::nullopt);
  } catch (const JournalUnusableError& e) {
    note_journal(e.problem());
    locked = e.problem() == JournalProblem::locked;
    storage = StatusLine{e.what(), LineClass::trouble};
  } catch (const StorageError&) {
    note_journal(std::nullopt);
    storage = StatusLine{LINE_STORAGE, LineClass::trouble};
  }
  // Said at once: a stop during the poll below would keep it unsaid.
  if (storage) log_(*storage);

  StatusCheck check = check_status(gateway_);
  const std::optional<StatusLine> followed = follow(check);
  std::optional<Json> reading;
  if (check.pair.state != PrinterState::error) reading = gateway_.telemetry();
  note_printer(check);
  const PollReply reply = service_.poll({.status = check.pair.state,
                                         .device = check.pair.device,
                                         .telemetry = reading,
                                         .upload_only = kind_.upload_only,
                                         .start_capability = kind_.start_capability});
  const std::optional<std::string> clock = note_answer(reply);

  // A journal that cannot be used holds back every job, and a clock far
  // off makes every job look expired: while the printer answers, that is
  // what the user needs to hear first.
  if (storage) {
    // Said above, in place of the state line.
  } else if (followed) {
    log_(*followed);
  } else if (clock && check.pair.state != PrinterState::error) {
    log_({*clock, LineClass::trouble});
  } else {
    log_(state_line(check.pair.state, check.stale));
    if (reading && is_set(*reading)) log_({telemetry_line(*reading), LineClass::connected});
  }

  if (reply.fault) throw PlainFailure(*reply.fault);
  if (!reply.job || stop.is_set()) {
    runner_.no_job();
    return std::nullopt;
  }
  // Found locked a moment ago: the job waits with the service rather than
  // for the lock a second time.
  if (locked) throw JournalUnusableError(JournalProblem::locked);
  return runner_.execute(*reply.job, stop);
}

std::optional<StatusLine> Agent::follow(StatusCheck& check) {
  std::optional<MoveSearchResult> found = follower_.after_check(check, config_);
  if (check.pair.state != PrinterState::error) {
    // Answering at its address again: no candidate is wanted any more.
    candidate_line_.reset();
    std::lock_guard lock(health_mutex_);
    health_.move_candidate.reset();
  } else if (!found) {
    return candidate_line_;
  }
  if (!found) return std::nullopt;
  if (!found->moved_to) {
    {
      std::lock_guard lock(health_mutex_);
      health_.move_candidate = found->candidate;
    }
    candidate_line_.reset();
    if (found->candidate) {
      candidate_line_ =
          StatusLine{fill(LINE_MOVE_CANDIDATE, {*found->candidate}), LineClass::needs_user};
    }
    return candidate_line_;
  }
  ConnectionRecord moved = config_;
  moved.url = *found->moved_to;
  std::unique_ptr<Gateway> gateway;
  try {
    gateway = gateway_factory(seams_)(moved);
  } catch (const std::exception&) {
    return std::nullopt;  // an address the rules refuse is never followed
  }
  // The saved record is replaced atomically, so the earlier one stays until
  // the new one is whole; a pairing the service has not confirmed is the
  // start-up's to finish, not ours to overwrite.
  if (!moved.unconfirmed()) {
    try {
      save_config(to_json(moved), directory_);
    } catch (const std::exception&) {
      // Followed for this run; the next start finds it again the same way.
    }
  }
  config_ = std::move(moved);
  gateway_.replace(std::move(gateway));
  candidate_line_.reset();
  {
    std::lock_guard lock(health_mutex_);
    health_.move_candidate.reset();
  }
  if (moved_) moved_(config_);
  check = check_status(gateway_);
  return StatusLine{fill(LINE_PRINTER_MOVED, {found->shown}), LineClass::connected};
}

void Agent::note_printer(const StatusCheck& check) {
  std::lock_guard lock(health_mutex_);
  health_.printer = check;
}

std::optional<std::string> Agent::note_answer(const PollReply& reply) {
  std::optional<std::chrono::milliseconds> skew;
  if (reply.date) skew = clock_skew(seams_.clock(), *reply.date);
  std::lock_guard lock(health_mutex_);
  health_.service = AgentHealth::Service::answered;
  health_.http_status.reset();
  health_.skew = skew;
  return skew ? clock_skew_line(*skew) : std::nullopt;
}

void Agent::note_failure(AgentHealth::Service service, std::optional<long> status) {
  std::lock_guard lock(health_mutex_);
  health_.service = service;
  health_.http_status = status;
}

AgentHealth Agent::health() const {
  std::lock_guard lock(health_mutex_);
  return health_;
}

}  // namespace vx
