// Every sentence the self-check shows a person: the steps' titles, what each
// step found, what to do about it, and why a step was skipped. They live
// here alone so that the words can be read, reviewed and translated in one
// place; doctor.cpp only chooses among them.
//
// %1, %2, ... stand for the parts that differ from one computer to another
// (a path, an address, a size, an HTTP status, a date), each named in the
// comment above its sentence; doctor.cpp fills them in.
#pragma once

namespace vx {

// --- Titles of the steps -----------------------------------------------------

inline constexpr const char* DOCTOR_TITLE_DATA_FOLDER = "Data folder";
inline constexpr const char* DOCTOR_TITLE_FREE_SPACE = "Free space";
inline constexpr const char* DOCTOR_TITLE_JOB_HISTORY = "Job history";
inline constexpr const char* DOCTOR_TITLE_SAVED_CONNECTION = "Saved connection";
inline constexpr const char* DOCTOR_TITLE_SERVICE_NAME = "Vorlantix address";
inline constexpr const char* DOCTOR_TITLE_SERVICE_CONNECTION = "Vorlantix connection";
inline constexpr const char* DOCTOR_TITLE_SERVICE_TLS = "Vorlantix TLS";
inline constexpr const char* DOCTOR_TITLE_SERVICE_ANSWER = "Vorlantix answer";
inline constexpr const char* DOCTOR_TITLE_CLOCK = "Clock";
inline constexpr const char* DOCTOR_TITLE_BAMBU_APP = "Bambu Connect app";
inline constexpr const char* DOCTOR_TITLE_PRINTER_REACHABLE = "Printer reachable";
// %1 the printer kind the connection was paired with ("OctoPrint").
inline constexpr const char* DOCTOR_TITLE_PRINTER_KIND = "Printer answers as %1";
inline constexpr const char* DOCTOR_TITLE_PRINTER_LOGIN = "Printer login";
inline constexpr const char* DOCTOR_TITLE_PRINTER_READY = "Printer ready";
inline constexpr const char* DOCTOR_TITLE_KOBRA_PIN = "Kobra X certificate pin";
inline constexpr const char* DOCTOR_TITLE_KOBRA_CERTIFICATE = "Kobra X certificate dates";

// --- The data folder ---------------------------------------------------------

// %1 the data folder's path, in each of the three.
inline constexpr const char* DOCTOR_FOLDER_NOT_OWN = "%1 is not this account's own.";
inline constexpr const char* DOCTOR_FOLDER_NOT_WRITABLE = "%1 cannot be written.";
inline constexpr const char* DOCTOR_FOLDER_WRITABLE = "%1 is writable.";
inline constexpr const char* DOCTOR_FOLDER_MAKE_WRITABLE =
    "Make the folder writable for this user, or choose another with --data-folder.";

// --- Free space --------------------------------------------------------------

inline constexpr const char* DOCTOR_SPACE_UNKNOWN = "The disk did not say how much room it has.";
// %1 the free space ("12.3 GB").
inline constexpr const char* DOCTOR_SPACE_FREE = "%1 free.";
// %1 the free space, %2 the size of the largest recent job.
inline constexpr const char* DOCTOR_SPACE_FREE_LARGEST_JOB =
    "%1 free; the largest recent job was %2.";
// %1 how much more room a job needs.
inline constexpr const char* DOCTOR_SPACE_FREE_MORE =
    "Free at least %1 on this disk, or choose another data folder with --data-folder.";

// --- The job history ---------------------------------------------------------

inline constexpr const char* DOCTOR_JOURNAL_NONE = "No job has come yet.";
inline constexpr const char* DOCTOR_JOURNAL_OK = "The journal of jobs opens and passes its check.";
inline constexpr const char* DOCTOR_JOURNAL_UNREADABLE =
    "It cannot be opened, so print jobs are paused.";
inline constexpr const char* DOCTOR_JOURNAL_CHECK_DISK =
    "Check the free disk space and the data folder's permissions.";
inline constexpr const char* DOCTOR_JOURNAL_DAMAGED = "It is damaged, so print jobs are paused.";
inline constexpr const char* DOCTOR_JOURNAL_NOT_A_FILE =
    "transfers.sqlite is not a plain file of the data folder, so print jobs are paused.";
inline constexpr const char* DOCTOR_JOURNAL_START_NEW =
    "Choose \"Start a new job history\" in Diagnose, or run --reset-journal (the old file is "
    "kept beside the new one).";
inline constexpr const char* DOCTOR_JOURNAL_NEWER =
    "A newer Vorlantix Connector wrote it, so print jobs are paused.";
inline constexpr const char* DOCTOR_JOURNAL_NEWER_TODO =
    "Install that version again, or choose \"Start a new job history\" in Diagnose (or "
    "run --reset-journal); the file is kept as it is.";
inline constexpr const char* DOCTOR_JOURNAL_LOCKED =
    "Another program holds it, so print jobs are paused.";
inline constexpr const char* DOCTOR_JOURNAL_LOCKED_TODO =
    "Close the program that has transfers.sqlite open.";

// --- The saved connection ----------------------------------------------------

inline constexpr const char* DOCTOR_SAVED_KEY_NOT_PRIVATE =
    "Its sealing key is not private to this account.";
inline constexpr const char* DOCTOR_SAVED_UNREADABLE =
    "The saved connection cannot be opened on this account.";
inline constexpr const char* DOCTOR_SAVED_NONE = "No connection is saved in this data folder.";
inline constexpr const char* DOCTOR_SAVED_PAIR_FIRST =
    "Pair first: paste a pairing code from My 3D Printers and press Connect printer "
    "(or run --pair).";
inline constexpr const char* DOCTOR_PAIR_AGAIN = "Pair again from My 3D Printers.";
// The printer of a connection with an address: %1 its kind, %2 its address.
inline constexpr const char* DOCTOR_SAVED_PRINTER_AT = "%1 at %2";
// %1 the printer: its kind, or DOCTOR_SAVED_PRINTER_AT, in the next three.
inline constexpr const char* DOCTOR_SAVED_PRINTER = "%1.";
inline constexpr const char* DOCTOR_SAVED_REMOVED = "%1; Vorlantix no longer accepts it.";
inline constexpr const char* DOCTOR_SAVED_UNCONFIRMED =
    "%1; Vorlantix has not confirmed the pairing yet.";
inline constexpr const char* DOCTOR_SAVED_FINISH_PAIRING =
    "Start the connector while this computer is online: it finishes the pairing.";

// --- The service -------------------------------------------------------------

// %1 the service's host name, in each of the four.
inline constexpr const char* DOCTOR_SERVICE_NAME_FOUND = "%1 was found.";
inline constexpr const char* DOCTOR_SERVICE_NAME_NOT_FOUND = "%1 could not be found.";
inline constexpr const char* DOCTOR_SERVICE_CONNECTED = "A connection to %1 opened.";
inline constexpr const char* DOCTOR_SERVICE_NOT_CONNECTED = "No connection to %1 could be opened.";
inline constexpr const char* DOCTOR_SERVICE_CHECK_DNS =
    "Check this computer's internet connection and its name server (DNS).";
inline constexpr const char* DOCTOR_SERVICE_NAME_SKIPPED = "The address was not found.";
inline constexpr const char* DOCTOR_SERVICE_CHECK_FIREWALL =
    "Check this computer's internet connection and that no firewall blocks the connector.";
inline constexpr const char* DOCTOR_SERVICE_NO_CONNECTION = "No connection.";
inline constexpr const char* DOCTOR_SERVICE_TLS_TRUSTED =
    "The certificate is trusted by this computer.";
inline constexpr const char* DOCTOR_SERVICE_TLS_REFUSED =
    "The secure connection was refused or its certificate is not "
    "trusted by this computer.";
inline constexpr const char* DOCTOR_SERVICE_TLS_TODO =
    "Check the computer's date and that nothing on the network intercepts secure "
    "connections (a proxy or security software).";
inline constexpr const char* DOCTOR_SERVICE_NO_TLS = "No secure connection.";
inline constexpr const char* DOCTOR_SERVICE_PLAIN_HTTP =
    "Not used: a local development service over plain HTTP.";
inline constexpr const char* DOCTOR_SERVICE_NOT_HTTP = "Vorlantix did not answer in HTTP.";
inline constexpr const char* DOCTOR_SERVICE_TRY_LATER =
    "Try again later; the connector retries by itself.";
// %1 the HTTP status, in both.
inline constexpr const char* DOCTOR_SERVICE_HTTP_ERROR = "Vorlantix answered with HTTP %1.";
inline constexpr const char* DOCTOR_SERVICE_ANSWERED = "Vorlantix answered (HTTP %1).";
inline constexpr const char* DOCTOR_SERVICE_WAIT =
    "Wait: Vorlantix is temporarily unavailable, and the connector retries by itself.";

// While a connector runs for the data folder, the service is read from its
// last results.
inline constexpr const char* DOCTOR_RUNNING_REACHED =
    "The running connector reached Vorlantix at its last call.";
inline constexpr const char* DOCTOR_RUNNING_ANSWERED =
    "Vorlantix answered the running connector's last call.";
// %1 the HTTP status.
inline constexpr const char* DOCTOR_RUNNING_HTTP_ERROR =
    "Vorlantix answered the running connector with HTTP %1.";
inline constexpr const char* DOCTOR_RUNNING_UNREACHABLE =
    "The running connector could not reach Vorlantix; stop it for a "
    "check of each step.";
inline constexpr const char* DOCTOR_RUNNING_NO_ANSWER =
    "The running connector's last call got no answer.";
inline constexpr const char* DOCTOR_RUNNING_CHECK_INTERNET =
    "Check this computer's internet connection.";
inline constexpr const char* DOCTOR_RUNNING_NOT_YET =
    "The running connector has not heard from Vorlantix yet.";

// --- The clock ---------------------------------------------------------------

inline constexpr const char* DOCTOR_CLOCK_NO_TIME =
    "Vorlantix's answer carried no time, so there is nothing to compare this "
    "computer's clock with.";
inline constexpr const char* DOCTOR_CLOCK_SET_AUTOMATICALLY =
    "Set the time automatically in this computer's date and time settings.";
inline constexpr const char* DOCTOR_CLOCK_AGREES = "This computer's clock agrees with Vorlantix's.";
inline constexpr const char* DOCTOR_CLOCK_NO_ANSWER = "No answer of Vorlantix to compare with.";

// --- The Bambu Connect hand-off ----------------------------------------------

inline constexpr const char* DOCTOR_BAMBU_INSTALLED =
    "Bambu Connect is installed on this computer.";
inline constexpr const char* DOCTOR_BAMBU_MISSING =
    "Bambu Connect is not installed on this computer.";
inline constexpr const char* DOCTOR_BAMBU_INSTALL =
    "Install Bambu Connect from Bambu Lab and open it once.";

// --- Reaching the printer ----------------------------------------------------

inline constexpr const char* DOCTOR_PRINTER_ADDRESS_REFUSED =
    "The saved printer address is not one the connector accepts.";
inline constexpr const char* DOCTOR_PRINTER_PAIR_LOCAL =
    "Pair again with the printer's local address.";
// %1 the printer's address, in both.
inline constexpr const char* DOCTOR_PRINTER_NOTHING_ANSWERS = "Nothing answers at %1.";
inline constexpr const char* DOCTOR_PRINTER_ANSWERS = "%1 answers.";
inline constexpr const char* DOCTOR_PRINTER_SWITCH_ON =
    "Switch the printer on, and check it is on this network at that address "
    "(Find printer on this subnet).";
inline constexpr const char* DOCTOR_PRINTER_NOT_REACHABLE = "The printer is not reachable.";

// --- What the printer answers ------------------------------------------------

// %1 the printer kind.
inline constexpr const char* DOCTOR_PRINTER_ANSWERED_AS = "It answered as %1.";
inline constexpr const char* DOCTOR_PRINTER_NO_LAN_PAIRING =
    "It answered its identity check, but this connector holds no LAN pairing for it.";
inline constexpr const char* DOCTOR_PRINTER_PAIR_FOR_STATUS =
    "Pair the printer again from My 3D Printers to see its live status.";
inline constexpr const char* DOCTOR_PRINTER_NO_LIVE_STATUS = "No live status without a pairing.";
inline constexpr const char* DOCTOR_PRINTER_ACCEPTED = "The printer accepted this connector.";
inline constexpr const char* DOCTOR_PRINTER_READY = "Ready for a job.";
inline constexpr const char* DOCTOR_PRINTER_BUSY =
    "Busy (printing, paused or not connected): jobs wait until it is ready.";
inline constexpr const char* DOCTOR_PRINTER_ASKS_LOGIN = "It answered, asking for a login.";
// %1 the HTTP status.
inline constexpr const char* DOCTOR_PRINTER_LOGIN_REFUSED =
    "The printer refused the saved key or login (HTTP %1).";
inline constexpr const char* DOCTOR_PRINTER_NO_LOGIN = "Not without a login.";
inline constexpr const char* DOCTOR_PRINTER_PAIRING_GONE = "The pairing no longer holds.";
inline constexpr const char* DOCTOR_PRINTER_PAIR_KOBRA_AGAIN =
    "Pair the printer again from My 3D Printers (see \"Pairing a Kobra X again\").";
inline constexpr const char* DOCTOR_PRINTER_NO_PAIRING = "Not without a pairing.";
// %1 the printer's address, %2 the printer kind.
inline constexpr const char* DOCTOR_PRINTER_NOT_THIS_KIND = "Something answers at %1, but not %2.";
inline constexpr const char* DOCTOR_PRINTER_CHECK_ADDRESS =
    "Check the printer's address: it may have changed (Find printer on this subnet).";
inline constexpr const char* DOCTOR_PRINTER_NOT_EXPECTED = "Not the expected printer.";
// %1 the HTTP status.
inline constexpr const char* DOCTOR_PRINTER_IDENTITY_ERROR =
    "It answered with HTTP %1 (an error of its own) before saying what it is.";
// %1 the printer kind.
inline constexpr const char* DOCTOR_PRINTER_RESTART_SERVICE =
    "Restart the printer's service (%1), or the printer, and check again.";
inline constexpr const char* DOCTOR_PRINTER_NOT_IDENTIFIED = "Not identified.";
inline constexpr const char* DOCTOR_PRINTER_TIMED_OUT = "The printer did not answer in time.";
inline constexpr const char* DOCTOR_PRINTER_DROPPED =
    "The printer broke the connection off before it answered.";
inline constexpr const char* DOCTOR_PRINTER_UNREACHABLE =
    "The connection to the printer was refused or failed.";
inline constexpr const char* DOCTOR_PRINTER_SWITCHED_ON =
    "Check that the printer is switched on and on this network.";
inline constexpr const char* DOCTOR_PRINTER_NO_ANSWER = "No answer.";
// %1 the HTTP status.
inline constexpr const char* DOCTOR_PRINTER_STATUS_REFUSED =
    "The printer answered its status check with HTTP %1.";
inline constexpr const char* DOCTOR_PRINTER_OPEN_PAGE =
    "Open the printer's own page and check that its printer is connected.";
inline constexpr const char* DOCTOR_PRINTER_CHECK_FAILED = "The status check failed.";
inline constexpr const char* DOCTOR_PRINTER_CHECK_ADDRESS_ON =
    "Check the printer's address and that it is switched on.";

// What to check when the printer refuses the saved login, by printer kind.
inline constexpr const char* DOCTOR_LOGIN_OCTOPRINT =
    "Check the API key: in OctoPrint, Settings → API.";
inline constexpr const char* DOCTOR_LOGIN_MOONRAKER =
    "Check the API key Moonraker asks for (or pair without one if it asks for none).";
inline constexpr const char* DOCTOR_LOGIN_PRUSALINK =
    "Check the PrusaLink API key, or its username and password, in the printer's "
    "settings.";
inline constexpr const char* DOCTOR_PRINTER_PAIR_AGAIN =
    "Pair the printer again from My 3D Printers.";

// --- Klipper, behind Moonraker -----------------------------------------------

inline constexpr const char* DOCTOR_KLIPPER_STARTING =
    "Klipper is starting: jobs wait until it is ready.";
inline constexpr const char* DOCTOR_KLIPPER_STARTING_TODO = "Wait a minute, then check again.";
inline constexpr const char* DOCTOR_KLIPPER_SHUTDOWN =
    "Klipper is shut down (an emergency stop, or a fault it stopped on): "
    "the printer takes no job until Klipper is restarted.";
inline constexpr const char* DOCTOR_KLIPPER_SHUTDOWN_TODO =
    "Find the cause on the printer's page (Mainsail or Fluidd), then "
    "restart the firmware there (FIRMWARE_RESTART).";
inline constexpr const char* DOCTOR_KLIPPER_ERROR =
    "Klipper reports an error and could not start: the printer takes no "
    "job.";
inline constexpr const char* DOCTOR_KLIPPER_ERROR_TODO =
    "Read Klipper's message on the printer's page (Mainsail or Fluidd), "
    "fix its configuration or the printer's board, and restart Klipper.";
inline constexpr const char* DOCTOR_KLIPPER_DISCONNECTED =
    "Moonraker answers, but Klipper is not connected to it: the printer "
    "takes no job.";
inline constexpr const char* DOCTOR_KLIPPER_DISCONNECTED_TODO =
    "Start Klipper on the printer's computer (or restart it there), and "
    "check that the printer's board is connected.";

// --- The Kobra X certificate -------------------------------------------------

inline constexpr const char* DOCTOR_PIN_NO_PAIRING =
    "This connector holds no LAN pairing for the printer.";
inline constexpr const char* DOCTOR_PIN_SKIPPED = "No pairing.";
inline constexpr const char* DOCTOR_PIN_HOLDS =
    "The printer shows the certificate trusted at pairing.";
inline constexpr const char* DOCTOR_PIN_CHANGED =
    "The printer shows another certificate than the one trusted at "
    "pairing.";
inline constexpr const char* DOCTOR_PIN_CHANGED_TODO =
    "Printer certificate changed. Verify the printer before pairing again.";
inline constexpr const char* DOCTOR_PIN_NO_TLS = "The printer's TLS service did not answer.";
inline constexpr const char* DOCTOR_CERTIFICATE_UNREADABLE =
    "The trusted certificate cannot be read.";
// %1 the first day of the certificate's validity, %2 its last (YYYY-MM-DD),
// in the next three.
inline constexpr const char* DOCTOR_CERTIFICATE_VALID = "Valid from %1 until %2.";
inline constexpr const char* DOCTOR_CERTIFICATE_NOT_YET =
    "Valid from %1 until %2: not valid yet by this computer's clock.";
inline constexpr const char* DOCTOR_CERTIFICATE_EXPIRED = "Valid from %1 until %2: expired.";
inline constexpr const char* DOCTOR_CERTIFICATE_CHECK_COMPUTER_DATE =
    "Check this computer's date, then the printer's.";
inline constexpr const char* DOCTOR_CERTIFICATE_CHECK_PRINTER_DATE =
    "Check the printer's date; after a reset, pair it again.";

}  // namespace vx
