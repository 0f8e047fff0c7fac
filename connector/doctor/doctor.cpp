/*
 * Checks in a fixed order whether the connector can work, and reports each check as a verdict with
 * a detail and often a remedy. diagnose() gathers the steps: this computer first, then the saved
 * connection, then the service and the printer, which both need the saved record and are left out
 * without one. Where a running connector supplies its health, its findings replace fresh requests
 * to the service and, if it holds one, a fresh printer status. The seams let a caller supply the
 * clock, the time limit and some of the probes. Text, JSON and the exit code are all drawn from
 * the one finished report.
 */
#include "doctor.h"

#include "agent/folder_claim.h"
#include "agent/journal.h"
#include "agent/saved_connection.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/handles.h"
#include "core/http.h"
#include "core/platform.h"
#include "core/random.h"
#include "core/tcp.h"
#include "core/text.h"
#include "core/url.h"
#include "gateways/bambu.h"
#include "gateways/gateway.h"
#include "kobra/kobra_pairing.h"
#include "kobra/kobra_trust.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>

namespace vx {
namespace {

namespace fs = std::filesystem;

DoctorStep step(DoctorCheck check, Verdict verdict, std::string detail, std::string todo = {}) {
  const DoctorCheckName& name = check_name(check);
  return {name.id, name.title, verdict, std::move(detail), std::move(todo)};
}

DoctorStep skipped(DoctorCheck check, std::string why) {
  return step(check, Verdict::skipped, std::move(why));
}

// The kind step's title names the kind the connection was paired with.
DoctorStep kind_step(const PrinterKind& kind, Verdict verdict, std::string detail,
                     std::string todo = {}) {
  DoctorStep made = step(DoctorCheck::printer_kind, verdict, std::move(detail), std::move(todo));
  // Replaces the general title that step() took from the name table.
  made.title = fill(DOCTOR_TITLE_PRINTER_KIND, {kind.device});
  return made;
}

// A size as people read disk space: MB below a gigabyte, else GB.
std::string megabytes(std::uintmax_t bytes) {
  char text[64];
  const double value = static_cast<double>(bytes);
  // A small job in megabytes would read "0.0 MB".
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1000000) {
    // Units are decimal and whole KB are cut, not rounded: 1,999 bytes read "1 KB", while
    // 2,500,000 read "2.5 MB".
    std::snprintf(text, sizeof text, "%llu KB", static_cast<unsigned long long>(bytes / 1000));
  } else if (value < 1e9) {
    std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.1f GB", value / 1e9);
  }
  return text;
}

// --- This computer -------------------------------------------------------

DoctorStep folder_step(const fs::path& directory) {
  constexpr DoctorCheck check = DoctorCheck::data_folder;
  const std::string path = platform::path_text(directory);
  // Asked before anything is created, so a refused folder is neither made nor probed. The
  // refusal's own text becomes the remedy.
  if (const char* refusal = folder_refusal(directory)) {
    return step(check, Verdict::failed, fill(DOCTOR_FOLDER_NOT_OWN, {path}), refusal);
  }
  std::error_code ec;
  // The result is not looked at here: if the folder could not be made, opening the probe below
  // fails and gives the verdict.
  fs::create_directories(directory, ec);
  // A real write: a folder can look writable by its modes and still refuse
  // (a read-only disk, a full one, another owner).
  // A name of its own, created afresh: a file or link planted under a fixed
  // name is never opened, so the probe cannot write through it.
  const fs::path probe = directory / ("doctor.probe." + hex(secure_random(8)));
  bool written = false;
#ifdef _WIN32
  const char* mode = "wb";
#else
  // "x" makes the open fail when the name already exists.
  const char* mode = "wbx";
#endif
  if (File file = open_file(probe, mode)) {
    written = std::fputc('x', file.get()) != EOF;
    // Buffered bytes may reach the disk only at the close, so a full disk can show up here first.
    // fclose() stands left of the && so that it runs even after a failed write, and release()
    // keeps `file` from closing the handle a second time.
    written = std::fclose(file.release()) == 0 && written;
  }
  // Runs after a failed write too, so that a half-made probe does not stay behind. Whether the
  // removal worked does not change the verdict.
  fs::remove(probe, ec);
  if (!written) {
    return step(check, Verdict::failed, fill(DOCTOR_FOLDER_NOT_WRITABLE, {path}),
                DOCTOR_FOLDER_MAKE_WRITABLE);
  }
  return step(check, Verdict::ok, fill(DOCTOR_FOLDER_WRITABLE, {path}));
}

DoctorStep space_step(const fs::path& directory, const DoctorSeams& seams) {
  constexpr DoctorCheck check = DoctorCheck::free_space;
  std::optional<std::uintmax_t> free;
  // The seam replaces the query entirely; an empty answer from it counts as unknown, as a failed
  // query does.
  if (seams.free_space) {
    free = seams.free_space(directory);
  } else {
    std::error_code ec;
    fs::space_info info = fs::space(directory, ec);
    // `available` is what an ordinary process may use; it can be less than the free space of the
    // disk.
    if (!ec) free = info.available;
  }
  if (!free) return skipped(check, DOCTOR_SPACE_UNKNOWN);
  // A job's file is downloaded into the data folder before it is sent.
  std::uintmax_t largest = 0;
  try {
    // The largest recent job stands in for the size of the next one.
    for (const RecentJob& job : read_recent_jobs(directory)) {
      // The size is signed and may be absent. Testing for above zero comes before the cast, which
      // would turn -1 into an enormous number.
      if (job.bytes && *job.bytes > 0) {
        largest = std::max(largest, static_cast<std::uintmax_t>(*job.bytes));
      }
    }
  } catch (const std::exception&) {
    // An unreadable journal leaves nothing to compare with.
  }
  // Room for the journal and the settings beside the largest file.
  const std::uintmax_t needed = largest + CHUNK_BYTES;
  // The detail names the largest job only if there was one; without any, the requirement is the
  // fixed reserve alone.
  const std::string detail =
      largest > 0 ? fill(DOCTOR_SPACE_FREE_LARGEST_JOB, {megabytes(*free), megabytes(largest)})
                  : fill(DOCTOR_SPACE_FREE, {megabytes(*free)});
  // The comparison also protects the subtraction below: these are unsigned numbers, and `needed -
  // *free` would wrap if more were free than needed.
  if (*free < needed) {
    return step(check, Verdict::failed, detail,
                fill(DOCTOR_SPACE_FREE_MORE, {megabytes(needed - *free)}));
  }
  return step(check, Verdict::ok, detail);
}

DoctorStep journal_step(const fs::path& directory) {
  constexpr DoctorCheck check = DoctorCheck::job_history;
  const JournalCondition condition = check_journal(directory);
  // A folder without a journal is a normal state, not a fault.
  if (!condition.present) return step(check, Verdict::ok, DOCTOR_JOURNAL_NONE);
  if (!condition.problem) return step(check, Verdict::ok, DOCTOR_JOURNAL_OK);
  // These starting values are the answer for `unreadable`, whose case leaves them alone; the other
  // cases overwrite both.
  const char* detail = DOCTOR_JOURNAL_UNREADABLE;
  const char* todo = DOCTOR_JOURNAL_CHECK_DISK;
  switch (*condition.problem) {
    case JournalProblem::damaged:
      detail = DOCTOR_JOURNAL_DAMAGED;
      todo = DOCTOR_JOURNAL_START_NEW;
      break;
    case JournalProblem::newer:
      detail = DOCTOR_JOURNAL_NEWER;
      todo = DOCTOR_JOURNAL_NEWER_TODO;
      break;
    case JournalProblem::not_a_file:
      detail = DOCTOR_JOURNAL_NOT_A_FILE;
      todo = DOCTOR_JOURNAL_START_NEW;
      break;
    case JournalProblem::locked:
      detail = DOCTOR_JOURNAL_LOCKED;
      todo = DOCTOR_JOURNAL_LOCKED_TODO;
      break;
    case JournalProblem::unreadable:
      break;
  }
  return step(check, Verdict::failed, detail, todo);
}

// --- The saved connection ------------------------------------------------

struct Saved {
  DoctorStep line;
  // Empty when nothing could be loaded, which ends the diagnosis. It is set even beside a failed
  // line when the service has removed the connection, so that the service and the printer are
  // still checked.
  std::optional<ConnectionRecord> record;
};

Saved saved_step(const fs::path& directory, bool development, const DoctorSeams& seams) {
  constexpr DoctorCheck check = DoctorCheck::saved_connection;
  std::optional<ConnectionRecord> record;
  try {
    record = load_saved_connection(directory, development);
  } catch (const UnsafeKeyError& e) {
    // Caught ahead of the general handler because this error's message tells the user what to do;
    // it is passed on as the remedy.
    return {step(check, Verdict::failed, DOCTOR_SAVED_KEY_NOT_PRIVATE, e.what()), std::nullopt};
  } catch (const std::exception&) {
    return {step(check, Verdict::failed, DOCTOR_SAVED_UNREADABLE, DOCTOR_PAIR_AGAIN), std::nullopt};
  }
  if (!record) {
    return {step(check, Verdict::failed, DOCTOR_SAVED_NONE, DOCTOR_SAVED_PAIR_FIRST), std::nullopt};
  }
  const std::string device = record->kind->device;
  // Kinds without an address of their own are named by device alone.
  const std::string what = record->kind->has_address
                               ? fill(DOCTOR_SAVED_PRINTER_AT, {device, record->url.value_or("")})
                               : device;
  // Either source is enough: what the running connector has just heard from the service, or the
  // mark kept in the folder, which also serves when no connector is running. This test comes
  // before the unconfirmed one, so a removed connection is not told to finish its pairing.
  if ((seams.running && seams.running->service == AgentHealth::Service::removed) ||
      marked_removed(directory, record->id)) {
    return {step(check, Verdict::failed, fill(DOCTOR_SAVED_REMOVED, {what}), DOCTOR_PAIR_AGAIN),
            record};
  }
  if (record->unconfirmed()) {
    return {step(check, Verdict::warning, fill(DOCTOR_SAVED_UNCONFIRMED, {what}),
                 DOCTOR_SAVED_FINISH_PAIRING),
            record};
  }
  return {step(check, Verdict::ok, fill(DOCTOR_SAVED_PRINTER, {what})), record};
}

// --- The service ---------------------------------------------------------

struct Answer {
  // Empty when no HTTP answer began.
  std::optional<long> status;
  // Empty when the answer had no Date header to read.
  std::optional<WallTime> date;
};

// One GET of the origin's root without the token: any HTTP answer shows the
// service is there, and its Date shows the service's clock.
Answer ask(const std::string& origin, std::chrono::milliseconds limit, WallTime now) {
  Answer answer;
  HttpRequest request;
  request.url = origin + "/";
  // Both limits get the same value, so neither a single wait nor the whole exchange is allowed
  // more than `limit`.
  request.timeout = limit;
  request.total = limit;
  // Status and date are taken when the reply starts. They are written straight into `answer`, so
  // they survive if http_send() throws later in the exchange.
  request.reply_started = [&answer, now](long status, const Headers& headers) {
    answer.status = status;
    if (std::optional<std::string> date = header_value(headers, "Date")) {
      answer.date = parse_http_date(*date, now);
    }
  };
  try {
    // The body is of no interest, so its receiver answers false to whatever it is given.
    http_send(request, [](std::string_view) { return false; });
  } catch (const std::exception&) {
    // A refusal, a redirect or a broken body: the status above tells.
  }
  return answer;
}

DoctorStep clock_step(std::optional<std::chrono::milliseconds> skew) {
  constexpr DoctorCheck check = DoctorCheck::clock;
  // An answer without a Date leaves nothing to compare and nothing for the
  // user to do: the running connector cannot compare either.
  if (!skew) return step(check, Verdict::ok, DOCTOR_CLOCK_NO_TIME);
  // clock_skew_finding() holds the tolerance; it returns a sentence only for a difference worth
  // reporting. That is a warning and not a failure.
  if (std::optional<std::string> finding = clock_skew_finding(*skew)) {
    return step(check, Verdict::warning, *finding, DOCTOR_CLOCK_SET_AUTOMATICALLY);
  }
  return step(check, Verdict::ok, DOCTOR_CLOCK_AGREES);
}

// Gives the same five steps in the same order as check_service(), but from what the running
// connector last experienced, without a request of its own.
std::vector<DoctorStep> running_service_steps(const AgentHealth& health) {
  using Service = AgentHealth::Service;
  constexpr DoctorCheck answer = DoctorCheck::service_answer;
  std::vector<DoctorStep> steps;
  // Name, connection and TLS share one verdict, because the running connector's health does not
  // separate them. An HTTP answer proves that all three worked; silence does not show which of
  // them failed.
  auto all = [&](Verdict verdict, const char* detail) {
    for (DoctorCheck check :
         {DoctorCheck::service_name, DoctorCheck::service_connection, DoctorCheck::service_tls}) {
      steps.push_back(step(check, verdict, detail));
    }
  };
  switch (health.service) {
    case Service::answered:
    // Being told of the removal is itself an answer, so the service counts as working here. The
    // removal is reported by the saved connection's step.
    case Service::removed:
      all(Verdict::ok, DOCTOR_RUNNING_REACHED);
      steps.push_back(step(answer, Verdict::ok, DOCTOR_RUNNING_ANSWERED));
      steps.push_back(clock_step(health.skew));
      return steps;
    // An error status still proves that the service was reached, so the failure falls on the
    // answer alone.
    case Service::unavailable:
      all(Verdict::ok, DOCTOR_RUNNING_REACHED);
      steps.push_back(
          step(answer, Verdict::failed,
               fill(DOCTOR_RUNNING_HTTP_ERROR, {std::to_string(health.http_status.value_or(0))}),
               DOCTOR_SERVICE_WAIT));
      break;
    case Service::unreachable:
      all(Verdict::skipped, DOCTOR_RUNNING_UNREACHABLE);
      steps.push_back(
          step(answer, Verdict::failed, DOCTOR_RUNNING_NO_ANSWER, DOCTOR_RUNNING_CHECK_INTERNET));
      break;
    case Service::not_yet:
      all(Verdict::skipped, DOCTOR_RUNNING_NOT_YET);
      steps.push_back(skipped(answer, DOCTOR_RUNNING_NOT_YET));
      break;
  }
  // Reached by the cases that break: without a usable answer there is no skew to judge. The
  // answered cases have returned with a clock step of their own.
  steps.push_back(skipped(DoctorCheck::clock, DOCTOR_CLOCK_NO_ANSWER));
  return steps;
}

// --- The printer ---------------------------------------------------------

const char* login_todo(const PrinterKind& kind) {
  switch (kind.id) {
    case PrinterKindId::octoprint:
      return DOCTOR_LOGIN_OCTOPRINT;
    case PrinterKindId::moonraker:
      return DOCTOR_LOGIN_MOONRAKER;
    case PrinterKindId::prusalink:
      return DOCTOR_LOGIN_PRUSALINK;
    // The other kinds have no specific place to send the user to, so pairing again is the remedy.
    default:
      return DOCTOR_PRINTER_PAIR_AGAIN;
  }
}

// The printer's readiness while its firmware keeps it from work: each of
// Klipper's states is named, and only one that passes by itself is a
// warning.
void firmware_step(FirmwareState firmware, std::vector<DoctorStep>& steps) {
  // Adds one readiness step for the state given; status_steps() counts on that to complete its
  // three.
  constexpr DoctorCheck check = DoctorCheck::printer_ready;
  switch (firmware) {
    case FirmwareState::startup:
      steps.push_back(
          step(check, Verdict::warning, DOCTOR_KLIPPER_STARTING, DOCTOR_KLIPPER_STARTING_TODO));
      return;
    case FirmwareState::shutdown:
      steps.push_back(
          step(check, Verdict::failed, DOCTOR_KLIPPER_SHUTDOWN, DOCTOR_KLIPPER_SHUTDOWN_TODO));
      return;
    case FirmwareState::error:
      steps.push_back(
          step(check, Verdict::failed, DOCTOR_KLIPPER_ERROR, DOCTOR_KLIPPER_ERROR_TODO));
      return;
    case FirmwareState::disconnected:
      steps.push_back(step(check, Verdict::failed, DOCTOR_KLIPPER_DISCONNECTED,
                           DOCTOR_KLIPPER_DISCONNECTED_TODO));
      return;
  }
}

// Turns one status check into three steps: kind, login, readiness. The outcome tells how far the
// check came. As a rule the stages it passed are ok, the one that stopped it failed, and those
// behind it are skipped; so a refused login still confirms the kind but leaves readiness open.
void status_steps(const StatusCheck& check, const PrinterKind& kind, const std::string& url,
                  std::vector<DoctorStep>& steps) {
  const std::string device = kind.device;
  auto identity = [&](Verdict verdict, std::string detail, std::string todo = {}) {
    steps.push_back(kind_step(kind, verdict, std::move(detail), std::move(todo)));
  };
  auto login = [&](Verdict verdict, std::string detail, std::string todo = {}) {
    steps.push_back(step(DoctorCheck::printer_login, verdict, std::move(detail), std::move(todo)));
  };
  auto ready = [&](Verdict verdict, std::string detail, std::string todo = {}) {
    steps.push_back(step(DoctorCheck::printer_ready, verdict, std::move(detail), std::move(todo)));
  };
  // For outcomes that stop at the kind: the two stages behind it are skipped for the same reason.
  auto later = [&](const char* why) {
    login(Verdict::skipped, why);
    ready(Verdict::skipped, why);
  };
  // Reads "0" when the check holds no HTTP status.
  const std::string status = std::to_string(check.http_status.value_or(0));
  switch (check.outcome) {
    case StatusOutcome::ready:
    case StatusOutcome::busy:
    case StatusOutcome::identified:
      identity(Verdict::ok, fill(DOCTOR_PRINTER_ANSWERED_AS, {device}));
      // Identified without a LAN pairing: there is no login to judge and no live status, so the
      // missing pairing is a warning and readiness is skipped.
      if (check.outcome == StatusOutcome::identified) {
        login(Verdict::warning, DOCTOR_PRINTER_NO_LAN_PAIRING, DOCTOR_PRINTER_PAIR_FOR_STATUS);
        ready(Verdict::skipped, DOCTOR_PRINTER_NO_LIVE_STATUS);
        return;
      }
      login(Verdict::ok, DOCTOR_PRINTER_ACCEPTED);
      // A reported firmware state outranks ready and busy: the printer's server can answer and
      // accept the login while the firmware behind it cannot work.
      if (check.pair.firmware) {
        firmware_step(*check.pair.firmware, steps);
        return;
      }
      ready(Verdict::ok,
            check.outcome == StatusOutcome::ready ? DOCTOR_PRINTER_READY : DOCTOR_PRINTER_BUSY);
      return;
    case StatusOutcome::login_refused:
      identity(Verdict::ok, DOCTOR_PRINTER_ASKS_LOGIN);
      login(Verdict::failed, fill(DOCTOR_PRINTER_LOGIN_REFUSED, {status}), login_todo(kind));
      ready(Verdict::skipped, DOCTOR_PRINTER_NO_LOGIN);
      return;
    case StatusOutcome::stale_pairing:
      identity(Verdict::ok, fill(DOCTOR_PRINTER_ANSWERED_AS, {device}));
      // The pairing's own explanation is preferred; the general sentence fills in when the check
      // brought none.
      login(Verdict::failed, check.stale ? check.stale->text : DOCTOR_PRINTER_PAIRING_GONE,
            DOCTOR_PRINTER_PAIR_KOBRA_AGAIN);
      ready(Verdict::skipped, DOCTOR_PRINTER_NO_PAIRING);
      return;
    case StatusOutcome::not_this_kind:
      identity(Verdict::failed, fill(DOCTOR_PRINTER_NOT_THIS_KIND, {url, device}),
               DOCTOR_PRINTER_CHECK_ADDRESS);
      later(DOCTOR_PRINTER_NOT_EXPECTED);
      return;
    case StatusOutcome::identity_error:
      identity(Verdict::failed, fill(DOCTOR_PRINTER_IDENTITY_ERROR, {status}),
               fill(DOCTOR_PRINTER_RESTART_SERVICE, {device}));
      later(DOCTOR_PRINTER_NOT_IDENTIFIED);
      return;
    case StatusOutcome::timed_out:
      identity(Verdict::failed, DOCTOR_PRINTER_TIMED_OUT, DOCTOR_PRINTER_SWITCHED_ON);
      later(DOCTOR_PRINTER_NO_ANSWER);
      return;
    case StatusOutcome::dropped:
      identity(Verdict::failed, DOCTOR_PRINTER_DROPPED,
               fill(DOCTOR_PRINTER_RESTART_SERVICE, {device}));
      later(DOCTOR_PRINTER_NO_ANSWER);
      return;
    case StatusOutcome::unreachable:
      identity(Verdict::failed, DOCTOR_PRINTER_UNREACHABLE, DOCTOR_PRINTER_SWITCHED_ON);
      later(DOCTOR_PRINTER_NO_ANSWER);
      return;
    // Only the status request was turned down, so the kind and the login keep their ok and the
    // failure falls on readiness.
    case StatusOutcome::refused:
      identity(Verdict::ok, fill(DOCTOR_PRINTER_ANSWERED_AS, {device}));
      login(Verdict::ok, DOCTOR_PRINTER_ACCEPTED);
      ready(Verdict::failed, fill(DOCTOR_PRINTER_STATUS_REFUSED, {status}),
            DOCTOR_PRINTER_OPEN_PAGE);
      return;
    case StatusOutcome::failed:
      identity(Verdict::failed, DOCTOR_PRINTER_CHECK_FAILED, DOCTOR_PRINTER_CHECK_ADDRESS_ON);
      later(DOCTOR_PRINTER_CHECK_FAILED);
      return;
  }
}

std::string asn1_day(const ASN1_TIME* time) {
  std::tm when{};
  if (ASN1_TIME_to_tm(time, &when) != 1) return "?";
  char text[48];
  // tm_year counts from 1900 and tm_mon from 0: 126 and 0 print as 2026-01. An unreadable time has
  // already returned "?".
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", when.tm_year + 1900, when.tm_mon + 1,
                when.tm_mday);
  return text;
}

// The validity dates of the certificate pinned for the printer.
DoctorStep certificate_step(const std::string& pem, WallTime now) {
  constexpr DoctorCheck check = DoctorCheck::kobra_certificate;
  // The memory BIO reads `pem` in place without copying it, so the text must outlive the BIO.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // A BIO that could not be made gives no certificate either, so the one test below covers both
  // failures.
  Certificate cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return skipped(check, DOCTOR_CERTIFICATE_UNREADABLE);
  // Both times belong to `cert` and must not be freed; they are valid as long as it lives.
  const ASN1_TIME* from = X509_get0_notBefore(cert.get());
  const ASN1_TIME* until = X509_get0_notAfter(cert.get());
  // Milliseconds are cut to whole seconds, the unit X509_cmp_time() compares in.
  const std::time_t seconds = static_cast<std::time_t>(epoch_ms(now) / 1000);
  const std::string first = asn1_day(from), last = asn1_day(until);
  // A positive result means the certificate's time is later than now, so the validity has not
  // begun. The cast is there because the function takes a non-const pointer.
  if (X509_cmp_time(from, const_cast<std::time_t*>(&seconds)) > 0) {
    return step(check, Verdict::warning, fill(DOCTOR_CERTIFICATE_NOT_YET, {first, last}),
                DOCTOR_CERTIFICATE_CHECK_COMPUTER_DATE);
  }
  // A negative result means the end of the validity is not later than now.
  if (X509_cmp_time(until, const_cast<std::time_t*>(&seconds)) < 0) {
    return step(check, Verdict::warning, fill(DOCTOR_CERTIFICATE_EXPIRED, {first, last}),
                DOCTOR_CERTIFICATE_CHECK_PRINTER_DATE);
  }
  return step(check, Verdict::ok, fill(DOCTOR_CERTIFICATE_VALID, {first, last}));
}

void kobra_steps(const fs::path& directory, const std::string& url, const DoctorSeams& seams,
                 std::vector<DoctorStep>& steps) {
  // The certificate is looked up by folder and printer address, so one kept for a different
  // address does not count.
  const std::optional<std::string> pin = kobra::kept_certificate(directory, url);
  constexpr DoctorCheck check = DoctorCheck::kobra_pin;
  if (!pin) {
    steps.push_back(step(check, Verdict::failed, DOCTOR_PIN_NO_PAIRING, DOCTOR_PRINTER_PAIR_AGAIN));
    // The certificate's step is still listed, as skipped, so a Kobra report has both lines with or
    // without a pairing.
    steps.push_back(skipped(DoctorCheck::kobra_certificate, DOCTOR_PIN_SKIPPED));
    return;
  }
  const std::string& pem = *pin;
  try {
    // Works from the fingerprint of the kept certificate. An exception here means that no
    // comparison came about, which is reported apart from a changed certificate.
    kobra::PinReview review = kobra::review_pin(url, kobra::certificate_fingerprint(pem));
    steps.push_back(review.changed()
                        ? step(check, Verdict::failed, DOCTOR_PIN_CHANGED, DOCTOR_PIN_CHANGED_TODO)
                        : step(check, Verdict::ok, DOCTOR_PIN_HOLDS));
  } catch (const std::exception&) {
    steps.push_back(step(check, Verdict::failed, DOCTOR_PIN_NO_TLS, DOCTOR_PRINTER_SWITCHED_ON));
  }
  // The dates need only the kept certificate, so they are judged even if the printer could not be
  // compared just now.
  steps.push_back(certificate_step(pem, seams.clock()));
}

// The reachability step of a saved address that does not answer: where the
// paired printer answers now, if it proved itself somewhere else, or which
// printer of the kind answers without proof.
DoctorStep moved_step(const ConnectionRecord& record, const std::string& url,
                      const DoctorSeams& seams) {
  // Stays empty if the search throws, which leads to the plain "nothing answers" step at the end.
  MoveSearchResult found;
  try {
    found = seams.search_moved ? seams.search_moved(record) : search_moved_printer(record);
  } catch (const std::exception&) {
    // The search is a hint; the step still says what it found at the address.
  }
  // A printer that proved itself comes before a mere candidate. The verdict is failed in every
  // case, because the saved address does not answer wherever the printer may be now.
  if (found.moved_to) {
    return step(DoctorCheck::printer_reachable, Verdict::failed,
                fill(DOCTOR_PRINTER_MOVED, {url, found.shown}), DOCTOR_PRINTER_MOVED_TODO);
  }
  if (found.candidate) {
    return step(DoctorCheck::printer_reachable, Verdict::failed,
                fill(DOCTOR_PRINTER_MOVE_CANDIDATE, {url, *found.candidate}),
                fill(DOCTOR_PRINTER_MOVE_CANDIDATE_TODO, {*found.candidate}));
  }
  return step(DoctorCheck::printer_reachable, Verdict::failed,
              fill(DOCTOR_PRINTER_NOTHING_ANSWERS, {url}), DOCTOR_PRINTER_SWITCH_ON);
}

void printer_steps(const ConnectionRecord& record, const DoctorSeams& seams,
                   std::vector<DoctorStep>& steps) {
  const PrinterKind& kind = *record.kind;
  // For a kind handed to an app, the app's presence on this computer is the whole check: no
  // address is tried and no status is asked for.
  if (kind.app_handoff) {
    const bool installed = seams.bambu_installed ? seams.bambu_installed() : bambu_installed();
    steps.push_back(installed ? step(DoctorCheck::bambu_app, Verdict::ok, DOCTOR_BAMBU_INSTALLED)
                              : step(DoctorCheck::bambu_app, Verdict::failed, DOCTOR_BAMBU_MISSING,
                                     DOCTOR_BAMBU_INSTALL));
    return;
  }
  GatewayRecord checked;
  try {
    // Throws for an address the gateways do not accept. This comes before any connection, so such
    // an address is not contacted, and the steps below use the checked URL instead of the saved
    // one.
    checked = gateway_record(record);
  } catch (const std::exception&) {
    steps.push_back(step(DoctorCheck::printer_reachable, Verdict::failed,
                         DOCTOR_PRINTER_ADDRESS_REFUSED, DOCTOR_PRINTER_PAIR_LOCAL));
    return;
  }
  const UrlParts parts = split_url(checked.url);
  // An address without a port means 80; "7125" becomes 7125.
  const int port = parts.port.empty() ? 80 : std::atoi(parts.port.c_str());
  // A bare connection is tried first, so that a printer that is off is told from one that answers
  // wrongly. tcp_check() resolves no names: the host must be an IP literal here, as anything else
  // gives false.
  if (!tcp_check(parts.host, port, seams.timeout)) {
    steps.push_back(moved_step(record, checked.url, seams));
    // The three stages behind reachability are still listed, as skipped, so the report keeps its
    // shape.
    steps.push_back(kind_step(kind, Verdict::skipped, DOCTOR_PRINTER_NOT_REACHABLE));
    steps.push_back(skipped(DoctorCheck::printer_login, DOCTOR_PRINTER_NOT_REACHABLE));
    steps.push_back(skipped(DoctorCheck::printer_ready, DOCTOR_PRINTER_NOT_REACHABLE));
    return;
  }
  steps.push_back(step(DoctorCheck::printer_reachable, Verdict::ok,
                       fill(DOCTOR_PRINTER_ANSWERS, {checked.url})));
  StatusCheck check;
  // The running connector's own check is used if it has made one, which spares the printer a
  // second status request.
  if (seams.running && seams.running->printer) {
    check = *seams.running->printer;
  } else {
    try {
      std::unique_ptr<Gateway> gateway = make_gateway(record, seams.clock);
      check = check_status(*gateway);
    } catch (const std::exception&) {
      // An exception becomes an ordinary outcome, so status_steps() adds its three lines in this
      // case too.
      check.outcome = StatusOutcome::failed;
    }
  }
  status_steps(check, kind, checked.url, steps);
  // Runs whatever the status was: a changed or missing certificate may be the very reason for a
  // failed check.
  if (kind.lan_pairing) kobra_steps(checked.directory, checked.url, seams, steps);
}

}  // namespace

DoctorStep data_folder_step(const fs::path& directory) {
  return folder_step(directory);
}

std::string_view verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok:
      return "ok";
    case Verdict::warning:
      return "warning";
    case Verdict::failed:
      return "failed";
    case Verdict::skipped:
      // Leaves the switch for the return below, which also gives the function a result on every
      // path.
      break;
  }
  return "skipped";
}

// Warnings and skipped steps count against health as much as failures do: one of them is enough
// for false.
bool DoctorReport::healthy() const {
  return std::all_of(steps.begin(), steps.end(),
                     [](const DoctorStep& s) { return s.verdict == Verdict::ok; });
}

std::vector<DoctorStep> check_service(const std::string& origin, const DoctorSeams& seams) {
  std::vector<DoctorStep> steps;
  const UrlParts parts = split_url(origin);
  const bool tls = parts.scheme == "https";
  Reach reached = Reach::no_connection;
  try {
    // Reports how far one attempt came. The steps below read that single result stage by stage
    // instead of trying again for each.
    reached = http_reach(origin, seams.timeout);
  } catch (const std::exception&) {
    // No HTTP client to try with: no connection could be opened.
  }
  const std::string host = parts.host;
  auto add = [&](DoctorCheck check, bool ok, std::string detail, const char* todo) {
    // The remedy is dropped when the check passed, so callers can hand it over without a
    // condition.
    steps.push_back(ok ? step(check, Verdict::ok, std::move(detail))
                       : step(check, Verdict::failed, std::move(detail), todo));
  };
  // The steps after one that failed cannot be checked.
  auto skip_from = [&](DoctorCheck first, const char* why) {
    for (DoctorCheck check : {DoctorCheck::service_connection, DoctorCheck::service_tls,
                              DoctorCheck::service_answer, DoctorCheck::clock}) {
      // Relies on the order of the DoctorCheck values: starting at service_tls adds TLS, answer
      // and clock, and leaves out the connection, which already has its step. Reordering the enum
      // would change which lines appear.
      if (check >= first) steps.push_back(skipped(check, why));
    }
  };
  const bool found = reached != Reach::name_not_found;
  add(DoctorCheck::service_name, found,
      fill(found ? DOCTOR_SERVICE_NAME_FOUND : DOCTOR_SERVICE_NAME_NOT_FOUND, {host}),
      DOCTOR_SERVICE_CHECK_DNS);
  if (!found) {
    skip_from(DoctorCheck::service_connection, DOCTOR_SERVICE_NAME_SKIPPED);
    return steps;
  }
  const bool connected = reached != Reach::no_connection;
  add(DoctorCheck::service_connection, connected,
      fill(connected ? DOCTOR_SERVICE_CONNECTED : DOCTOR_SERVICE_NOT_CONNECTED, {host}),
      DOCTOR_SERVICE_CHECK_FIREWALL);
  if (!connected) {
    skip_from(DoctorCheck::service_tls, DOCTOR_SERVICE_NO_CONNECTION);
    return steps;
  }
  if (tls) {
    // With the name and the connection already settled, anything short of `all` means that TLS did
    // not succeed.
    const bool trusted = reached == Reach::all;
    add(DoctorCheck::service_tls, trusted,
        trusted ? DOCTOR_SERVICE_TLS_TRUSTED : DOCTOR_SERVICE_TLS_REFUSED, DOCTOR_SERVICE_TLS_TODO);
    if (!trusted) {
      skip_from(DoctorCheck::service_answer, DOCTOR_SERVICE_NO_TLS);
      return steps;
    }
  } else {
    // Plain HTTP has no TLS to fail, so the step is ok and says so.
    steps.push_back(step(DoctorCheck::service_tls, Verdict::ok, DOCTOR_SERVICE_PLAIN_HTTP));
  }
  constexpr DoctorCheck answered = DoctorCheck::service_answer;
  const Answer answer = ask(origin, seams.timeout, seams.clock());
  // The connection opened, yet no HTTP reply came back over it.
  if (!answer.status) {
    steps.push_back(
        step(answered, Verdict::failed, DOCTOR_SERVICE_NOT_HTTP, DOCTOR_SERVICE_TRY_LATER));
  } else if (*answer.status >= 500) {
    steps.push_back(step(answered, Verdict::failed,
                         fill(DOCTOR_SERVICE_HTTP_ERROR, {std::to_string(*answer.status)}),
                         DOCTOR_SERVICE_WAIT));
  } else {
    steps.push_back(step(answered, Verdict::ok,
                         fill(DOCTOR_SERVICE_ANSWERED, {std::to_string(*answer.status)})));
  }
  // The clock is read anew, after the answer: the request may have taken nearly the whole time
  // limit, and the earlier reading would add that wait to the difference.
  steps.push_back(clock_step(answer.date ? std::optional(clock_skew(seams.clock(), *answer.date))
                                         : std::nullopt));
  return steps;
}

DoctorReport diagnose(const fs::path& directory, bool development, const DoctorSeams& seams) {
  DoctorReport report;
  auto& steps = report.steps;
  // Comes first because it creates a missing folder, which the free-space query needs to exist.
  steps.push_back(folder_step(directory));
  steps.push_back(space_step(directory, seams));
  steps.push_back(journal_step(directory));
  Saved saved = saved_step(directory, development, seams);
  steps.push_back(saved.line);
  // Without a record there is no origin and no printer to check, so the report ends with the saved
  // connection's line.
  if (!saved.record) return report;
  const ConnectionRecord& record = *saved.record;
  // A running connector's health replaces the requests to the service; otherwise they are made
  // now, against the origin in the record.
  std::vector<DoctorStep> service = seams.running
                                        ? running_service_steps(*seams.running)
                                        : check_service(record.origin.value_or(""), seams);
  steps.insert(steps.end(), service.begin(), service.end());
  printer_steps(record, seams, steps);
  return report;
}

std::string doctor_text(const DoctorReport& report) {
  std::string text;
  for (const DoctorStep& s : report.steps) {
    // The titles line up after the widest verdict, "[skipped]".
    const std::size_t start = text.size();
    text += '[';
    text += verdict_word(s.verdict);
    text += ']';
    // Pads the bracketed word to nine characters: "[ok]" has four and gets five spaces,
    // "[skipped]" gets none. Positions count from `start` because all lines share one string, and
    // max() keeps the unsigned subtraction from wrapping for a longer word.
    text.append(std::max<std::size_t>(start + 9, text.size()) - text.size(), ' ');
    text += ' ';
    text += s.title;
    text += ": ";
    text += s.detail;
    if (s.verdict != Verdict::ok && !s.todo.empty()) {
      text += " → ";
      text += s.todo;
    }
    text += '\n';
  }
  return text;
}

Json doctor_json(const DoctorReport& report) {
  Json steps = Json::array();
  for (const DoctorStep& s : report.steps) {
    Json item = Json::object();
    item["step"] = s.id;
    item["title"] = s.title;
    item["verdict"] = std::string(verdict_word(s.verdict));
    item["detail"] = s.detail;
    // The key is present in each step, null when there is nothing to do. The condition matches the
    // one in doctor_text(), so both forms show the same remedies.
    item["todo"] = s.verdict == Verdict::ok || s.todo.empty() ? Json(nullptr) : Json(s.todo);
    steps.push_back(std::move(item));
  }
  Json out = Json::object();
  out["healthy"] = report.healthy();
  out["steps"] = std::move(steps);
  return out;
}

int run_doctor(const fs::path& directory, bool development, bool json, std::ostream& out,
               const DoctorSeams& seams) {
  DoctorReport report = diagnose(directory, development, seams);
  if (json) {
    out << json_text(doctor_json(report)) << std::endl;
  } else {
    out << doctor_text(report) << std::flush;
  }
  // The exit code follows healthy(), so a lone warning or skipped step already gives 1.
  return report.healthy() ? 0 : 1;
}

}  // namespace vx
