#include "agent.h"

#include "job.h"
#include "journal.h"
#include "transfer.h"

#include "core/constants.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/handles.h"
#include "core/http.h"
#include "core/settings.h"
#include "core/text.h"
#include "kobra/kobra_start.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <system_error>

#ifndef VX_STORAGE_HOST_SUFFIX
#define VX_STORAGE_HOST_SUFFIX ".supabase.co"
#endif

namespace vx {
namespace {

// The downloaded file is not the one the job announced: longer than its
// size, or another checksum.
class FileMismatchError : public ConnectorError {
 public:
  using ConnectorError::ConnectorError;
};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// True when a 206 reply's Content-Range ("bytes FIRST-LAST/TOTAL") takes a
// file of `total` bytes up exactly at `from` and runs to its end.
bool continues(const Headers& headers, std::int64_t from, std::int64_t total) {
  std::optional<std::string> range = header_value(headers, "Content-Range");
  if (!range || range->size() < 6 || !iequals(std::string_view(*range).substr(0, 6), "bytes ")) {
    return false;
  }
  std::string_view rest = std::string_view(*range).substr(6);
  std::int64_t first = -1;
  std::int64_t last = -1;
  std::int64_t whole = -1;
  auto number = [&rest](std::int64_t& out, char end) {
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
    if (ec != std::errc() || ptr == rest.data()) return false;
    rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()));
    if (end == '\0') return rest.empty();
    if (rest.empty() || rest.front() != end) return false;
    rest.remove_prefix(1);
    return true;
  };
  return number(first, '-') && number(last, '/') && number(whole, '\0') && first == from &&
         last == total - 1 && whole == total;
}

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The curl option that carries a request's whole time limit is a `long` of
// milliseconds, 32 bits on Windows; an expiry further off than this bounds
// a download only by its waits and its rate floor.
constexpr std::chrono::hours LONGEST_EXPIRY{24 * 20};

// When a job that expires at `expires` by a wall clock reading `now` expires
// on the steady clock: now for a time that passed (or a NaN), nothing for a
// job without a readable one or one too far off to bound.
std::optional<SteadyTime> expiry_deadline(const std::optional<std::string>& expires, WallTime now) {
  if (!expires) return std::nullopt;
  ExpiryTime expiry;
  try {
    expiry = parse_expiry(*expires);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::chrono::duration<double> left = expiry - now;
  const SteadyTime steady_now = SteadyClock::now();
  if (!(left.count() > 0)) return steady_now;  // passed, or NaN
  if (left >= LONGEST_EXPIRY) return std::nullopt;
  return steady_now + std::chrono::ceil<std::chrono::milliseconds>(left);
}

std::string reading_value(const Json* value, const char* none) {
  if (!value || value->is_null()) return none;
  if (value->is_string()) return value->get<std::string>();
  return json_text(*value);
}

}  // namespace

void print_line(const StatusLine& line) {
  std::cout << line.text << std::endl;
}

std::optional<DownloadValidator> DownloadValidator::of(const Headers& headers) {
  // A weak entity tag may not guard a range: only a byte-for-byte equal file
  // may be continued.
  std::optional<std::string> tag = header_value(headers, "ETag");
  if (tag && !tag->empty() && tag->rfind("W/", 0) != 0) return DownloadValidator{"ETag", *tag};
  std::optional<std::string> modified = header_value(headers, "Last-Modified");
  if (modified && !modified->empty()) return DownloadValidator{"Last-Modified", *modified};
  return std::nullopt;
}

bool DownloadValidator::same_as(const Headers& headers) const {
  return header_value(headers, header) == value;
}

bool marked_removed(const std::filesystem::path& directory, const std::string& id) {
  File file = open_file(directory / REMOVED_MARK, "rb");
  if (!file) return false;
  char text[128];
  const std::size_t n = std::fread(text, 1, sizeof text, file.get());
  return std::string_view(text, n) == id;
}

const std::string& storage_host_suffix() {
  static const std::string suffix = lower(VX_STORAGE_HOST_SUFFIX);
  return suffix;
}

bool download_address_allowed(const std::string& address, const ConnectionRecord& record) {
  if (record.development.value_or(false) && record.origin) {
    const std::string& text = *record.origin;
    auto parsed = boost::urls::parse_uri(text);
    if (parsed) {
      std::string host = lower(std::string(parsed->encoded_host()));
      if ((host == "localhost" || host == "127.0.0.1") &&
          starts_with(address, text + LOCAL_FILE_PATH)) {
        return true;
      }
    }
  }

  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (lower(std::string(url.scheme())) != "https" || url.has_userinfo()) return false;
  // Only a plain host name: a percent-encoded or otherwise unusual host could
  // be read differently by the HTTP client than by this check.
  if (url.host_type() != boost::urls::host_type::name) return false;
  std::string host = lower(std::string(url.encoded_host()));
  if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos) {
    return false;
  }
  const std::string& suffix = storage_host_suffix();
  if (host.size() < suffix.size() ||
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  if (!starts_with(url.encoded_path(), STORAGE_PATH)) return false;
  // The client resolves dot segments before sending, which would leave the
  // transfer folder.
  for (auto segment : url.segments()) {
    if (segment == "." || segment == "..") return false;
  }
  return true;
}

std::string telemetry_line(const Json& reading) {
  const Json* state = member(reading, "jobState");
  std::string job_state =
      !state || state->is_null() ||
              (state->is_string() && state->get_ref<const std::string&>().empty())
          ? std::string("status received")
          : reading_value(state, "");
  return "Connected · Kobra X beta · " + job_state + " · Nozzle " +
         reading_value(member(reading, "nozzleC"), "—") + " °C · Bed " +
         reading_value(member(reading, "bedC"), "—") + " °C";
}

namespace {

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

Agent::Agent(ConnectionRecord config_, LogSink log_, std::filesystem::path directory_,
             AgentSeams seams)
    : config(std::move(config_)),
      log(std::move(log_)),
      directory(std::move(directory_)),
      gateway(gateway_factory(seams)(config)),
      journal_path(directory / JOURNAL_FILE),
      kind_(record_kind(config)),
      seams_(std::move(seams)) {
  if (!seams_.open_journal) {
    seams_.open_journal = [](const std::filesystem::path& file) {
      return std::make_unique<Journal>(file);
    };
  }
  std::filesystem::create_directories(directory);
}

const std::string& Agent::connection_id() const {
  return config.id;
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

Json Agent::cloud(const std::string& action, const Json& values) {
  Headers ignored;
  return cloud_reply(action, values, ignored);
}

Json Agent::cloud_reply(const std::string& action, const Json& values, Headers& headers) {
  Json body = Json::object();
  body["id"] = config.id;
  body["action"] = action;
  for (const auto& [name, value] : values.items()) body[name] = value;
  FetchOptions options;
  options.data = std::move(body);
  options.headers = {{"Authorization", "Bearer " + config.token.value()}};
  options.timeout = std::chrono::seconds(15);
  return fetch_json_with_headers(config.origin.value() + AGENT_PATH, options, headers);
}

void Agent::run() {
  // Every network wait of the loop ends soon after a stop.
  StopScope scope(&stop);
  while (!stop.is_set()) {
    std::chrono::milliseconds pause = seams_.wait;
    try {
      if (std::optional<Outcome> outcome = cycle()) {
        pause = pause_after(*outcome);
        // The outcome goes out now; only the next poll waits.
        report_outcomes();
      }
    } catch (const HttpStatusError& e) {
      if (e.status() == 401) {
        note_failure(AgentHealth::Service::removed, e.status());
        try {
          replace_data_file(directory, REMOVED_MARK, "connection-removed.tmp", config.id,
                            FileAccess::default_modes);
        } catch (const StorageError&) {
          // Only a later diagnosis misses it; the line below still says so.
        }
        log({LINE_REMOVED, LineClass::needs_user});
        return;
      }
      note_failure(AgentHealth::Service::unavailable, e.status());
      log({LINE_UNAVAILABLE, LineClass::reconnecting});
    } catch (const JournalUnusableError& e) {
      log({e.what(), LineClass::trouble});
    } catch (const StorageError&) {
      log({LINE_STORAGE, LineClass::trouble});
    } catch (...) {
      if (stop.is_set()) break;  // the stop cut a call short; nothing to report
      note_failure(AgentHealth::Service::unreachable, std::nullopt);
      log({LINE_INTERRUPTED, LineClass::reconnecting});
    }
    stop.wait(pause);
  }
}

std::chrono::milliseconds Agent::pause_after(const Outcome& outcome) {
  std::chrono::milliseconds pause = std::min(seams_.job_pause, seams_.wait);
  if (!outcome.at_once) {
    at_once_jobs_ = 0;
    at_once_line_.reset();
    return pause;
  }
  // 1, 2, 4, ... times the least pause, up to the poll wait.
  for (int i = 1; i < at_once_jobs_ && pause < seams_.wait; ++i) pause *= 2;
  return std::min(pause, std::chrono::milliseconds(seams_.wait));
}

std::unique_ptr<Journal> Agent::open_journal() {
  std::unique_ptr<Journal> journal = seams_.open_journal(journal_path);
  if (!journal_verified_) {
    journal->verify();
    journal_verified_ = true;
  }
  return journal;
}

void Agent::note_journal(std::optional<JournalProblem> problem) {
  std::lock_guard lock(health_mutex_);
  health_.journal = problem;
}

// Sends this connection's unreported outcomes, oldest first; each leaves the
// journal once the service has accepted it. A failure ends the cycle, and
// the next one begins with the same outcome.
void Agent::report_outcomes() {
  std::error_code ignored;
  if (!std::filesystem::exists(std::filesystem::symlink_status(journal_path, ignored))) return;
  std::unique_ptr<Journal> journal = open_journal();
  for (const auto& outcome : journal->unreported(connection_id())) {
    Json values = Json::object();
    values["jobId"] = outcome.id;
    values["status"] = wire_name(outcome.status);
    values["path"] = outcome.path ? Json(*outcome.path) : Json(nullptr);
    cloud("result", values);
    journal->mark_reported(outcome.id);
  }
}

// One cycle; the outcome of the job it ran, if any, so that the next cycle
// begins after a short pause rather than the poll wait.
std::optional<Outcome> Agent::cycle() {
  // The journal never keeps the printer's status or the poll from the
  // service: a journal that cannot be used is named instead of the state
  // line, and holds back only the jobs.
  std::optional<StatusLine> storage;
  bool locked = false;
  try {
    report_outcomes();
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
  if (storage) log(*storage);

  const StatusCheck check = check_status(*gateway);
  std::optional<Json> reading;
  if (check.pair.state != PrinterState::error) reading = gateway->telemetry();
  note_printer(check);
  Json values = Json::object();
  values["status"] = wire_name(check.pair.state);
  values["device"] = check.pair.device;
  values["telemetry"] = reading ? *reading : Json(nullptr);
  values["uploadOnly"] = kind_.upload_only;
  values["startCapability"] = kind_.start_capability ? Json(kind_.start_capability) : Json(nullptr);
  Headers headers;
  const Json reply = cloud_reply("poll", values, headers);
  const std::optional<std::string> clock = note_answer(headers);

  // A journal that cannot be used holds back every job, and a clock far
  // off makes every job look expired: while the printer answers, that is
  // what the user needs to hear first.
  if (storage) {
    // Said above, in place of the state line.
  } else if (clock && check.pair.state != PrinterState::error) {
    log({*clock, LineClass::trouble});
  } else {
    log(state_line(check.pair.state, check.stale));
    if (reading && is_set(*reading)) log({telemetry_line(*reading), LineClass::connected});
  }

  if (!reply.is_object()) throw PlainFailure("poll reply is not an object");
  const Json* job = member(reply, "job");
  if (!is_set(job) || stop.is_set()) {
    at_once_jobs_ = 0;
    at_once_line_.reset();
    return std::nullopt;
  }
  if (!job->is_object() || !job->contains("id")) throw PlainFailure("job without id");
  // Found locked a moment ago: the job waits with the service rather than
  // for the lock a second time.
  if (locked) throw JournalUnusableError(JournalProblem::locked);
  return execute(*job);
}

void Agent::note_printer(const StatusCheck& check) {
  std::lock_guard lock(health_mutex_);
  health_.printer = check;
}

std::optional<std::string> Agent::note_answer(const Headers& headers) {
  const WallTime now = seams_.clock();
  std::optional<std::chrono::milliseconds> skew;
  if (std::optional<std::string> date = header_value(headers, "Date")) {
    if (std::optional<WallTime> service = parse_http_date(*date)) skew = clock_skew(now, *service);
  }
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

Outcome Agent::answer_unrecorded(const std::string& id, JobOutcome status, const StatusLine& line) {
  report(TransferProgress::Step::ended, 0, 0);
  log_job_line(line, true);
  Json values = Json::object();
  values["jobId"] = id;
  values["status"] = wire_name(status);
  values["path"] = nullptr;
  cloud("result", values);
  return {status, std::nullopt, true};
}

void Agent::log_job_line(const StatusLine& line, bool at_once) {
  if (at_once) {
    ++at_once_jobs_;
    // A service that hands out job after job that ends alike hears each
    // outcome, but the user reads the line once.
    if (at_once_line_ == line) return;
    at_once_line_ = line;
  } else {
    at_once_jobs_ = 0;
    at_once_line_.reset();
  }
  log(line);
}

void Agent::prune_journal(Journal& journal) {
  const auto now = std::chrono::steady_clock::now();
  if (now - pruned_at_ < seams_.prune_every) return;
  pruned_at_ = now;
  try {
    journal.prune(epoch_ms(seams_.clock()));
  } catch (const StorageError&) {
    // Tried again at a later job; nothing depends on it meanwhile.
  }
}

Outcome Agent::execute(const Json& json) {
  const std::string& id = job_id(json);
  if (!job_fields_fit(json)) {
    // Too long to record: refused the way an id that cannot name a file is,
    // without a row that would grow the journal by the service's whim.
    return answer_unrecorded(id, JobOutcome::failed, {LINE_NOT_SENT, LineClass::job});
  }
  std::unique_ptr<Journal> journal;
  try {
    journal = open_journal();
    note_journal(std::nullopt);
  } catch (const JournalUnusableError& e) {
    note_journal(e.problem());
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
             .connection = connection_id(),
             .kind = job.kind_word,
             .hash = job.sha256,
             .recorded_ms = epoch_ms(seams_.clock()),
             .bytes = job.kind == JobKind::upload ? job.bytes : std::nullopt});

  Outcome outcome{JobOutcome::failed, std::nullopt};
  bool writing = false;
  bool storage = false;
  bool mismatch = false;
  bool not_on_printer = false;  // the file to start is not the one uploaded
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
      outcome.path = send_upload(job, expiry, begin_sending);
    } else if (job.kind == JobKind::start) {
      outcome.path = send_start(job, db, expiry, begin_sending);
    } else {
      throw ConnectorError(UNSUPPORTED_REQUEST);
    }
    outcome.status = JobOutcome::succeeded;
  } catch (...) {
    // The failure's own text may name an address or a raw reply; only the
    // outcome and a fixed line leave here.
    outcome = {writing ? JobOutcome::unknown : JobOutcome::failed, std::nullopt};
    try {
      throw;
    } catch (const StorageError&) {
      storage = true;  // the transfer file could not be written
    } catch (const FileMismatchError&) {
      mismatch = true;
    } catch (const FileNotIdentifiedError&) {
      not_on_printer = true;
    } catch (...) {
    }
  }

  report(TransferProgress::Step::ended, 0, 0);
  // The line follows the stored outcome: when it cannot be stored, the
  // storage line of the loop is all the user sees, and the row stays
  // "unknown".
  db.write_outcome(job.id, outcome.status, outcome.path);
  prune_journal(db);
  // Nothing reached the printer: a refusal the service can repeat at will.
  outcome.at_once = outcome.status == JobOutcome::failed && !writing;
  if (outcome.status == JobOutcome::succeeded) {
    log_job_line({kind_.app_handoff             ? LINE_BAMBU_SENT
                  : job.kind == JobKind::upload ? LINE_UPLOADED
                                                : LINE_STARTED,
                  LineClass::job},
                 false);
  } else if (writing) {
    log_job_line({LINE_MAYBE_SENT, LineClass::job_to_check}, false);
  } else if (storage) {
    log_job_line({LINE_STORAGE, LineClass::trouble}, outcome.at_once);
  } else if (mismatch) {
    log_job_line({LINE_NOT_SENT_MISMATCH, LineClass::job}, outcome.at_once);
  } else if (not_on_printer) {
    log_job_line({kobra::FILE_NOT_IDENTIFIED, LineClass::job}, outcome.at_once);
  } else if (stop.is_set()) {
    log_job_line({LINE_NOT_SENT_STOPPED, LineClass::job}, outcome.at_once);
  } else {
    log_job_line({LINE_NOT_SENT, LineClass::job}, outcome.at_once);
  }
  return outcome;
}

std::string Agent::send_upload(const Job& job, ExpiryTime expiry,
                               const std::function<void()>& begin_sending) {
  // The id becomes the printer's file name: one that cannot be fails
  // before anything is downloaded.
  const std::string name = job.id + kind_.upload_suffix;
  if (!is_job_file_name(name, kind_.upload_suffix)) throw ConnectorError(INVALID_JOB_ID);
  TransferFolder folder(directory / TRANSFERS_FOLDER);
  const auto file = folder.path / "job.gcode";
  download(job, file);
  if (stop.is_set() || expired(expiry, seams_.clock()) ||
      gateway->status().state != PrinterState::ready) {
    throw ConnectorError(NOT_READY_OR_EXPIRED);
  }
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
        report(TransferProgress::Step::sending, 0, total);
      },
      [&](std::int64_t sent) { report(TransferProgress::Step::sending, sent, total); });
  return gateway->upload(file, name, sending);
}

std::string Agent::send_start(const Job& job, Journal& db, ExpiryTime expiry,
                              const std::function<void()>& begin_sending) {
  if (!job.parent_id) throw ConnectorError(NO_MATCHING_UPLOAD);
  auto upload = db.find_upload(*job.parent_id, connection_id(), job.sha256);
  if (!upload || job.path != upload->path) throw ConnectorError(NO_MATCHING_UPLOAD);
  if (gateway->status().state != PrinterState::ready || stop.is_set()) {
    throw ConnectorError(NOT_READY);
  }
  // Read-only: a file replaced on the printer since its verified upload is
  // never started, and the job stays "failed" since nothing was sent.
  gateway->confirm_file(upload->path, upload->bytes);
  report(TransferProgress::Step::starting, 0, 0);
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
  gateway->start(upload->path, options, sending);
  return upload->path;
}

void Agent::download(const Job& job, const std::filesystem::path& destination) {
  if (!job.download_url) throw PlainFailure("job member missing: downloadUrl");
  const std::string& address = *job.download_url;
  if (!download_address_allowed(address, config)) throw ConnectorError(UNEXPECTED_STORAGE);

  if (!job.bytes) throw ConnectorError(INVALID_SIZE);
  const std::int64_t bytes = *job.bytes;
  report(TransferProgress::Step::downloading, 0, bytes);
  const std::string& sha256 = job.sha256;

  // Made before the request, so that a digest OpenSSL cannot start fails
  // before any byte is fetched; the writer takes it over once the file is
  // open. A download that starts over makes a new one.
  std::optional<Digest> digest(std::in_place, Digest::Kind::sha256);
  File file;
  std::optional<DigestWorker> writer;  // declared after the file: it goes first
  std::int64_t size = 0;
  auto open = [&] {
    file = open_file(destination, "wb");
    if (!file) return false;
    writer.emplace(digest ? std::move(*digest) : Digest(Digest::Kind::sha256), file.get());
    digest.reset();
    return true;
  };
  // Drops what has come so far: the file is emptied when the next byte
  // arrives, and the digest begins anew, so it covers the file once.
  auto start_over = [&] {
    writer.reset();
    file.reset();
    size = 0;
  };

  // What may be taken up again after a break, and what an answer to a
  // resumed request must show to be the same file.
  std::optional<DownloadValidator> validator;
  bool answered = false;  // a 2xx reply of this job's address came
  int resumes = 0;
  std::chrono::milliseconds pause = seams_.resume_pause;
  // The job's expiry ends every request and every pause between two.
  const std::optional<SteadyTime> deadline = expiry_deadline(job.expires, seams_.clock());
  auto time_left = [&deadline]() -> std::optional<std::chrono::milliseconds> {
    if (!deadline) return std::nullopt;
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()),
                    std::chrono::milliseconds::zero());
  };

  enum class Stop { none, exceeded, stopped, storage, rejected };
  for (;;) {
    Stop why = Stop::none;
    const bool ranged = size > 0 && validator.has_value();
    if (size > 0 && !ranged) start_over();  // nothing to check a resumed body against

    HttpRequest request;
    request.url = address;
    request.timeout = seams_.download_idle;
    request.floor = seams_.download_floor;
    if (const auto left = time_left()) {
      if (*left <= std::chrono::milliseconds::zero()) throw ConnectorError(EXPIRED_OR_STOPPED);
      request.total = *left;
    }
    if (ranged) {
      request.headers = {{"Range", "bytes=" + std::to_string(size) + "-"},
                         {"If-Range", validator->value}};
    }
    // Never throws: it runs inside the HTTP client's callback.
    request.reply_started = [&](long status, const Headers& headers) {
      if (status < 200 || status > 299) return;
      answered = true;
      if (ranged && status == 206 && continues(headers, size, bytes) &&
          validator->same_as(headers)) {
        return;  // the rest of the same file, from where it broke off
      }
      if (!ranged || status == 200) {
        // The whole file from its first byte: a first answer, or a server
        // that would not (or, for a changed file, should not) resume.
        if (ranged) start_over();
        validator = DownloadValidator::of(headers);
        return;
      }
      why = Stop::rejected;  // a part that does not continue this file
    };
    BodySink sink = [&](std::string_view piece) {
      if (why == Stop::rejected) return false;
      if (stop.is_set()) {
        why = Stop::stopped;
        return false;
      }
      if (!file && !open()) {
        why = Stop::storage;
        return false;
      }
      while (!piece.empty()) {
        auto chunk = piece.substr(0, CHUNK_BYTES);
        piece.remove_prefix(chunk.size());
        size += static_cast<std::int64_t>(chunk.size());
        if (size > bytes) {
          why = Stop::exceeded;
          return false;
        }
        if (!writer->add(chunk)) {
          why = Stop::storage;
          return false;
        }
      }
      report(TransferProgress::Step::downloading, size, bytes);
      return true;
    };

    try {
      HttpResult result = http_send(request, sink);
      switch (why) {
        case Stop::exceeded:
          throw FileMismatchError(EXCEEDED_SIZE);
        case Stop::stopped:
          throw ConnectorError(EXPIRED_OR_STOPPED);
        case Stop::storage:
          throw StorageError("the transfer file could not be written");
        case Stop::rejected:
          throw PlainFailure("the resumed part does not continue the file");
        case Stop::none:
          break;
      }
      if (result.stopped) throw PlainFailure("download stopped");
      break;
    } catch (const StoppedError&) {
      throw;
    } catch (const TooSlowError&) {
      // A body that keeps moving below the floor is not taken up again: the
      // floor bounds the whole download, resumes included. A body that went
      // silent for the idle limit (a stall) fails as a plain NetworkError
      // instead, and is taken up again below.
      throw;
    } catch (const std::exception& error) {
      // A resumed request the server refused, or answered with a part that
      // does not continue the file, starts the file over.
      const bool refused = why == Stop::rejected ||
                           (ranged && dynamic_cast<const HttpStatusError*>(&error) != nullptr);
      if (!refused && dynamic_cast<const NetworkError*>(&error) == nullptr) throw;
      // Every byte came and only the end of the exchange failed: the
      // checks below tell whether the file is whole.
      if (size == bytes && !refused) break;
      // The request ran into the job's expiry.
      if (const auto left = time_left(); left && *left <= std::chrono::milliseconds::zero()) {
        throw ConnectorError(EXPIRED_OR_STOPPED);
      }
      if (refused) start_over();
      if (!answered || resumes >= DOWNLOAD_RESUMES || !may_resume(job)) throw;
      ++resumes;
      const auto left = time_left();
      if (stop.wait(left ? std::min(pause, *left) : pause)) {
        throw ConnectorError(EXPIRED_OR_STOPPED);
      }
      pause *= 2;
    }
  }
  if (!file && !open()) throw StorageError("the transfer file could not be written");
  std::optional<std::string> actual = writer->finish();
  if (!actual) throw StorageError("the transfer file could not be written");
  writer.reset();
  if (std::fclose(file.release()) != 0)
    throw StorageError("the transfer file could not be written");

  report(TransferProgress::Step::verifying, size, bytes);
  if (size != bytes || *actual != sha256) throw FileMismatchError(VERIFICATION_FAILED);
}

bool Agent::may_resume(const Job& job) const {
  if (stop.is_set() || !job.expires) return false;
  try {
    return !expired(parse_expiry(*job.expires), seams_.clock());
  } catch (const std::exception&) {
    return false;
  }
}

void Agent::report(TransferProgress::Step step, std::int64_t done, std::int64_t total) {
  if (!seams_.progress) return;
  auto percent = [](std::int64_t part, std::int64_t whole) {
    return whole > 0 ? part * 100 / whole : 0;
  };
  if (step == reported_.step && total == reported_.total &&
      percent(done, total) == percent(reported_.done, reported_.total) &&
      step != TransferProgress::Step::ended) {
    return;
  }
  reported_ = {step, done, total};
  try {
    seams_.progress(reported_);
  } catch (...) {
    // What shows the progress never stops the job.
  }
}

}  // namespace vx
