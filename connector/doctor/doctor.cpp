#include "doctor.h"

#include "agent/folder_claim.h"
#include "agent/journal.h"
#include "agent/saved_connection.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/handles.h"
#include "core/http.h"
#include "core/random.h"
#include "core/tcp.h"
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
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace vx {
namespace {

namespace fs = std::filesystem;

DoctorStep step(const char* id, const char* title, Verdict verdict, std::string detail,
                std::string todo = {}) {
  return {id, title, verdict, std::move(detail), std::move(todo)};
}

DoctorStep skipped(const char* id, const char* title, std::string why) {
  return step(id, title, Verdict::skipped, std::move(why));
}

// A size as people read disk space: MB below a gigabyte, else GB.
std::string megabytes(std::uintmax_t bytes) {
  char text[64];
  const double value = static_cast<double>(bytes);
  if (value < 1e9) {
    std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.1f GB", value / 1e9);
  }
  return text;
}

// --- This computer -------------------------------------------------------

DoctorStep folder_step(const fs::path& directory) {
  const char* id = "data-folder";
  const char* title = "Data folder";
  if (const char* refusal = folder_refusal(directory)) {
    return step(id, title, Verdict::failed, directory.string() + " is not this account's own.",
                refusal);
  }
  std::error_code ec;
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
  const char* mode = "wbx";
#endif
  if (File file = open_file(probe, mode)) {
    written = std::fputc('x', file.get()) != EOF;
    written = std::fclose(file.release()) == 0 && written;
  }
  fs::remove(probe, ec);
  if (!written) {
    return step(id, title, Verdict::failed, directory.string() + " cannot be written.",
                "Make the folder writable for this user, or choose another with --data-folder.");
  }
  return step(id, title, Verdict::ok, directory.string() + " is writable.");
}

DoctorStep space_step(const fs::path& directory, const DoctorSeams& seams) {
  const char* id = "free-space";
  const char* title = "Free space";
  std::optional<std::uintmax_t> free;
  if (seams.free_space) {
    free = seams.free_space(directory);
  } else {
    std::error_code ec;
    fs::space_info info = fs::space(directory, ec);
    if (!ec) free = info.available;
  }
  if (!free) return skipped(id, title, "The disk did not say how much room it has.");
  // A job's file is downloaded into the data folder before it is sent.
  std::uintmax_t largest = 0;
  try {
    for (const RecentJob& job : read_recent_jobs(directory)) {
      if (job.bytes && *job.bytes > 0) {
        largest = std::max(largest, static_cast<std::uintmax_t>(*job.bytes));
      }
    }
  } catch (const std::exception&) {
    // An unreadable journal leaves nothing to compare with.
  }
  // Room for the journal and the settings beside the largest file.
  const std::uintmax_t needed = largest + CHUNK_BYTES;
  std::string detail = megabytes(*free) + " free";
  if (largest > 0) detail += "; the largest recent job was " + megabytes(largest);
  detail += ".";
  if (*free < needed) {
    return step(id, title, Verdict::failed, detail,
                "Free at least " + megabytes(needed - *free) +
                    " on this disk, or choose another data folder with --data-folder.");
  }
  return step(id, title, Verdict::ok, detail);
}

DoctorStep journal_step(const fs::path& directory) {
  const char* id = "job-history";
  const char* title = "Job history";
  const JournalCondition condition = check_journal(directory);
  if (!condition.present) return step(id, title, Verdict::ok, "No job has come yet.");
  if (!condition.problem) {
    return step(id, title, Verdict::ok, "The journal of jobs opens and passes its check.");
  }
  const char* detail = "It cannot be opened, so print jobs are paused.";
  const char* todo = "Check the free disk space and the data folder's permissions.";
  const char* way_out =
      "Choose \"Start a new job history\" in Diagnose, or run --reset-journal (the old file is "
      "kept beside the new one).";
  switch (*condition.problem) {
    case JournalProblem::damaged:
      detail = "It is damaged, so print jobs are paused.";
      todo = way_out;
      break;
    case JournalProblem::newer:
      detail = "A newer Vorlantix Connector wrote it, so print jobs are paused.";
      todo =
          "Install that version again, or choose \"Start a new job history\" in Diagnose (or "
          "run --reset-journal); the file is kept as it is.";
      break;
    case JournalProblem::not_a_file:
      detail = "transfers.sqlite is not a plain file of the data folder, so print jobs are paused.";
      todo = way_out;
      break;
    case JournalProblem::locked:
      detail = "Another program holds it, so print jobs are paused.";
      todo = "Close the program that has transfers.sqlite open.";
      break;
    case JournalProblem::unreadable:
      break;
  }
  return step(id, title, Verdict::failed, detail, todo);
}

// --- The saved connection ------------------------------------------------

struct Saved {
  DoctorStep line;
  std::optional<ConnectionRecord> record;
};

Saved saved_step(const fs::path& directory, bool development, const DoctorSeams& seams) {
  const char* id = "saved-connection";
  const char* title = "Saved connection";
  std::optional<ConnectionRecord> record;
  try {
    record = load_saved_connection(directory, development);
  } catch (const UnsafeKeyError& e) {
    return {step(id, title, Verdict::failed, "Its sealing key is not private to this account.",
                 e.what()),
            std::nullopt};
  } catch (const std::exception&) {
    return {
        step(id, title, Verdict::failed, "The saved connection cannot be opened on this account.",
             "Pair again from My 3D Printers."),
        std::nullopt};
  }
  if (!record) {
    return {step(id, title, Verdict::failed, "No connection is saved in this data folder.",
                 "Pair first: paste a pairing code from My 3D Printers and press Connect printer "
                 "(or run --pair)."),
            std::nullopt};
  }
  std::string what = std::string(record->kind->device);
  if (record->kind->has_address) what += " at " + record->url.value_or("");
  if ((seams.running && seams.running->service == AgentHealth::Service::removed) ||
      marked_removed(directory, record->id)) {
    return {step(id, title, Verdict::failed, what + "; Vorlantix no longer accepts it.",
                 "Pair again from My 3D Printers."),
            record};
  }
  if (record->unconfirmed()) {
    return {
        step(id, title, Verdict::warning, what + "; Vorlantix has not confirmed the pairing yet.",
             "Start the connector while this computer is online: it finishes the pairing."),
        record};
  }
  return {step(id, title, Verdict::ok, what + "."), record};
}

// --- The service ---------------------------------------------------------

struct Answer {
  std::optional<long> status;
  std::optional<WallTime> date;
};

// One GET of the origin's root without the token: any HTTP answer shows the
// service is there, and its Date shows the service's clock.
Answer ask(const std::string& origin, std::chrono::milliseconds limit, WallTime now) {
  Answer answer;
  HttpRequest request;
  request.url = origin + "/";
  request.timeout = limit;
  request.total = limit;
  request.reply_started = [&answer, now](long status, const Headers& headers) {
    answer.status = status;
    if (std::optional<std::string> date = header_value(headers, "Date")) {
      answer.date = parse_http_date(*date, now);
    }
  };
  try {
    http_send(request, [](std::string_view) { return false; });
  } catch (const std::exception&) {
    // A refusal, a redirect or a broken body: the status above tells.
  }
  return answer;
}

DoctorStep clock_step(std::optional<std::chrono::milliseconds> skew) {
  const char* id = "clock";
  const char* title = "Clock";
  // An answer without a Date leaves nothing to compare and nothing for the
  // user to do: the running connector cannot compare either.
  if (!skew) {
    return step(id, title, Verdict::ok,
                "Vorlantix's answer carried no time, so there is nothing to compare this "
                "computer's clock with.");
  }
  if (std::optional<std::string> finding = clock_skew_finding(*skew)) {
    return step(id, title, Verdict::warning, *finding,
                "Set the time automatically in this computer's date and time settings.");
  }
  return step(id, title, Verdict::ok, "This computer's clock agrees with Vorlantix's.");
}

std::vector<DoctorStep> running_service_steps(const AgentHealth& health) {
  using Service = AgentHealth::Service;
  const std::string why = "The running connector reached Vorlantix at its last call.";
  std::vector<DoctorStep> steps;
  auto all = [&](Verdict verdict, const std::string& detail) {
    steps.push_back(step("service-name", "Vorlantix address", verdict, detail));
    steps.push_back(step("service-connection", "Vorlantix connection", verdict, detail));
    steps.push_back(step("service-tls", "Vorlantix TLS", verdict, detail));
  };
  switch (health.service) {
    case Service::answered:
    case Service::removed:
      all(Verdict::ok, why);
      steps.push_back(step("service-answer", "Vorlantix answer", Verdict::ok,
                           "Vorlantix answered the running connector's last call."));
      steps.push_back(clock_step(health.skew));
      return steps;
    case Service::unavailable:
      all(Verdict::ok, why);
      steps.push_back(step("service-answer", "Vorlantix answer", Verdict::failed,
                           "Vorlantix answered the running connector with HTTP " +
                               std::to_string(health.http_status.value_or(0)) + ".",
                           "Wait: Vorlantix is temporarily unavailable, and the connector "
                           "retries by itself."));
      break;
    case Service::unreachable:
      all(Verdict::skipped,
          "The running connector could not reach Vorlantix; stop it for a "
          "check of each step.");
      steps.push_back(step("service-answer", "Vorlantix answer", Verdict::failed,
                           "The running connector's last call got no answer.",
                           "Check this computer's internet connection."));
      break;
    case Service::not_yet:
      all(Verdict::skipped, "The running connector has not heard from Vorlantix yet.");
      steps.push_back(skipped("service-answer", "Vorlantix answer",
                              "The running connector has not heard from Vorlantix yet."));
      break;
  }
  steps.push_back(skipped("clock", "Clock", "No answer of Vorlantix to compare with."));
  return steps;
}

// --- The printer ---------------------------------------------------------

std::string login_todo(const PrinterKind& kind) {
  switch (kind.id) {
    case PrinterKindId::octoprint:
      return "Check the API key: in OctoPrint, Settings → API.";
    case PrinterKindId::moonraker:
      return "Check the API key Moonraker asks for (or pair without one if it asks for none).";
    case PrinterKindId::prusalink:
      return "Check the PrusaLink API key, or its username and password, in the printer's "
             "settings.";
    default:
      return "Pair the printer again from My 3D Printers.";
  }
}

// The printer's readiness while its firmware keeps it from work: each of
// Klipper's states is named, and only one that passes by itself is a
// warning.
void firmware_step(FirmwareState firmware, std::vector<DoctorStep>& steps) {
  const char* id = "printer-ready";
  const char* title = "Printer ready";
  switch (firmware) {
    case FirmwareState::startup:
      steps.push_back(step(id, title, Verdict::warning,
                           "Klipper is starting: jobs wait until it is ready.",
                           "Wait a minute, then check again."));
      return;
    case FirmwareState::shutdown:
      steps.push_back(step(id, title, Verdict::failed,
                           "Klipper is shut down (an emergency stop, or a fault it stopped on): "
                           "the printer takes no job until Klipper is restarted.",
                           "Find the cause on the printer's page (Mainsail or Fluidd), then "
                           "restart the firmware there (FIRMWARE_RESTART)."));
      return;
    case FirmwareState::error:
      steps.push_back(step(id, title, Verdict::failed,
                           "Klipper reports an error and could not start: the printer takes no "
                           "job.",
                           "Read Klipper's message on the printer's page (Mainsail or Fluidd), "
                           "fix its configuration or the printer's board, and restart Klipper."));
      return;
    case FirmwareState::disconnected:
      steps.push_back(step(id, title, Verdict::failed,
                           "Moonraker answers, but Klipper is not connected to it: the printer "
                           "takes no job.",
                           "Start Klipper on the printer's computer (or restart it there), and "
                           "check that the printer's board is connected."));
      return;
  }
}

void status_steps(const StatusCheck& check, const PrinterKind& kind, const std::string& url,
                  std::vector<DoctorStep>& steps) {
  const std::string device = kind.device;
  const char* kind_id = "printer-kind";
  const std::string kind_title = "Printer answers as " + device;
  auto add = [&](const char* id, const std::string& title, Verdict verdict, std::string detail,
                 std::string todo = {}) {
    steps.push_back({id, title, verdict, std::move(detail), std::move(todo)});
  };
  auto later = [&](const char* why) {
    add("printer-login", "Printer login", Verdict::skipped, why);
    add("printer-ready", "Printer ready", Verdict::skipped, why);
  };
  switch (check.outcome) {
    case StatusOutcome::ready:
    case StatusOutcome::busy:
    case StatusOutcome::identified:
      add(kind_id, kind_title, Verdict::ok, "It answered as " + device + ".");
      if (check.outcome == StatusOutcome::identified) {
        add("printer-login", "Printer login", Verdict::warning,
            "It answered its identity check, but this connector holds no LAN pairing for it.",
            "Pair the printer again from My 3D Printers to see its live status.");
        add("printer-ready", "Printer ready", Verdict::skipped,
            "No live status without a pairing.");
        return;
      }
      add("printer-login", "Printer login", Verdict::ok, "The printer accepted this connector.");
      if (check.pair.firmware) {
        firmware_step(*check.pair.firmware, steps);
        return;
      }
      add("printer-ready", "Printer ready", Verdict::ok,
          check.outcome == StatusOutcome::ready
              ? "Ready for a job."
              : "Busy (printing, paused or not connected): jobs wait until it is ready.");
      return;
    case StatusOutcome::login_refused:
      add(kind_id, kind_title, Verdict::ok, "It answered, asking for a login.");
      add("printer-login", "Printer login", Verdict::failed,
          "The printer refused the saved key or login (HTTP " +
              std::to_string(check.http_status.value_or(0)) + ").",
          login_todo(kind));
      add("printer-ready", "Printer ready", Verdict::skipped, "Not without a login.");
      return;
    case StatusOutcome::stale_pairing:
      add(kind_id, kind_title, Verdict::ok, "It answered as " + device + ".");
      add("printer-login", "Printer login", Verdict::failed,
          check.stale ? check.stale->text : std::string("The pairing no longer holds."),
          "Pair the printer again from My 3D Printers (see \"Pairing a Kobra X again\").");
      add("printer-ready", "Printer ready", Verdict::skipped, "Not without a pairing.");
      return;
    case StatusOutcome::not_this_kind:
      add(kind_id, kind_title, Verdict::failed,
          "Something answers at " + url + ", but not " + device + ".",
          "Check the printer's address: it may have changed (Find printer on this subnet).");
      later("Not the expected printer.");
      return;
    case StatusOutcome::identity_error:
      add(kind_id, kind_title, Verdict::failed,
          "It answered with HTTP " + std::to_string(check.http_status.value_or(0)) +
              " (an error of its own) before saying what it is.",
          "Restart the printer's service (" + device + "), or the printer, and check again.");
      later("Not identified.");
      return;
    case StatusOutcome::timed_out:
      add(kind_id, kind_title, Verdict::failed, "The printer did not answer in time.",
          "Check that the printer is switched on and on this network.");
      later("No answer.");
      return;
    case StatusOutcome::dropped:
      add(kind_id, kind_title, Verdict::failed,
          "The printer broke the connection off before it answered.",
          "Restart the printer's service (" + device + "), or the printer, and check again.");
      later("No answer.");
      return;
    case StatusOutcome::unreachable:
      add(kind_id, kind_title, Verdict::failed,
          "The connection to the printer was refused or failed.",
          "Check that the printer is switched on and on this network.");
      later("No answer.");
      return;
    case StatusOutcome::refused:
      add(kind_id, kind_title, Verdict::ok, "It answered as " + device + ".");
      add("printer-login", "Printer login", Verdict::ok, "The printer accepted this connector.");
      add("printer-ready", "Printer ready", Verdict::failed,
          "The printer answered its status check with HTTP " +
              std::to_string(check.http_status.value_or(0)) + ".",
          "Open the printer's own page and check that its printer is connected.");
      return;
    case StatusOutcome::failed:
      add(kind_id, kind_title, Verdict::failed, "The status check failed.",
          "Check the printer's address and that it is switched on.");
      later("The status check failed.");
      return;
  }
}

std::string asn1_day(const ASN1_TIME* time) {
  std::tm when{};
  if (ASN1_TIME_to_tm(time, &when) != 1) return "?";
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", when.tm_year + 1900, when.tm_mon + 1,
                when.tm_mday);
  return text;
}

// The validity dates of the certificate pinned for the printer.
DoctorStep certificate_step(const std::string& pem, WallTime now) {
  const char* id = "kobra-certificate";
  const char* title = "Kobra X certificate dates";
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Certificate cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return skipped(id, title, "The trusted certificate cannot be read.");
  const ASN1_TIME* from = X509_get0_notBefore(cert.get());
  const ASN1_TIME* until = X509_get0_notAfter(cert.get());
  const std::time_t seconds = static_cast<std::time_t>(epoch_ms(now) / 1000);
  const std::string span = "Valid from " + asn1_day(from) + " until " + asn1_day(until);
  if (X509_cmp_time(from, const_cast<std::time_t*>(&seconds)) > 0) {
    return step(id, title, Verdict::warning, span + ": not valid yet by this computer's clock.",
                "Check this computer's date, then the printer's.");
  }
  if (X509_cmp_time(until, const_cast<std::time_t*>(&seconds)) < 0) {
    return step(id, title, Verdict::warning, span + ": expired.",
                "Check the printer's date; after a reset, pair it again.");
  }
  return step(id, title, Verdict::ok, span + ".");
}

void kobra_steps(const fs::path& directory, const std::string& url, const DoctorSeams& seams,
                 std::vector<DoctorStep>& steps) {
  const std::optional<std::string> pin = kobra::kept_certificate(directory, url);
  if (!pin) {
    steps.push_back(step("kobra-pin", "Kobra X certificate pin", Verdict::failed,
                         "This connector holds no LAN pairing for the printer.",
                         "Pair the printer again from My 3D Printers."));
    steps.push_back(skipped("kobra-certificate", "Kobra X certificate dates", "No pairing."));
    return;
  }
  const std::string& pem = *pin;
  try {
    kobra::PinReview review = kobra::review_pin(url, kobra::certificate_fingerprint(pem));
    if (review.changed()) {
      steps.push_back(
          step("kobra-pin", "Kobra X certificate pin", Verdict::failed,
               "The printer shows another certificate than the one trusted at "
               "pairing.",
               "Printer certificate changed. Verify the printer before pairing again."));
    } else {
      steps.push_back(step("kobra-pin", "Kobra X certificate pin", Verdict::ok,
                           "The printer shows the certificate trusted at pairing."));
    }
  } catch (const std::exception&) {
    steps.push_back(step("kobra-pin", "Kobra X certificate pin", Verdict::failed,
                         "The printer's TLS service did not answer.",
                         "Check that the printer is switched on and on this network."));
  }
  steps.push_back(certificate_step(pem, seams.clock()));
}

void printer_steps(const ConnectionRecord& record, const DoctorSeams& seams,
                   std::vector<DoctorStep>& steps) {
  const PrinterKind& kind = *record.kind;
  if (kind.app_handoff) {
    const bool installed = seams.bambu_installed ? seams.bambu_installed() : bambu_installed();
    steps.push_back(installed ? step("bambu-app", "Bambu Connect app", Verdict::ok,
                                     "Bambu Connect is installed on this computer.")
                              : step("bambu-app", "Bambu Connect app", Verdict::failed,
                                     "Bambu Connect is not installed on this computer.",
                                     "Install Bambu Connect from Bambu Lab and open it once."));
    return;
  }
  GatewayRecord checked;
  try {
    checked = gateway_record(record);
  } catch (const std::exception&) {
    steps.push_back(step("printer-reachable", "Printer reachable", Verdict::failed,
                         "The saved printer address is not one the connector accepts.",
                         "Pair again with the printer's local address."));
    return;
  }
  const UrlParts parts = split_url(checked.url);
  const int port = parts.port.empty() ? 80 : std::atoi(parts.port.c_str());
  if (!tcp_check(parts.host, port, seams.timeout)) {
    steps.push_back(step("printer-reachable", "Printer reachable", Verdict::failed,
                         "Nothing answers at " + checked.url + ".",
                         "Switch the printer on, and check it is on this network at that address "
                         "(Find printer on this subnet)."));
    const std::string answers = "Printer answers as " + std::string(kind.device);
    for (auto [id, title] :
         {std::pair{"printer-kind", answers.c_str()}, std::pair{"printer-login", "Printer login"},
          std::pair{"printer-ready", "Printer ready"}}) {
      steps.push_back(skipped(id, title, "The printer is not reachable."));
    }
    return;
  }
  steps.push_back(
      step("printer-reachable", "Printer reachable", Verdict::ok, checked.url + " answers."));
  StatusCheck check;
  if (seams.running && seams.running->printer) {
    check = *seams.running->printer;
  } else {
    try {
      std::unique_ptr<Gateway> gateway = make_gateway(record, seams.clock);
      check = check_status(*gateway);
    } catch (const std::exception&) {
      check.outcome = StatusOutcome::failed;
    }
  }
  status_steps(check, kind, checked.url, steps);
  if (kind.lan_pairing) kobra_steps(checked.directory, checked.url, seams, steps);
}

}  // namespace

std::string_view verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok:
      return "ok";
    case Verdict::warning:
      return "warning";
    case Verdict::failed:
      return "failed";
    case Verdict::skipped:
      break;
  }
  return "skipped";
}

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
    reached = http_reach(origin, seams.timeout);
  } catch (const std::exception&) {
    // No HTTP client to try with: no connection could be opened.
  }
  const std::string host = parts.host;
  auto add = [&](const char* id, const char* title, bool ok, std::string detail, std::string todo) {
    steps.push_back(ok ? step(id, title, Verdict::ok, std::move(detail))
                       : step(id, title, Verdict::failed, std::move(detail), std::move(todo)));
  };
  add("service-name", "Vorlantix address", reached != Reach::name_not_found,
      reached != Reach::name_not_found ? host + " was found." : host + " could not be found.",
      "Check this computer's internet connection and its name server (DNS).");
  if (reached == Reach::name_not_found) {
    for (auto [id, title] :
         {std::pair{"service-connection", "Vorlantix connection"},
          std::pair{"service-tls", "Vorlantix TLS"},
          std::pair{"service-answer", "Vorlantix answer"}, std::pair{"clock", "Clock"}}) {
      steps.push_back(skipped(id, title, "The address was not found."));
    }
    return steps;
  }
  add("service-connection", "Vorlantix connection", reached != Reach::no_connection,
      reached != Reach::no_connection ? "A connection to " + host + " opened."
                                      : "No connection to " + host + " could be opened.",
      "Check this computer's internet connection and that no firewall blocks the connector.");
  if (reached == Reach::no_connection) {
    for (auto [id, title] :
         {std::pair{"service-tls", "Vorlantix TLS"},
          std::pair{"service-answer", "Vorlantix answer"}, std::pair{"clock", "Clock"}}) {
      steps.push_back(skipped(id, title, "No connection."));
    }
    return steps;
  }
  if (tls) {
    add("service-tls", "Vorlantix TLS", reached == Reach::all,
        reached == Reach::all ? "The certificate is trusted by this computer."
                              : "The secure connection was refused or its certificate is not "
                                "trusted by this computer.",
        "Check the computer's date and that nothing on the network intercepts secure "
        "connections (a proxy or security software).");
    if (reached != Reach::all) {
      steps.push_back(skipped("service-answer", "Vorlantix answer", "No secure connection."));
      steps.push_back(skipped("clock", "Clock", "No secure connection."));
      return steps;
    }
  } else {
    steps.push_back(step("service-tls", "Vorlantix TLS", Verdict::ok,
                         "Not used: a local development service over plain HTTP."));
  }
  const Answer answer = ask(origin, seams.timeout, seams.clock());
  if (!answer.status) {
    steps.push_back(step("service-answer", "Vorlantix answer", Verdict::failed,
                         "Vorlantix did not answer in HTTP.",
                         "Try again later; the connector retries by itself."));
  } else if (*answer.status >= 500) {
    steps.push_back(step("service-answer", "Vorlantix answer", Verdict::failed,
                         "Vorlantix answered with HTTP " + std::to_string(*answer.status) + ".",
                         "Wait: Vorlantix is temporarily unavailable, and the connector retries "
                         "by itself."));
  } else {
    steps.push_back(step("service-answer", "Vorlantix answer", Verdict::ok,
                         "Vorlantix answered (HTTP " + std::to_string(*answer.status) + ")."));
  }
  steps.push_back(clock_step(answer.date ? std::optional(clock_skew(seams.clock(), *answer.date))
                                         : std::nullopt));
  return steps;
}

DoctorReport diagnose(const fs::path& directory, bool development, const DoctorSeams& seams) {
  DoctorReport report;
  auto& steps = report.steps;
  steps.push_back(folder_step(directory));
  steps.push_back(space_step(directory, seams));
  steps.push_back(journal_step(directory));
  Saved saved = saved_step(directory, development, seams);
  steps.push_back(saved.line);
  if (!saved.record) return report;
  const ConnectionRecord& record = *saved.record;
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
  return report.healthy() ? 0 : 1;
}

}  // namespace vx
