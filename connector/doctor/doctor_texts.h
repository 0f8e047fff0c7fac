// Every sentence the self-check shows a person: the steps' titles, what each
// step found, what to do about it, and why a step was skipped. They live
// here alone so that the words can be read, reviewed and translated in one
// place; doctor.cpp only chooses among them.
//
// %1, %2, ... stand for the parts that differ from one computer to another
// (a path, an address, a size, an HTTP status, a date), each named in the
// comment above its sentence; doctor.cpp fills them in.
#pragma once

#include "texts/sentence.h"

namespace vx {

// --- Titles of the steps -----------------------------------------------------

inline constexpr Sentence DOCTOR_TITLE_DATA_FOLDER{SentenceId::doctor_doctor_title_data_folder};
inline constexpr Sentence DOCTOR_TITLE_FREE_SPACE{SentenceId::doctor_doctor_title_free_space};
inline constexpr Sentence DOCTOR_TITLE_JOB_HISTORY{SentenceId::doctor_doctor_title_job_history};
inline constexpr Sentence DOCTOR_TITLE_SAVED_CONNECTION{
    SentenceId::doctor_doctor_title_saved_connection};
inline constexpr Sentence DOCTOR_TITLE_SERVICE_NAME{SentenceId::doctor_doctor_title_service_name};
inline constexpr Sentence DOCTOR_TITLE_SERVICE_CONNECTION{
    SentenceId::doctor_doctor_title_service_connection};
inline constexpr Sentence DOCTOR_TITLE_SERVICE_TLS{SentenceId::doctor_doctor_title_service_tls};
inline constexpr Sentence DOCTOR_TITLE_SERVICE_ANSWER{
    SentenceId::doctor_doctor_title_service_answer};
inline constexpr Sentence DOCTOR_TITLE_CLOCK{SentenceId::doctor_doctor_title_clock};
inline constexpr Sentence DOCTOR_TITLE_BAMBU_APP{SentenceId::doctor_doctor_title_bambu_app};
inline constexpr Sentence DOCTOR_TITLE_PRINTER_REACHABLE{
    SentenceId::doctor_doctor_title_printer_reachable};
// %1 the printer kind the connection was paired with ("OctoPrint").
inline constexpr Sentence DOCTOR_TITLE_PRINTER_KIND{SentenceId::doctor_doctor_title_printer_kind};
inline constexpr Sentence DOCTOR_TITLE_PRINTER_LOGIN{SentenceId::doctor_doctor_title_printer_login};
inline constexpr Sentence DOCTOR_TITLE_PRINTER_READY{SentenceId::doctor_doctor_title_printer_ready};
inline constexpr Sentence DOCTOR_TITLE_KOBRA_PIN{SentenceId::doctor_doctor_title_kobra_pin};
inline constexpr Sentence DOCTOR_TITLE_KOBRA_CERTIFICATE{
    SentenceId::doctor_doctor_title_kobra_certificate};

// --- The data folder ---------------------------------------------------------

// %1 the data folder's path, in each of the three.
inline constexpr Sentence DOCTOR_FOLDER_NOT_OWN{SentenceId::doctor_doctor_folder_not_own};
inline constexpr Sentence DOCTOR_FOLDER_NOT_WRITABLE{SentenceId::doctor_doctor_folder_not_writable};
inline constexpr Sentence DOCTOR_FOLDER_WRITABLE{SentenceId::doctor_doctor_folder_writable};
inline constexpr Sentence DOCTOR_FOLDER_MAKE_WRITABLE{
    SentenceId::doctor_doctor_folder_make_writable};

// --- Free space --------------------------------------------------------------

inline constexpr Sentence DOCTOR_SPACE_UNKNOWN{SentenceId::doctor_doctor_space_unknown};
// %1 the free space ("12.3 GB").
inline constexpr Sentence DOCTOR_SPACE_FREE{SentenceId::doctor_doctor_space_free};
// %1 the free space, %2 the size of the largest recent job.
inline constexpr Sentence DOCTOR_SPACE_FREE_LARGEST_JOB{
    SentenceId::doctor_doctor_space_free_largest_job};
// %1 how much more room a job needs.
inline constexpr Sentence DOCTOR_SPACE_FREE_MORE{SentenceId::doctor_doctor_space_free_more};

// --- The job history ---------------------------------------------------------

inline constexpr Sentence DOCTOR_JOURNAL_NONE{SentenceId::doctor_doctor_journal_none};
inline constexpr Sentence DOCTOR_JOURNAL_OK{SentenceId::doctor_doctor_journal_ok};
inline constexpr Sentence DOCTOR_JOURNAL_UNREADABLE{SentenceId::doctor_doctor_journal_unreadable};
inline constexpr Sentence DOCTOR_JOURNAL_CHECK_DISK{SentenceId::doctor_doctor_journal_check_disk};
inline constexpr Sentence DOCTOR_JOURNAL_DAMAGED{SentenceId::doctor_doctor_journal_damaged};
inline constexpr Sentence DOCTOR_JOURNAL_NOT_A_FILE{SentenceId::doctor_doctor_journal_not_a_file};
inline constexpr Sentence DOCTOR_JOURNAL_START_NEW{SentenceId::doctor_doctor_journal_start_new};
inline constexpr Sentence DOCTOR_JOURNAL_NEWER{SentenceId::doctor_doctor_journal_newer};
inline constexpr Sentence DOCTOR_JOURNAL_NEWER_TODO{SentenceId::doctor_doctor_journal_newer_todo};
inline constexpr Sentence DOCTOR_JOURNAL_LOCKED{SentenceId::doctor_doctor_journal_locked};
inline constexpr Sentence DOCTOR_JOURNAL_LOCKED_TODO{SentenceId::doctor_doctor_journal_locked_todo};

// --- The saved connection ----------------------------------------------------

inline constexpr Sentence DOCTOR_SAVED_KEY_NOT_PRIVATE{
    SentenceId::doctor_doctor_saved_key_not_private};
inline constexpr Sentence DOCTOR_SAVED_UNREADABLE{SentenceId::doctor_doctor_saved_unreadable};
inline constexpr Sentence DOCTOR_SAVED_NONE{SentenceId::doctor_doctor_saved_none};
inline constexpr Sentence DOCTOR_SAVED_PAIR_FIRST{SentenceId::doctor_doctor_saved_pair_first};
inline constexpr Sentence DOCTOR_PAIR_AGAIN{SentenceId::doctor_doctor_pair_again};
// The printer of a connection with an address: %1 its kind, %2 its address.
inline constexpr Sentence DOCTOR_SAVED_PRINTER_AT{SentenceId::doctor_doctor_saved_printer_at};
// %1 the printer: its kind, or DOCTOR_SAVED_PRINTER_AT, in the next three.
inline constexpr Sentence DOCTOR_SAVED_PRINTER{SentenceId::doctor_doctor_saved_printer};
inline constexpr Sentence DOCTOR_SAVED_REMOVED{SentenceId::doctor_doctor_saved_removed};
inline constexpr Sentence DOCTOR_SAVED_UNCONFIRMED{SentenceId::doctor_doctor_saved_unconfirmed};
inline constexpr Sentence DOCTOR_SAVED_FINISH_PAIRING{
    SentenceId::doctor_doctor_saved_finish_pairing};

// --- The service -------------------------------------------------------------

// %1 the service's host name, in each of the four.
inline constexpr Sentence DOCTOR_SERVICE_NAME_FOUND{SentenceId::doctor_doctor_service_name_found};
inline constexpr Sentence DOCTOR_SERVICE_NAME_NOT_FOUND{
    SentenceId::doctor_doctor_service_name_not_found};
inline constexpr Sentence DOCTOR_SERVICE_CONNECTED{SentenceId::doctor_doctor_service_connected};
inline constexpr Sentence DOCTOR_SERVICE_NOT_CONNECTED{
    SentenceId::doctor_doctor_service_not_connected};
inline constexpr Sentence DOCTOR_SERVICE_CHECK_DNS{SentenceId::doctor_doctor_service_check_dns};
inline constexpr Sentence DOCTOR_SERVICE_NAME_SKIPPED{
    SentenceId::doctor_doctor_service_name_skipped};
inline constexpr Sentence DOCTOR_SERVICE_CHECK_FIREWALL{
    SentenceId::doctor_doctor_service_check_firewall};
inline constexpr Sentence DOCTOR_SERVICE_NO_CONNECTION{
    SentenceId::doctor_doctor_service_no_connection};
inline constexpr Sentence DOCTOR_SERVICE_TLS_TRUSTED{SentenceId::doctor_doctor_service_tls_trusted};
inline constexpr Sentence DOCTOR_SERVICE_TLS_REFUSED{SentenceId::doctor_doctor_service_tls_refused};
inline constexpr Sentence DOCTOR_SERVICE_TLS_TODO{SentenceId::doctor_doctor_service_tls_todo};
inline constexpr Sentence DOCTOR_SERVICE_NO_TLS{SentenceId::doctor_doctor_service_no_tls};
inline constexpr Sentence DOCTOR_SERVICE_PLAIN_HTTP{SentenceId::doctor_doctor_service_plain_http};
inline constexpr Sentence DOCTOR_SERVICE_NOT_HTTP{SentenceId::doctor_doctor_service_not_http};
inline constexpr Sentence DOCTOR_SERVICE_TRY_LATER{SentenceId::doctor_doctor_service_try_later};
// %1 the HTTP status, in both.
inline constexpr Sentence DOCTOR_SERVICE_HTTP_ERROR{SentenceId::doctor_doctor_service_http_error};
inline constexpr Sentence DOCTOR_SERVICE_ANSWERED{SentenceId::doctor_doctor_service_answered};
inline constexpr Sentence DOCTOR_SERVICE_WAIT{SentenceId::doctor_doctor_service_wait};

// While a connector runs for the data folder, the service is read from its
// last results.
inline constexpr Sentence DOCTOR_RUNNING_REACHED{SentenceId::doctor_doctor_running_reached};
inline constexpr Sentence DOCTOR_RUNNING_ANSWERED{SentenceId::doctor_doctor_running_answered};
// %1 the HTTP status.
inline constexpr Sentence DOCTOR_RUNNING_HTTP_ERROR{SentenceId::doctor_doctor_running_http_error};
inline constexpr Sentence DOCTOR_RUNNING_UNREACHABLE{SentenceId::doctor_doctor_running_unreachable};
inline constexpr Sentence DOCTOR_RUNNING_NO_ANSWER{SentenceId::doctor_doctor_running_no_answer};
inline constexpr Sentence DOCTOR_RUNNING_CHECK_INTERNET{
    SentenceId::doctor_doctor_running_check_internet};
inline constexpr Sentence DOCTOR_RUNNING_NOT_YET{SentenceId::doctor_doctor_running_not_yet};

// --- The clock ---------------------------------------------------------------

inline constexpr Sentence DOCTOR_CLOCK_NO_TIME{SentenceId::doctor_doctor_clock_no_time};
inline constexpr Sentence DOCTOR_CLOCK_SET_AUTOMATICALLY{
    SentenceId::doctor_doctor_clock_set_automatically};
inline constexpr Sentence DOCTOR_CLOCK_AGREES{SentenceId::doctor_doctor_clock_agrees};
inline constexpr Sentence DOCTOR_CLOCK_NO_ANSWER{SentenceId::doctor_doctor_clock_no_answer};

// --- The Bambu Connect hand-off ----------------------------------------------

inline constexpr Sentence DOCTOR_BAMBU_INSTALLED{SentenceId::doctor_doctor_bambu_installed};
inline constexpr Sentence DOCTOR_BAMBU_MISSING{SentenceId::doctor_doctor_bambu_missing};
inline constexpr Sentence DOCTOR_BAMBU_INSTALL{SentenceId::doctor_doctor_bambu_install};

// --- Reaching the printer ----------------------------------------------------

inline constexpr Sentence DOCTOR_PRINTER_ADDRESS_REFUSED{
    SentenceId::doctor_doctor_printer_address_refused};
inline constexpr Sentence DOCTOR_PRINTER_PAIR_LOCAL{SentenceId::doctor_doctor_printer_pair_local};
// %1 the printer's address, in both.
inline constexpr Sentence DOCTOR_PRINTER_NOTHING_ANSWERS{
    SentenceId::doctor_doctor_printer_nothing_answers};
inline constexpr Sentence DOCTOR_PRINTER_ANSWERS{SentenceId::doctor_doctor_printer_answers};
inline constexpr Sentence DOCTOR_PRINTER_SWITCH_ON{SentenceId::doctor_doctor_printer_switch_on};
inline constexpr Sentence DOCTOR_PRINTER_NOT_REACHABLE{
    SentenceId::doctor_doctor_printer_not_reachable};

// --- What the printer answers ------------------------------------------------

// %1 the printer kind.
inline constexpr Sentence DOCTOR_PRINTER_ANSWERED_AS{SentenceId::doctor_doctor_printer_answered_as};
inline constexpr Sentence DOCTOR_PRINTER_NO_LAN_PAIRING{
    SentenceId::doctor_doctor_printer_no_lan_pairing};
inline constexpr Sentence DOCTOR_PRINTER_PAIR_FOR_STATUS{
    SentenceId::doctor_doctor_printer_pair_for_status};
inline constexpr Sentence DOCTOR_PRINTER_NO_LIVE_STATUS{
    SentenceId::doctor_doctor_printer_no_live_status};
inline constexpr Sentence DOCTOR_PRINTER_ACCEPTED{SentenceId::doctor_doctor_printer_accepted};
inline constexpr Sentence DOCTOR_PRINTER_READY{SentenceId::doctor_doctor_printer_ready};
inline constexpr Sentence DOCTOR_PRINTER_BUSY{SentenceId::doctor_doctor_printer_busy};
inline constexpr Sentence DOCTOR_PRINTER_ASKS_LOGIN{SentenceId::doctor_doctor_printer_asks_login};
// %1 the HTTP status.
inline constexpr Sentence DOCTOR_PRINTER_LOGIN_REFUSED{
    SentenceId::doctor_doctor_printer_login_refused};
inline constexpr Sentence DOCTOR_PRINTER_NO_LOGIN{SentenceId::doctor_doctor_printer_no_login};
inline constexpr Sentence DOCTOR_PRINTER_PAIRING_GONE{
    SentenceId::doctor_doctor_printer_pairing_gone};
inline constexpr Sentence DOCTOR_PRINTER_PAIR_KOBRA_AGAIN{
    SentenceId::doctor_doctor_printer_pair_kobra_again};
inline constexpr Sentence DOCTOR_PRINTER_NO_PAIRING{SentenceId::doctor_doctor_printer_no_pairing};
// %1 the printer's address, %2 the printer kind.
inline constexpr Sentence DOCTOR_PRINTER_NOT_THIS_KIND{
    SentenceId::doctor_doctor_printer_not_this_kind};
inline constexpr Sentence DOCTOR_PRINTER_CHECK_ADDRESS{
    SentenceId::doctor_doctor_printer_check_address};
inline constexpr Sentence DOCTOR_PRINTER_NOT_EXPECTED{
    SentenceId::doctor_doctor_printer_not_expected};
// %1 the HTTP status.
inline constexpr Sentence DOCTOR_PRINTER_IDENTITY_ERROR{
    SentenceId::doctor_doctor_printer_identity_error};
// %1 the printer kind.
inline constexpr Sentence DOCTOR_PRINTER_RESTART_SERVICE{
    SentenceId::doctor_doctor_printer_restart_service};
inline constexpr Sentence DOCTOR_PRINTER_NOT_IDENTIFIED{
    SentenceId::doctor_doctor_printer_not_identified};
inline constexpr Sentence DOCTOR_PRINTER_TIMED_OUT{SentenceId::doctor_doctor_printer_timed_out};
inline constexpr Sentence DOCTOR_PRINTER_DROPPED{SentenceId::doctor_doctor_printer_dropped};
inline constexpr Sentence DOCTOR_PRINTER_UNREACHABLE{SentenceId::doctor_doctor_printer_unreachable};
// The saved address %1 is silent; the paired printer proved itself at %2.
inline constexpr Sentence DOCTOR_PRINTER_MOVED{SentenceId::doctor_doctor_printer_moved};
inline constexpr Sentence DOCTOR_PRINTER_MOVED_TODO{SentenceId::doctor_doctor_printer_moved_todo};
// The saved address %1 is silent; a printer of the kind at %2 could not
// prove it is the paired one. The thing to do names %1 of it.
inline constexpr Sentence DOCTOR_PRINTER_MOVE_CANDIDATE{
    SentenceId::doctor_doctor_printer_move_candidate};
inline constexpr Sentence DOCTOR_PRINTER_MOVE_CANDIDATE_TODO{
    SentenceId::doctor_doctor_printer_move_candidate_todo};
inline constexpr Sentence DOCTOR_PRINTER_SWITCHED_ON{SentenceId::doctor_doctor_printer_switched_on};
inline constexpr Sentence DOCTOR_PRINTER_NO_ANSWER{SentenceId::doctor_doctor_printer_no_answer};
// %1 the HTTP status.
inline constexpr Sentence DOCTOR_PRINTER_STATUS_REFUSED{
    SentenceId::doctor_doctor_printer_status_refused};
inline constexpr Sentence DOCTOR_PRINTER_OPEN_PAGE{SentenceId::doctor_doctor_printer_open_page};
inline constexpr Sentence DOCTOR_PRINTER_CHECK_FAILED{
    SentenceId::doctor_doctor_printer_check_failed};
inline constexpr Sentence DOCTOR_PRINTER_CHECK_ADDRESS_ON{
    SentenceId::doctor_doctor_printer_check_address_on};

// What to check when the printer refuses the saved login, by printer kind.
inline constexpr Sentence DOCTOR_LOGIN_OCTOPRINT{SentenceId::doctor_doctor_login_octoprint};
inline constexpr Sentence DOCTOR_LOGIN_MOONRAKER{SentenceId::doctor_doctor_login_moonraker};
inline constexpr Sentence DOCTOR_LOGIN_PRUSALINK{SentenceId::doctor_doctor_login_prusalink};
inline constexpr Sentence DOCTOR_PRINTER_PAIR_AGAIN{SentenceId::doctor_doctor_printer_pair_again};

// --- Klipper, behind Moonraker -----------------------------------------------

inline constexpr Sentence DOCTOR_KLIPPER_STARTING{SentenceId::doctor_doctor_klipper_starting};
inline constexpr Sentence DOCTOR_KLIPPER_STARTING_TODO{
    SentenceId::doctor_doctor_klipper_starting_todo};
inline constexpr Sentence DOCTOR_KLIPPER_SHUTDOWN{SentenceId::doctor_doctor_klipper_shutdown};
inline constexpr Sentence DOCTOR_KLIPPER_SHUTDOWN_TODO{
    SentenceId::doctor_doctor_klipper_shutdown_todo};
inline constexpr Sentence DOCTOR_KLIPPER_ERROR{SentenceId::doctor_doctor_klipper_error};
inline constexpr Sentence DOCTOR_KLIPPER_ERROR_TODO{SentenceId::doctor_doctor_klipper_error_todo};
inline constexpr Sentence DOCTOR_KLIPPER_DISCONNECTED{
    SentenceId::doctor_doctor_klipper_disconnected};
inline constexpr Sentence DOCTOR_KLIPPER_DISCONNECTED_TODO{
    SentenceId::doctor_doctor_klipper_disconnected_todo};

// --- The Kobra X certificate -------------------------------------------------

inline constexpr Sentence DOCTOR_PIN_NO_PAIRING{SentenceId::doctor_doctor_pin_no_pairing};
inline constexpr Sentence DOCTOR_PIN_SKIPPED{SentenceId::doctor_doctor_pin_skipped};
inline constexpr Sentence DOCTOR_PIN_HOLDS{SentenceId::doctor_doctor_pin_holds};
inline constexpr Sentence DOCTOR_PIN_CHANGED{SentenceId::doctor_doctor_pin_changed};
inline constexpr Sentence DOCTOR_PIN_CHANGED_TODO{SentenceId::doctor_doctor_pin_changed_todo};
inline constexpr Sentence DOCTOR_PIN_NO_TLS{SentenceId::doctor_doctor_pin_no_tls};
inline constexpr Sentence DOCTOR_CERTIFICATE_UNREADABLE{
    SentenceId::doctor_doctor_certificate_unreadable};
// %1 the first day of the certificate's validity, %2 its last (YYYY-MM-DD),
// in the next three.
inline constexpr Sentence DOCTOR_CERTIFICATE_VALID{SentenceId::doctor_doctor_certificate_valid};
inline constexpr Sentence DOCTOR_CERTIFICATE_NOT_YET{SentenceId::doctor_doctor_certificate_not_yet};
inline constexpr Sentence DOCTOR_CERTIFICATE_EXPIRED{SentenceId::doctor_doctor_certificate_expired};
inline constexpr Sentence DOCTOR_CERTIFICATE_CHECK_COMPUTER_DATE{
    SentenceId::doctor_doctor_certificate_check_computer_date};
inline constexpr Sentence DOCTOR_CERTIFICATE_CHECK_PRINTER_DATE{
    SentenceId::doctor_doctor_certificate_check_printer_date};

}  // namespace vx
