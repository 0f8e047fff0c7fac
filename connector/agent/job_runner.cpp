#include "job_runner.h"

#include "agent_texts.h"
#include "download.h"
#include "job.h"
#include "transfer.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/failure.h"
#include "core/page_cache.h"
#include "core/settings.h"
#include "core/text.h"
#include "kobra/kobra_start.h"

#include <algorithm>
#include <system_error>

namespace vx {
namespace {

// The line of a job that failed before anything could reach the printer,
// by its failure's code. A code without a row gets the general line, or,
// once the user has stopped the connector, the line that says so.
struct NotSentLine {
  FailureCode code;
  Sentence text;
  LineClass line_class;
};
constexpr NotSentLine NOT_SENT_LINES[] = {
    {FailureCode::storage, LINE_STORAGE, LineClass::trouble},
    {FailureCode::journal_unusable, LINE_STORAGE, LineClass::trouble},
    {FailureCode::key_not_private, LINE_STORAGE, LineClass::trouble},
    {FailureCode::file_mismatch, LINE_NOT_SENT_MISMATCH, LineClass::job},
    {FailureCode::file_not_identified, kobra::FILE_NOT_IDENTIFIED, LineClass::job},
    {FailureCode::printer_busy, LINE_NOT_SENT_BUSY, LineClass::job},
    {FailureCode::printer_full, LINE_NOT_SENT_NO_SPACE, LineClass::job},
};

// The longest printer path of a start the journal keeps for asking the
// printer later; a longer one can match no upload anyway.
constexpr std::size_t START_FILE_LIMIT = 4096;

// The request's answer never came, or came cut off: the printer may still
// be storing what it took, so asking it again for a while can help.
bool unanswered(FailureCode code) {
  return code == FailureCode::timed_out || code == FailureCode::dropped ||
         code == FailureCode::network || code == FailureCode::too_slow ||
         code == FailureCode::not_http;
}

StatusLine not_sent_line(FailureCode code, bool stopped) {
  for (const NotSentLine& row : NOT_SENT_LINES) {
    if (row.code == code) return {row.text, row.line_class};
  }
  return {stopped ? LINE_NOT_SENT_STOPPED : LINE_NOT_SENT, LineClass::job};
}

}  // namespace

JobRunner::JobRunner(const ConnectionRecord& record, Gateway& gateway, const ServiceClient& service,
                     const LogSink& log, const std::filesystem::path& directory,
                     const AgentSeams& seams, JournalNote note_journal)
    : record_(record),
      gateway_(gateway),
      kind_(*record.kind),
      service_(service),
      log_(log),
      directory_(directory),
      seams_(seams),
      note_journal_(std::move(note_journal)),
      journal_path_(directory / JOURNAL_FILE),
      report_(seams.progress) {}

std::unique_ptr<Journal> JobRunner::open_journal() {
  std::unique_ptr<Journal> journal = seams_.open_journal ? seams_.open_journal(journal_path_)
                                                         : std::make_unique<Journal>(journal_path_);
  if (!journal_verified_) {
    journal->verify();
    journal_verified_ = true;
  }
  return journal;
}

void JobRunner::report_outcomes() {
  std::error_code ignored;
  if (!std::filesystem::exists(std::filesystem::symlink_status(journal_path_, ignored))) return;
  std::unique_ptr<Journal> journal = open_journal();
  for (auto outcome : journal->unreported(record_.id)) {
    if (outcome.status == JobOutcome::unknown && said_.insert(outcome.id).second) {
      // Left "unknown" by an earlier run (a crash while the printer had the
      // request): the printer is asked once what became of it.
      Settled settled = settle_earlier(*journal, outcome.id);
      if (settled.status != JobOutcome::unknown) {
        journal->write_outcome(outcome.id, settled.status, settled.path);
        outcome.status = settled.status;
        outcome.path = settled.path;
      }
      log_job_line(settled.line, false);
    }
    service_.result({.job_id = outcome.id, .status = outcome.status, .path = outcome.path});
    journal->mark_reported(outcome.id);
  }
}

std::chrono::milliseconds JobRunner::pause_after(const Outcome& outcome) {
  std::chrono::milliseconds pause = std::min(seams_.job_pause, seams_.wait);
  if (!outcome.at_once) {
    no_job();
    return pause;
  }
  // 1, 2, 4, ... times the least pause, up to the poll wait.
  for (int i = 1; i < at_once_jobs_ && pause < seams_.wait; ++i) pause *= 2;
  return std::min(pause, std::chrono::milliseconds(seams_.wait));
}

void JobRunner::no_job() {
  at_once_jobs_ = 0;
  at_once_line_.reset();
}

Outcome JobRunner::answer_unrecorded(const std::string& id, JobOutcome status,
                                     const StatusLine& line) {
  report_(TransferProgress::Step::ended, 0, 0);
  log_job_line(line, true);
  service_.result({.job_id = id, .status = status, .path = std::nullopt});
  return {status, std::nullopt, true};
}

void JobRunner::log_job_line(const StatusLine& line, bool at_once) {
  if (at_once) {
    ++at_once_jobs_;
    // A service that hands out job after job that ends alike hears each
    // outcome, but the user reads the line once.
    if (at_once_line_ == line) return;
    at_once_line_ = line;
  } else {
    no_job();
  }
  log_(line);
}

void JobRunner::prune_journal(Journal& journal) {
  const auto now = std::chrono::steady_clock::now();
  if (now - pruned_at_ < seams_.prune_every) return;
  pruned_at_ = now;
  try {
    journal.prune(epoch_ms(seams_.clock()));
  } catch (const StorageError&) {
    // Tried again at a later job; nothing depends on it meanwhile.
  }
}

Outcome JobRunner::execute(const Json& json, const StopFlag& stop) {
  const std::string& id = job_id(json);
  if (!job_fields_fit(json)) {
    // Too long to record: refused the way an id that cannot name a file is,
    // without a row that would grow the journal by the service's whim.
    return answer_unrecorded(id, JobOutcome::failed, {LINE_NOT_SENT, LineClass::job});
  }
  std::unique_ptr<Journal> journal;
  try {
    journal = open_journal();
    note_journal_(std::nullopt);
  } catch (const JournalUnusableError& e) {
    note_journal_(e.problem());
    // A lock ends by itself: the job stays with the service, which hands it
    // out again, to be carried out or answered from the journal then.
    if (e.problem() == JournalProblem::locked) throw;
    // Nothing is sent without a record; the service hears "unknown", since
    // a run before the journal broke may have carried the job out.
    return answer_unrecorded(id, JobOutcome::unknown,
                             {LINE_NOT_RUN_NO_JOURNAL, LineClass::job_to_check});
  }
  Journal& db = *journal;
  if (auto row = db.find(id)) {
    // Handed out again: the service never got the outcome.
    db.mark_unreported(id);
    ++at_once_jobs_;
    return {row->status, row->path, true};
  }
  const Job job = parse_job(json);
  db.record({.id = job.id,
             .connection = record_.id,
             .kind = job.kind_word,
             .hash = job.sha256,
             .recorded_ms = epoch_ms(seams_.clock()),
             .bytes = job.kind == JobKind::upload ? job.bytes : std::nullopt,
             .file = job.kind == JobKind::start && job.path && job.path->size() <= START_FILE_LIMIT
                         ? job.path
                         : std::nullopt});

  Outcome outcome{JobOutcome::failed, std::nullopt};
  bool writing = false;
  FailureCode failure = FailureCode::unexpected;
  // The printer's own word on a request whose answer settled nothing.
  std::optional<Settled> settled;
  std::optional<std::int64_t> printer_bytes;
  // Marks, durably and before the first byte can reach the printer, that
  // sending began: from then on a failure, or an end of the process, leaves
  // the job "unknown".
  auto begin_sending = [&] {
    db.mark_sending(job.id);
    writing = true;
  };
  try {
    const ExpiryTime expiry = parse_expiry(job.expires.value_or(""));
    if (expired(expiry, seams_.clock()) || stop.is_set()) throw ConnectorError(EXPIRED_OR_STOPPED);
    if (job.kind == JobKind::upload) {
      UploadReceipt receipt = send_upload(job, expiry, stop, begin_sending);
      outcome.path = std::move(receipt.path);
      // Kept only where it differs: the listing is checked against it.
      if (receipt.stated_bytes != job.bytes) printer_bytes = receipt.stated_bytes;
    } else if (job.kind == JobKind::start) {
      outcome.path = send_start(job, db, expiry, stop, begin_sending);
    } else {
      throw ConnectorError(UNSUPPORTED_REQUEST);
    }
    outcome.status = JobOutcome::succeeded;
  } catch (...) {
    // The failure's own text may name an address or a raw reply; only the
    // outcome and a line chosen by its code leave here (and the trace).
    trace_failure("job", std::current_exception());
    const FailureInfo info = failure_info(std::current_exception());
    failure = info.code;
    outcome = {JobOutcome::failed, std::nullopt};
    if (writing) {
      settled = after_sending(
          job.kind == JobKind::upload ? JobKind::upload : JobKind::start,
          job.kind == JobKind::upload ? job.id + kind_.upload_suffix : job.path.value_or(""),
          job.bytes, info, stop);
      outcome = {settled->status, settled->path};
    }
  }

  report_(TransferProgress::Step::ended, 0, 0);
  // The line follows the stored outcome: when it cannot be stored, the
  // storage line of the loop is all the user sees, and the row stays
  // "unknown".
  db.write_outcome(job.id, outcome.status, outcome.path, printer_bytes);
  prune_journal(db);
  // Nothing reached the printer: a refusal the service can repeat at will.
  outcome.at_once = outcome.status == JobOutcome::failed && !writing;
  StatusLine line;
  if (settled) {
    line = settled->line;
  } else if (outcome.status == JobOutcome::succeeded) {
    line = {kind_.app_handoff             ? LINE_BAMBU_SENT
            : job.kind == JobKind::upload ? LINE_UPLOADED
                                          : LINE_STARTED,
            LineClass::job};
  } else {
    line = not_sent_line(failure, stop.is_set());
  }
  log_job_line(line, outcome.at_once);
  said_.insert(job.id);
  return outcome;
}

UploadReceipt JobRunner::send_upload(const Job& job, ExpiryTime expiry, const StopFlag& stop,
                                     const std::function<void()>& begin_sending) {
  // The id becomes the printer's file name: one that cannot be fails
  // before anything is downloaded.
  const std::string name = job.id + kind_.upload_suffix;
  if (!is_job_file_name(name, kind_.upload_suffix)) throw ConnectorError(INVALID_JOB_ID);
  TransferFolder folder(directory_ / TRANSFERS_FOLDER);
  const auto file = folder.path / "job.gcode";
  download_job_file(job, record_, file, stop, seams_.download(), &report_);
  if (stop.is_set() || expired(expiry, seams_.clock())) throw ConnectorError(EXPIRED_OR_STOPPED);
  if (const PrinterState state = awake_state(stop); state != PrinterState::ready) {
    throw ConnectorError(
        state == PrinterState::busy ? FailureCode::printer_busy : FailureCode::refused,
        NOT_READY_OR_EXPIRED);
  }
  check_free_space(*job.bytes);
  // The gateway marks the moment its request may reach the printer; a
  // refusal or a stop before that (a slice the printer cannot print, a
  // printer that is not idle, its upload address still being read) leaves
  // the job "failed", since nothing was sent.
  const std::int64_t total = *job.bytes;
  // Opened by the mark, deep in the gateway's call, but owned here, so that
  // it lasts until the request is done; no scope of the gateway's lies in
  // between.
  std::optional<StopScope> shielded;
  SendingMark sending(
      [&] {
        if (stop.is_set() || expired(expiry, seams_.clock())) {
          throw ConnectorError(EXPIRED_OR_STOPPED);
        }
        begin_sending();
        // A request on its way to the printer runs to its own bound:
        // cutting it short would only make its outcome unknown.
        shielded.emplace(nullptr);
        report_(TransferProgress::Step::sending, 0, total);
      },
      [&](std::int64_t sent) { report_(TransferProgress::Step::sending, sent, total); });
  UploadReceipt receipt = gateway_.upload(file, name, sending);
  drop_cached_pages(file);
  return receipt;
}

PrinterState JobRunner::awake_state(const StopFlag& stop) {
  std::chrono::milliseconds pause{500};
  for (int attempt = 1;; ++attempt) {
    try {
      return gateway_.status().state;
    } catch (...) {
      // Only a connection that broke off or found no one: a printer that
      // answers, or takes its whole time limit, is not asked again.
      const FailureCode code = failure_info(std::current_exception()).code;
      const bool away = code == FailureCode::dropped || code == FailureCode::network;
      if (!away || attempt >= 3) throw;
      if (stop.wait(pause)) throw ConnectorError(EXPIRED_OR_STOPPED);
      pause *= 2;
    }
  }
}

void JobRunner::confirm_listed(const std::string& path, std::optional<std::int64_t> bytes,
                               ExpiryTime expiry, const StopFlag& stop) {
  const auto until = std::chrono::steady_clock::now() + seams_.listing_wait;
  std::chrono::milliseconds pause{100};
  for (;;) {
    try {
      gateway_.confirm_file(path, bytes);
      return;
    } catch (const FileNotIdentifiedError&) {
      // Without a verified size, asking again cannot help.
      const auto now = std::chrono::steady_clock::now();
      if (!bytes || now >= until || expired(expiry, seams_.clock())) throw;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      if (stop.wait(std::min(pause, left))) throw ConnectorError(EXPIRED_OR_STOPPED);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
  }
}

std::string JobRunner::send_start(const Job& job, Journal& db, ExpiryTime expiry,
                                  const StopFlag& stop,
                                  const std::function<void()>& begin_sending) {
  if (!job.parent_id) throw ConnectorError(NO_MATCHING_UPLOAD);
  auto upload = db.find_upload(*job.parent_id, record_.id, job.sha256);
  if (!upload || job.path != upload->path) throw ConnectorError(NO_MATCHING_UPLOAD);
  if (stop.is_set()) throw ConnectorError(EXPIRED_OR_STOPPED);
  if (const PrinterState state = awake_state(stop); state != PrinterState::ready) {
    throw ConnectorError(
        state == PrinterState::busy ? FailureCode::printer_busy : FailureCode::refused, NOT_READY);
  }
  // Read-only: a file replaced on the printer since its verified upload is
  // never started, and the job stays "failed" since nothing was sent.
  confirm_listed(upload->path, upload->listed_bytes(), expiry, stop);
  report_(TransferProgress::Step::starting, 0, 0);
  // The gateway's own read-only checks (on a Kobra X the spools, the file
  // and the idle state) still end on a stop; the mark comes right before
  // the start request itself.
  std::optional<StopScope> shielded;
  SendingMark sending([&] {
    if (stop.is_set() || expired(expiry, seams_.clock())) {
      throw ConnectorError(EXPIRED_OR_STOPPED);
    }
    begin_sending();
    // After the durable mark, so that a crash in between leaves the job
    // "unknown" rather than an upload that can never start.
    if (kind_.one_start_per_upload) db.reserve_kobra_start(*job.parent_id);
    // A request on its way to the printer runs to its own bound: cutting it
    // short would only make its outcome unknown.
    shielded.emplace(nullptr);
  });
  StartOptions options;
  if (kind_.one_start_per_upload) {
    options.slots = job.slots;
    options.sha256 = job.sha256;
    options.expires = expiry;
  }
  gateway_.start(upload->path, options, sending);
  return upload->path;
}

void JobRunner::check_free_space(std::int64_t bytes) {
  std::optional<std::int64_t> free;
  try {
    free = gateway_.free_space();
  } catch (...) {
    // A printer that does not say leaves the upload to find out.
    trace_failure("free space", std::current_exception());
    return;
  }
  if (free && *free < bytes)
    throw ConnectorError(FailureCode::printer_full, LINE_NOT_SENT_NO_SPACE);
}

Settled JobRunner::after_sending(JobKind kind, const std::string& file,
                                 std::optional<std::int64_t> bytes, const FailureInfo& failure,
                                 const StopFlag& stop) {
  // The printer answered, and said no: nothing was stored or started.
  if (failure.code == FailureCode::printer_busy) {
    return {JobOutcome::failed, std::nullopt, {LINE_NOT_SENT_BUSY, LineClass::job}};
  }
  if (failure.http_status && *failure.http_status >= 400 && *failure.http_status < 500) {
    return {JobOutcome::failed, std::nullopt, {LINE_REFUSED, LineClass::job}};
  }
  // A proxy's "bad gateway" or "timed out" is no answer of the printer's.
  const bool from_proxy =
      failure.http_status && *failure.http_status >= 502 && *failure.http_status <= 504;
  const auto wait =
      unanswered(failure.code) || from_proxy ? seams_.settle_wait : std::chrono::milliseconds{0};
  return settle(kind, file, bytes, wait, stop);
}

Settled JobRunner::settle_earlier(Journal& journal, const std::string& id) {
  const StopFlag never;
  const std::optional<JobFacts> facts = journal.job_facts(id);
  if (!facts || !facts->kind) {
    return {JobOutcome::unknown, std::nullopt, {LINE_MAYBE_SENT, LineClass::job_to_check}};
  }
  const bool upload = *facts->kind == JobKind::upload;
  return settle(*facts->kind, upload ? id + kind_.upload_suffix : facts->file.value_or(""),
                facts->bytes, std::chrono::milliseconds{0}, never);
}

Settled JobRunner::settle(JobKind kind, const std::string& file, std::optional<std::int64_t> bytes,
                          std::chrono::milliseconds wait, const StopFlag& stop) {
  Settled unknown{JobOutcome::unknown, std::nullopt, {LINE_MAYBE_SENT, LineClass::job_to_check}};
  if (!gateway_.can_be_asked() || file.empty() || (kind == JobKind::upload && !bytes)) {
    return unknown;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  std::chrono::milliseconds pause{250};
  for (int asked = 0;; ++asked) {
    bool absent = false;
    {
      // The first question is asked even after a stop: one read-only
      // request, within its own bound, is all it costs to know.
      std::optional<StopScope> shielded;
      if (asked == 0) shielded.emplace(nullptr);
      try {
        if (kind == JobKind::upload) {
          const std::optional<ListedFile> listed = gateway_.listed_upload(file);
          if (listed && listed->bytes == bytes) {
            return {JobOutcome::succeeded, listed->path, {LINE_SETTLED_UPLOADED, LineClass::job}};
          }
          // Listed with another size: still arriving, or not ours.
          absent = !listed;
        } else if (gateway_.printing_file() == file) {
          return {JobOutcome::succeeded, file, {LINE_SETTLED_STARTED, LineClass::job}};
        }
      } catch (...) {
        trace_failure("settle", std::current_exception());
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      if (absent) {
        return {JobOutcome::failed, std::nullopt, {LINE_SETTLED_NOT_UPLOADED, LineClass::job}};
      }
      return unknown;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    if (stop.wait(std::min(pause, left))) return unknown;
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
  }
}

}  // namespace vx
