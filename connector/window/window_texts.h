// The window's fixed texts, and the formats of what it shows with values in
// it. Tests compare against these. The Kobra X consent texts are the pairing
// procedure's, shared with the terminal.
#pragma once

#include "window_text.h"

#include <optional>

#include "agent/journal.h"
#include "agent/pairing_procedure.h"
#include "core/printer_kinds.h"
#include "gateways/discovery.h"
#include "gateways/printer_keys.h"

namespace vx::texts {

inline constexpr WindowText TITLE{SentenceId::window_title};
inline constexpr WindowText TITLE_LOCAL_TEST{SentenceId::window_title_local_test};
// The title, then the printer's kind and address or the folder's name.
inline constexpr WindowText TITLE_OF_FOLDER{SentenceId::window_title_of_folder};
inline constexpr WindowText INTRO{SentenceId::window_intro};
inline constexpr WindowText STEP_ONE{SentenceId::window_step_one};
inline constexpr WindowText CODE_NOTE{SentenceId::window_code_note};
inline constexpr WindowText ADDRESS_LABEL{SentenceId::window_address_label};
inline constexpr WindowText KEY_LABEL{SentenceId::window_key_label};
inline constexpr WindowText USERNAME_LABEL{SentenceId::window_username_label};
inline constexpr WindowText HELP_INITIAL{SentenceId::window_help_initial};
inline constexpr const char* SUBNET_INITIAL = ::vx::DEFAULT_SUBNET;
inline constexpr WindowText STATUS_INITIAL{SentenceId::window_status_initial};
inline constexpr WindowText FIND_BUTTON{SentenceId::window_find_button};
inline constexpr WindowText CHECK_BUTTON{SentenceId::window_check_button};
inline constexpr WindowText CHECKING_BUTTON{SentenceId::window_checking_button};
inline constexpr WindowText CONNECT_BUTTON{SentenceId::window_connect_button};
inline constexpr WindowText CONNECTING_BUTTON{SentenceId::window_connecting_button};
inline constexpr WindowText STOP_BUTTON{SentenceId::window_stop_button};
inline constexpr WindowText FOOTER{SentenceId::window_footer};
// The footer, then the program's version.
inline constexpr WindowText FOOTER_VERSION{SentenceId::window_footer_version};

inline constexpr WindowText HELP_BAMBU{SentenceId::window_help_bambu};
inline constexpr WindowText HELP_KOBRA{SentenceId::window_help_kobra};
inline constexpr WindowText HELP_PRUSALINK{SentenceId::window_help_prusalink};
inline constexpr WindowText HELP_MOONRAKER{SentenceId::window_help_moonraker};
inline constexpr WindowText HELP_OCTOPRINT{SentenceId::window_help_octoprint};

// The help text of each printer kind, shown once a code names the kind.
struct KindHelp {
  PrinterKindId kind;
  WindowText text;
};
inline constexpr KindHelp KIND_HELP[] = {
    {PrinterKindId::octoprint, HELP_OCTOPRINT}, {PrinterKindId::moonraker, HELP_MOONRAKER},
    {PrinterKindId::prusalink, HELP_PRUSALINK}, {PrinterKindId::bambu_connect, HELP_BAMBU},
    {PrinterKindId::anycubic_lan, HELP_KOBRA},
};

// The help text of `kind`; nothing for a kind without one, which the check
// below turns into a build failure.
constexpr std::optional<WindowText> help_text(PrinterKindId kind) {
  for (const KindHelp& help : KIND_HELP) {
    if (help.kind == kind) return help.text;
  }
  return std::nullopt;
}

constexpr bool every_kind_has_help() {
  for (const PrinterKind& row : PRINTER_KINDS) {
    if (!help_text(row.id)) return false;
  }
  return true;
}
static_assert(every_kind_has_help(), "a printer kind has no help text in KIND_HELP");

inline constexpr WindowText PASTE_CODE_FIRST{SentenceId::window_paste_code_first};
inline constexpr WindowText BAMBU_DISCOVERS{SentenceId::window_bambu_discovers};
inline constexpr WindowText FIND_TITLE{SentenceId::window_find_title};
// The subnet, then the printer kind.
inline constexpr WindowText FIND_QUESTION{SentenceId::window_find_question};
inline constexpr WindowText LOOKING{SentenceId::window_looking};
inline constexpr WindowText NOTHING_FOUND{SentenceId::window_nothing_found};
inline constexpr WindowText FOUND{SentenceId::window_found};
// A found printer in the list: its device, its name, its address.
inline constexpr WindowText FOUND_NAMED{SentenceId::window_found_named};
// This computer's own home subnet, beside the subnet field, and its button.
inline constexpr WindowText OTHER_SUBNET{SentenceId::window_other_subnet};
inline constexpr WindowText USE_SUBNET{SentenceId::window_use_subnet};
inline constexpr WindowText A11Y_USE_SUBNET{SentenceId::window_a11y_use_subnet};
inline constexpr WindowText DISCOVERY_FAILED{::vx::DISCOVERY_FAILED};
inline constexpr WindowText CHECKING_KOBRA{SentenceId::window_checking_kobra};
inline constexpr WindowText CHECK_FAILED{SentenceId::window_check_failed};
inline constexpr WindowText ALREADY_CONNECTED_TITLE{SentenceId::window_already_connected_title};
inline constexpr WindowText ALREADY_CONNECTED{SentenceId::window_already_connected};
inline constexpr WindowText KOBRA_PAIR_TITLE{::vx::KOBRA_PAIR_TITLE};
inline constexpr WindowText KOBRA_PAIR_QUESTION{::vx::KOBRA_PAIR_QUESTION};
inline constexpr WindowText CHECKING_CERTIFICATE{SentenceId::window_checking_certificate};
inline constexpr WindowText KOBRA_CERTIFICATE_CHANGED{::vx::KOBRA_CERTIFICATE_CHANGED};
// A note before a question: the changed certificate before the pairing question.
inline constexpr WindowText NOTE_THEN_QUESTION{SentenceId::window_note_then_question};
inline constexpr WindowText CHECKING_CODE{SentenceId::window_checking_code};
inline constexpr WindowText COULD_NOT_CONNECT{SentenceId::window_could_not_connect};
inline constexpr WindowText STOPPED{SentenceId::window_stopped};
inline constexpr WindowText SAVED_CONNECTION{SentenceId::window_saved_connection};
inline constexpr WindowText SAVED_CONNECTION_APP{SentenceId::window_saved_connection_app};
inline constexpr WindowText RESUMING{SentenceId::window_resuming};
// A key without copying one: OctoPrint's Application Keys request, and
// whether a Moonraker needs a key at all. The waiting and each end without a
// key are the flow's own sentences.
inline constexpr WindowText CHECKING_PRINTER{::vx::CHECKING_PRINTER};
inline constexpr WindowText ASK_KEY_BUTTON{SentenceId::window_ask_key_button};
inline constexpr WindowText CHECK_KEY_BUTTON{SentenceId::window_check_key_button};
inline constexpr WindowText APP_KEY_WAITING{::vx::APP_KEY_WAITING};
inline constexpr WindowText ASKING_KEY{SentenceId::window_asking_key};  // the activity row
inline constexpr WindowText KEY_GRANTED{SentenceId::window_key_granted};
inline constexpr WindowText KEY_REQUEST_STOPPED{SentenceId::window_key_request_stopped};
inline constexpr WindowText APP_KEY_FAILED{::vx::APP_KEY_FAILED};
inline constexpr WindowText NO_KEY_NEEDED{SentenceId::window_no_key_needed};
inline constexpr WindowText KEY_NEEDED{SentenceId::window_key_needed};
inline constexpr WindowText KEY_CHECK_FAILED{SentenceId::window_key_check_failed};
// The help line once the service removed the connection or the printer's
// certificate changed.
inline constexpr WindowText HELP_PAIR_AGAIN{SentenceId::window_help_pair_again};

// What a screen reader calls the controls whose label stands apart or that
// have none, and what it adds where the label is not enough.
inline constexpr WindowText A11Y_CODE{SentenceId::window_a11y_code};
inline constexpr WindowText A11Y_KEY{SentenceId::window_a11y_key};
inline constexpr WindowText A11Y_SUBNET{SentenceId::window_a11y_subnet};
inline constexpr WindowText A11Y_FIND{SentenceId::window_a11y_find};
inline constexpr WindowText A11Y_CANDIDATES{SentenceId::window_a11y_candidates};
inline constexpr WindowText A11Y_CHECK{SentenceId::window_a11y_check};
inline constexpr WindowText A11Y_ASK_KEY{SentenceId::window_a11y_ask_key};
inline constexpr WindowText A11Y_CHECK_KEY{SentenceId::window_a11y_check_key};
inline constexpr WindowText A11Y_HELP{SentenceId::window_a11y_help};
inline constexpr WindowText A11Y_STATUS{SentenceId::window_a11y_status};
inline constexpr WindowText A11Y_JOB{SentenceId::window_a11y_job};
inline constexpr WindowText A11Y_ACTIVITY{SentenceId::window_a11y_activity};
inline constexpr WindowText A11Y_PROGRESS{SentenceId::window_a11y_progress};

// The job line: the time the last job's outcome came, then the outcome.
inline constexpr WindowText JOB_LINE{SentenceId::window_job_line};
inline constexpr WindowText JOB_TIME{SentenceId::window_job_time};

// The activity row: a transfer in hand, or a subnet search. A moving
// transfer's details are the amount, then the rate and the time left once
// they are known, joined by the separator.
inline constexpr WindowText DOWNLOADING{SentenceId::window_downloading};
inline constexpr WindowText VERIFYING{SentenceId::window_verifying};
inline constexpr WindowText SENDING{SentenceId::window_sending};
inline constexpr WindowText DETAIL_SEPARATOR{SentenceId::window_detail_separator};
inline constexpr WindowText AMOUNT_BYTES{SentenceId::window_amount_bytes};
inline constexpr WindowText AMOUNT_KB{SentenceId::window_amount_kb};
inline constexpr WindowText AMOUNT_MB{SentenceId::window_amount_mb};
inline constexpr WindowText RATE_BYTES{SentenceId::window_rate_bytes};
inline constexpr WindowText RATE_KB{SentenceId::window_rate_kb};
inline constexpr WindowText RATE_MB{SentenceId::window_rate_mb};
inline constexpr WindowText LEFT_SECONDS{SentenceId::window_left_seconds};
inline constexpr WindowText LEFT_MINUTES{SentenceId::window_left_minutes};
inline constexpr WindowText LEFT_HOURS{SentenceId::window_left_hours};
inline constexpr WindowText STARTING{SentenceId::window_starting};
inline constexpr WindowText ANNOUNCING{SentenceId::window_announcing};
inline constexpr WindowText SEARCHING{SentenceId::window_searching};
inline constexpr WindowText PROGRESS{SentenceId::window_progress};  // the progress bar's percentage

// A size in decimal units: bytes, whole kilobytes, megabytes to one decimal.
inline constexpr WindowText SIZE_BYTES{SentenceId::window_size_bytes};
inline constexpr WindowText SIZE_KB{SentenceId::window_size_kb};
inline constexpr WindowText SIZE_MB{SentenceId::window_size_mb};

// The recent-jobs view.
inline constexpr WindowText RECENT_BUTTON{SentenceId::window_recent_button};
inline constexpr WindowText RECENT_TITLE{SentenceId::window_recent_title};
inline constexpr WindowText RECENT_HEADERS{SentenceId::window_recent_headers};
inline constexpr WindowText RECENT_TIME{SentenceId::window_recent_time};
inline constexpr WindowText RECENT_NONE{SentenceId::window_recent_none};
inline constexpr WindowText RECENT_UNREADABLE{::vx::JOURNAL_UNREADABLE};
inline constexpr WindowText KIND_UPLOAD{SentenceId::window_kind_upload};
inline constexpr WindowText KIND_START{SentenceId::window_kind_start};
inline constexpr WindowText OUTCOME_SUCCEEDED{SentenceId::window_outcome_succeeded};
inline constexpr WindowText OUTCOME_FAILED{SentenceId::window_outcome_failed};
inline constexpr WindowText OUTCOME_UNKNOWN{SentenceId::window_outcome_unknown};
inline constexpr WindowText NOT_KNOWN{SentenceId::window_not_known};

// Diagnose: the self-check of every step from this computer to the printer,
// and its report.
inline constexpr WindowText DIAGNOSE_BUTTON{SentenceId::window_diagnose_button};
inline constexpr WindowText DIAGNOSING_BUTTON{SentenceId::window_diagnosing_button};
inline constexpr WindowText DIAGNOSIS_TITLE{SentenceId::window_diagnosis_title};
inline constexpr WindowText DIAGNOSIS_HEALTHY{SentenceId::window_diagnosis_healthy};
inline constexpr WindowText DIAGNOSIS_ONE{SentenceId::window_diagnosis_one};
inline constexpr WindowText DIAGNOSIS_SOME{SentenceId::window_diagnosis_some};
// Nothing failed, but some steps could not be carried out.
inline constexpr WindowText DIAGNOSIS_UNCHECKED{SentenceId::window_diagnosis_unchecked};
inline constexpr WindowText DIAGNOSIS_FAILED{SentenceId::window_diagnosis_failed};
inline constexpr WindowText COPY_REPORT{SentenceId::window_copy_report};
// Offered in the diagnosis while the job history cannot be used.
inline constexpr WindowText NEW_JOB_HISTORY{SentenceId::window_new_job_history};
inline constexpr WindowText A11Y_NEW_JOB_HISTORY{SentenceId::window_a11y_new_job_history};
inline constexpr WindowText REPORT_COPIED{SentenceId::window_report_copied};
// The version and the date, above the summary and the report that Copy takes.
inline constexpr WindowText REPORT_FROM{SentenceId::window_report_from};
inline constexpr WindowText A11Y_DIAGNOSE{SentenceId::window_a11y_diagnose};
inline constexpr WindowText A11Y_REPORT{SentenceId::window_a11y_report};
inline constexpr WindowText A11Y_COPY_REPORT{SentenceId::window_a11y_copy_report};

// Always on: start at sign-in, and the notification area.
inline constexpr WindowText START_AT_LOGIN{SentenceId::window_start_at_login};
inline constexpr WindowText NOTIFICATION_AREA{SentenceId::window_notification_area};
inline constexpr WindowText NOTIFICATION_AREA_HELP{SentenceId::window_notification_area_help};
inline constexpr WindowText NO_NOTIFICATION_AREA{SentenceId::window_no_notification_area};
inline constexpr WindowText NO_LOGIN_START_HERE{SentenceId::window_no_login_start_here};
inline constexpr WindowText LOGIN_NOT_CHANGED{SentenceId::window_login_not_changed};
inline constexpr WindowText CHOICE_NOT_SAVED{SentenceId::window_choice_not_saved};
inline constexpr WindowText TRAY_NOTICE{SentenceId::window_tray_notice};
inline constexpr WindowText TRAY_SHOW{SentenceId::window_tray_show};
inline constexpr WindowText TRAY_QUIT{SentenceId::window_tray_quit};

}  // namespace vx::texts
