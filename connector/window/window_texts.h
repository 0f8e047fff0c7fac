// The window's fixed texts, and the formats of what it shows with values in
// it. Tests compare against these. The Kobra X consent texts are the pairing
// procedure's, shared with the terminal.
#pragma once

#include "agent/journal.h"
#include "agent/pairing_procedure.h"
#include "core/printer_kinds.h"
#include "gateways/discovery.h"

namespace vx::texts {

inline constexpr const char* TITLE = "Vorlantix Connector";
inline constexpr const char* TITLE_LOCAL_TEST = "Vorlantix Connector — Local test";
inline constexpr const char* INTRO = "Keep this window open to connect your printer to Vorlantix.";
inline constexpr const char* STEP_ONE = "1. Paste the pairing code from My 3D Printers";
inline constexpr const char* CODE_NOTE =
    "Code is visible so you can select and copy it. Keep it private.";
inline constexpr const char* ADDRESS_LABEL = "Printer / service IP address";
inline constexpr const char* KEY_LABEL = "API key or PrusaLink password";
inline constexpr const char* USERNAME_LABEL = "PrusaLink username (only for password login)";
inline constexpr const char* HELP_INITIAL =
    "Paste the pairing code to see instructions for your printer.";
inline constexpr const char* SUBNET_INITIAL = ::vx::DEFAULT_SUBNET;
inline constexpr const char* STATUS_INITIAL = "Pairing does not heat, move, or start the printer.";
inline constexpr const char* FIND_BUTTON = "Find printer on this subnet";
inline constexpr const char* CHECK_BUTTON = "Check printer (read-only)";
inline constexpr const char* CHECKING_BUTTON = "Checking…";
inline constexpr const char* CONNECT_BUTTON = "Connect printer";
inline constexpr const char* CONNECTING_BUTTON = "Connecting…";
inline constexpr const char* STOP_BUTTON = "Stop connector";
inline constexpr const char* FOOTER =
    "Printer keys stay on this computer. No port forwarding or extra account is needed.";
// The footer, then the program's version.
inline constexpr const char* FOOTER_VERSION = "%1\nVersion %2";

inline constexpr const char* HELP_BAMBU =
    "Bambu Connect: install the official app first. No address or API key needed. Final printer "
    "selection and print start happen in that app.";
inline constexpr const char* HELP_KOBRA =
    "Kobra X Beta: enable LAN mode on your trusted home network. Live status and direct printing "
    "support 1–4 PLA colors with a 0.4 mm nozzle. Keep this Windows app open.";
inline constexpr const char* HELP_PRUSALINK =
    "PrusaLink: use printer IP and API key, or the username and password shown in PrusaLink "
    "settings.";
inline constexpr const char* HELP_MOONRAKER =
    "Klipper / Moonraker: usually http://192.168.1.50:7125. Keep existing authentication enabled.";
inline constexpr const char* HELP_OCTOPRINT =
    "OctoPrint: use its local address and API key from Settings.";

// The help text of each printer kind, shown once a code names the kind.
struct KindHelp {
  PrinterKindId kind;
  const char* text;
};
inline constexpr KindHelp KIND_HELP[] = {
    {PrinterKindId::octoprint, HELP_OCTOPRINT}, {PrinterKindId::moonraker, HELP_MOONRAKER},
    {PrinterKindId::prusalink, HELP_PRUSALINK}, {PrinterKindId::bambu_connect, HELP_BAMBU},
    {PrinterKindId::anycubic_lan, HELP_KOBRA},
};

// The help text of `kind`; nullptr for a kind without one, which the check
// below turns into a build failure.
constexpr const char* help_text(PrinterKindId kind) {
  for (const KindHelp& help : KIND_HELP) {
    if (help.kind == kind) return help.text;
  }
  return nullptr;
}

constexpr bool every_kind_has_help() {
  for (const PrinterKind& row : PRINTER_KINDS) {
    if (help_text(row.id) == nullptr) return false;
  }
  return true;
}
static_assert(every_kind_has_help(), "a printer kind has no help text in KIND_HELP");

inline constexpr const char* PASTE_CODE_FIRST = "Paste your pairing code first.";
inline constexpr const char* BAMBU_DISCOVERS =
    "Bambu Connect discovers your Bambu printers inside its own app.";
inline constexpr const char* FIND_TITLE = "Find printer";
// The subnet, then the printer kind.
inline constexpr const char* FIND_QUESTION =
    "Check %1 for %2 printers? This sends only identity requests, never movement or print "
    "commands.";
inline constexpr const char* LOOKING = "Looking for printers on the selected home subnet…";
inline constexpr const char* NOTHING_FOUND =
    "No matching printer found. Check LAN mode or enter the IP manually.";
inline constexpr const char* FOUND = "Found %1 candidate(s). Choose an address from the list.";
inline constexpr const char* DISCOVERY_FAILED = ::vx::DISCOVERY_FAILED;
inline constexpr const char* CHECKING_KOBRA =
    "Checking the Kobra X local identity service. No pairing or printer controls are used.";
inline constexpr const char* CHECK_FAILED =
    "The connection check failed. No account pairing was attempted.";
inline constexpr const char* ALREADY_CONNECTED_TITLE = "Already connected";
inline constexpr const char* ALREADY_CONNECTED = "Stop the connector before changing its settings.";
inline constexpr const char* KOBRA_PAIR_TITLE = ::vx::KOBRA_PAIR_TITLE;
inline constexpr const char* KOBRA_PAIR_QUESTION = ::vx::KOBRA_PAIR_QUESTION;
inline constexpr const char* CHECKING_CERTIFICATE = "Checking the printer certificate…";
inline constexpr const char* KOBRA_CERTIFICATE_CHANGED = ::vx::KOBRA_CERTIFICATE_CHANGED;
// A note before a question: the changed certificate before the pairing question.
inline constexpr const char* NOTE_THEN_QUESTION = "%1\n\n%2";
inline constexpr const char* CHECKING_CODE = "Checking pairing code…";
inline constexpr const char* COULD_NOT_CONNECT =
    "Could not connect. Check the address/API key and that the pairing code has not expired.";
inline constexpr const char* STOPPED =
    "Connector stopped. Requests already sent to the printer may still finish.";
inline constexpr const char* SAVED_CONNECTION =
    "Saved connection: %1 at %2. To pair another printer, paste its pairing code.";
inline constexpr const char* SAVED_CONNECTION_APP =
    "Saved connection: %1. To pair another printer, paste its pairing code.";
inline constexpr const char* RESUMING = "Resuming the saved connection…";
// The help line once the service removed the connection or the printer's
// certificate changed.
inline constexpr const char* HELP_PAIR_AGAIN =
    "To use this printer again, pair it again: make a new pairing code for it in My 3D Printers "
    "and paste it above.";

// What a screen reader calls the controls whose label stands apart or that
// have none, and what it adds where the label is not enough.
inline constexpr const char* A11Y_CODE = "Pairing code";
inline constexpr const char* A11Y_KEY = "Stays on this computer; shown as stars.";
inline constexpr const char* A11Y_SUBNET = "Home subnet to search";
inline constexpr const char* A11Y_FIND =
    "Sends only identity requests to the subnet, never movement or print commands.";
inline constexpr const char* A11Y_CANDIDATES = "Printers found on the subnet";
inline constexpr const char* A11Y_CHECK =
    "Checks the Kobra X identity service without pairing or printer controls.";
inline constexpr const char* A11Y_HELP = "Instructions for your printer";
inline constexpr const char* A11Y_STATUS = "Status";
inline constexpr const char* A11Y_JOB = "Last job";
inline constexpr const char* A11Y_ACTIVITY = "Job in hand";
inline constexpr const char* A11Y_PROGRESS = "Progress";

// The job line: the time the last job's outcome came, then the outcome.
inline constexpr const char* JOB_LINE = "%1 · %2";
inline constexpr const char* JOB_TIME = "HH:mm";

// The activity row: a transfer in hand, or a subnet search. A moving
// transfer's details are the amount, then the rate and the time left once
// they are known, joined by the separator.
inline constexpr const char* DOWNLOADING = "Downloading the file · %1";
inline constexpr const char* VERIFYING = "Verifying the file · %1";
inline constexpr const char* SENDING = "Sending to the printer · %1";
inline constexpr const char* DETAIL_SEPARATOR = " · ";
inline constexpr const char* AMOUNT_BYTES = "%1 of %2 bytes";
inline constexpr const char* AMOUNT_KB = "%1 of %2 KB";
inline constexpr const char* AMOUNT_MB = "%1 of %2 MB";
inline constexpr const char* RATE_BYTES = "%1 bytes/s";
inline constexpr const char* RATE_KB = "%1 KB/s";
inline constexpr const char* RATE_MB = "%1 MB/s";
inline constexpr const char* LEFT_SECONDS = "%1 s left";
inline constexpr const char* LEFT_MINUTES = "%1 min left";
inline constexpr const char* LEFT_HOURS = "%1 h %2 min left";
inline constexpr const char* STARTING = "Starting the print…";
inline constexpr const char* ANNOUNCING = "Asking printers on the subnet to announce themselves…";
inline constexpr const char* SEARCHING = "Checked %1 of %2 addresses · %3 answered";
inline constexpr const char* PROGRESS = "%p %";  // the progress bar's percentage

// A size in decimal units: bytes, whole kilobytes, megabytes to one decimal.
inline constexpr const char* SIZE_BYTES = "%1 bytes";
inline constexpr const char* SIZE_KB = "%1 KB";
inline constexpr const char* SIZE_MB = "%1 MB";

// The recent-jobs view.
inline constexpr const char* RECENT_BUTTON = "Recent jobs";
inline constexpr const char* RECENT_TITLE = "Recent jobs";
inline constexpr const char* RECENT_HEADERS = "Time|Job|Kind|Size|Outcome";
inline constexpr const char* RECENT_TIME = "d MMM HH:mm";
inline constexpr const char* RECENT_NONE = "No jobs yet. Each job Vorlantix sends shows here.";
inline constexpr const char* RECENT_UNREADABLE = ::vx::JOURNAL_UNREADABLE;
inline constexpr const char* KIND_UPLOAD = "Upload";
inline constexpr const char* KIND_START = "Start";
inline constexpr const char* OUTCOME_SUCCEEDED = "Succeeded";
inline constexpr const char* OUTCOME_FAILED = "Failed";
inline constexpr const char* OUTCOME_UNKNOWN = "Unknown. %1";
inline constexpr const char* NOT_KNOWN = "—";

// Diagnose: the self-check of every step from this computer to the printer,
// and its report.
inline constexpr const char* DIAGNOSE_BUTTON = "Diagnose";
inline constexpr const char* DIAGNOSING_BUTTON = "Diagnosing…";
inline constexpr const char* DIAGNOSIS_TITLE = "Diagnosis";
inline constexpr const char* DIAGNOSIS_HEALTHY = "Everything checked is working.";
inline constexpr const char* DIAGNOSIS_ONE = "1 step needs attention.";
inline constexpr const char* DIAGNOSIS_SOME = "%1 steps need attention.";
// Nothing failed, but some steps could not be carried out.
inline constexpr const char* DIAGNOSIS_UNCHECKED =
    "Nothing failed, but some steps could not be checked. Each line says why.";
inline constexpr const char* DIAGNOSIS_FAILED = "The check could not be carried out. Try again.";
inline constexpr const char* COPY_REPORT = "Copy report";
// Offered in the diagnosis while the job history cannot be used.
inline constexpr const char* NEW_JOB_HISTORY = "Start a new job history";
inline constexpr const char* A11Y_NEW_JOB_HISTORY =
    "Sets the unusable job history aside, keeping the old file for support, so that print jobs "
    "can run again.";
inline constexpr const char* REPORT_COPIED = "Copied";
inline constexpr const char* A11Y_DIAGNOSE =
    "Checks each step from this computer to Vorlantix and the printer. Never moves, heats or "
    "starts the printer.";
inline constexpr const char* A11Y_REPORT = "Diagnosis report, one line per step";
inline constexpr const char* A11Y_COPY_REPORT = "Puts the whole report on the clipboard.";

// Always on: start at sign-in, and the notification area.
inline constexpr const char* START_AT_LOGIN = "Start when I sign in";
inline constexpr const char* NOTIFICATION_AREA = "Keep running when closed";
inline constexpr const char* NOTIFICATION_AREA_HELP =
    "Closing the window keeps the connector running in the notification area.";
inline constexpr const char* NO_NOTIFICATION_AREA = "This desktop has no notification area.";
inline constexpr const char* NO_LOGIN_START_HERE =
    "The start at sign-in opens the usual data folder, not the one this window was started with "
    "(--data-folder).";
inline constexpr const char* LOGIN_NOT_CHANGED =
    "Could not change the start at sign-in. Check the permissions of your settings folder.";
inline constexpr const char* CHOICE_NOT_SAVED =
    "Could not save this choice. Check the free disk space and the data folder's permissions.";
inline constexpr const char* TRAY_NOTICE =
    "Vorlantix Connector keeps running here in the notification area. Quit it from this icon's "
    "menu.";
inline constexpr const char* TRAY_SHOW = "Show window";
inline constexpr const char* TRAY_QUIT = "Quit";

}  // namespace vx::texts
