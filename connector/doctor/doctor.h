// The connector's self-check: every hop from this computer to the printer,
// in order, each with a verdict and, when it is not ok, the one thing to do.
// `--doctor` prints it (or, with `--json`, the same as one JSON object), and
// the window's Diagnose shows it with a button that copies it.
//
// It only reads and asks: it never polls the service for a job, never sends
// the service's token, a printer key or any other secret to an address other
// than the one saved for it (the service is asked at its origin without the
// token; the printer's key goes to the printer's saved address only, as the
// running connector sends it), and never sends a printer a request that
// moves, heats or starts it. While a connector runs for the data folder, pass
// its agent's last results (`DoctorSeams::running`): the service steps are
// then read from them and no connection of the doctor's own goes to the
// service.
//
// Thread-safety: diagnose runs on the calling thread (a worker in the
// window: it may take each step's time limit) and shares nothing.
#pragma once

#include "agent/agent.h"
#include "core/clock.h"
#include "core/json.h"
#include "doctor/doctor_texts.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// ok: checked, and nothing for the user to do (a service answer without a
// time leaves the clock nothing to compare, which is ok); warning: it works,
// or will by itself, but wants attention; failed: this hop is broken;
// skipped: not checked, because an earlier step failed or the check could
// not run. The report is healthy, and --doctor exits with 0, only when
// every step is ok.
enum class Verdict { ok, warning, failed, skipped };

// "ok", "warning", "failed" or "skipped".
std::string_view verdict_word(Verdict verdict);

// What each step checks, in the order the report lists them. A report
// holds some of them: it ends early when nothing is saved, a Bambu Connect
// hand-off has only its app after the service, and only a Kobra X has the
// certificate steps.
enum class DoctorCheck {
  data_folder,
  free_space,
  job_history,
  saved_connection,
  service_name,
  service_connection,
  service_tls,
  service_answer,
  clock,
  bambu_app,
  printer_reachable,
  printer_kind,
  printer_login,
  printer_ready,
  kobra_pin,
  kobra_certificate,
};

// A step's fixed key (the JSON's "step") and its title for a person.
struct DoctorCheckName {
  DoctorCheck check;
  const char* id;
  Sentence title;  // DOCTOR_TITLE_PRINTER_KIND names the kind with %1
};

inline constexpr DoctorCheckName DOCTOR_CHECKS[] = {
    {DoctorCheck::data_folder, "data-folder", DOCTOR_TITLE_DATA_FOLDER},
    {DoctorCheck::free_space, "free-space", DOCTOR_TITLE_FREE_SPACE},
    {DoctorCheck::job_history, "job-history", DOCTOR_TITLE_JOB_HISTORY},
    {DoctorCheck::saved_connection, "saved-connection", DOCTOR_TITLE_SAVED_CONNECTION},
    {DoctorCheck::service_name, "service-name", DOCTOR_TITLE_SERVICE_NAME},
    {DoctorCheck::service_connection, "service-connection", DOCTOR_TITLE_SERVICE_CONNECTION},
    {DoctorCheck::service_tls, "service-tls", DOCTOR_TITLE_SERVICE_TLS},
    {DoctorCheck::service_answer, "service-answer", DOCTOR_TITLE_SERVICE_ANSWER},
    {DoctorCheck::clock, "clock", DOCTOR_TITLE_CLOCK},
    {DoctorCheck::bambu_app, "bambu-app", DOCTOR_TITLE_BAMBU_APP},
    {DoctorCheck::printer_reachable, "printer-reachable", DOCTOR_TITLE_PRINTER_REACHABLE},
    {DoctorCheck::printer_kind, "printer-kind", DOCTOR_TITLE_PRINTER_KIND},
    {DoctorCheck::printer_login, "printer-login", DOCTOR_TITLE_PRINTER_LOGIN},
    {DoctorCheck::printer_ready, "printer-ready", DOCTOR_TITLE_PRINTER_READY},
    {DoctorCheck::kobra_pin, "kobra-pin", DOCTOR_TITLE_KOBRA_PIN},
    {DoctorCheck::kobra_certificate, "kobra-certificate", DOCTOR_TITLE_KOBRA_CERTIFICATE},
};

// The table is indexed by the enum: each check's row sits at its place.
static_assert(
    [] {
      std::size_t i = 0;
      for (const DoctorCheckName& row : DOCTOR_CHECKS) {
        if (static_cast<std::size_t>(row.check) != i++) return false;
      }
      return i == static_cast<std::size_t>(DoctorCheck::kobra_certificate) + 1;
    }(),
    "DOCTOR_CHECKS lists every check once, in the enum's order");

constexpr const DoctorCheckName& check_name(DoctorCheck check) {
  return DOCTOR_CHECKS[static_cast<std::size_t>(check)];
}

struct DoctorStep {
  std::string id;     // its check's fixed key, such as "service-tls"
  std::string title;  // its check's title, for a person: "Vorlantix TLS"
  Verdict verdict = Verdict::skipped;
  std::string detail;  // what was found
  std::string todo;    // when not ok: the one thing to do
};

struct DoctorReport {
  std::vector<DoctorStep> steps;
  // Every step is ok.
  bool healthy() const;
};

struct DoctorSeams {
  WallClock clock = wall_now;
  // The bytes free for this user on the disk of a folder; empty: the file
  // system's own answer.
  std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)> free_space = {};
  // Whether the Bambu Connect application is installed; empty: the real
  // check.
  std::function<bool()> bambu_installed = {};
  // A running connector's last results: the service is not asked then.
  std::optional<AgentHealth> running;
  // Where the paired printer may have moved when its saved address does not
  // answer; empty: search_moved_printer (identity requests only).
  MoveSearch search_moved = {};
  // The time limit of each step that goes over the network.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// Checks `directory` (the data folder in use) and the connection saved in
// it, hop by hop. Never fails: a step that cannot be carried out says so.
DoctorReport diagnose(const std::filesystem::path& directory, bool development,
                      const DoctorSeams& seams = {});

// The data folder's step alone: the folder is this account's own and takes
// a real write (it is made when missing). The window says a failed one at
// start, before it opens on a folder it cannot keep a connection in.
DoctorStep data_folder_step(const std::filesystem::path& directory);

// The service's steps alone, for `origin`: its name, a connection, TLS
// with this computer's trusted authorities (https only), an HTTP answer to
// a GET of its root (without the token), and this computer's clock against
// the answer's Date.
std::vector<DoctorStep> check_service(const std::string& origin, const DoctorSeams& seams = {});

// One line per step: the verdict (padded so that the titles line up), the
// title, what was found, and for a step
// that is not ok the thing to do after "→".
std::string doctor_text(const DoctorReport& report);

// {"healthy": bool, "steps": [{"step", "title", "verdict", "detail",
// "todo"}, ...]} ("todo" null for an ok step).
Json doctor_json(const DoctorReport& report);

// --doctor: writes the report of `directory` to `out` as text or JSON.
// Exit status 0 when every step is ok, 1 otherwise.
int run_doctor(const std::filesystem::path& directory, bool development, bool json,
               std::ostream& out, const DoctorSeams& seams = {});

}  // namespace vx
