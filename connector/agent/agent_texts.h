// The sentences the agent shows: the status lines of its loop and of job
// execution, and the checks of a job, which never leave job execution.
#pragma once

namespace vx {

// Status-line texts of the loop and of job execution.
inline constexpr const char* LINE_READY = "Connected · printer ready";
inline constexpr const char* LINE_BAMBU_READY =
    "Bambu Connect available · printer selection happens in the app";
inline constexpr const char* LINE_BUSY = "Connected · printer busy";
inline constexpr const char* LINE_IDENTIFIED = "Kobra X found · connection check only";
// A Kobra X's reading (telemetry_line): %1 its job state, %2 the nozzle's
// and %3 the bed's temperature.
inline constexpr const char* LINE_TELEMETRY =
    "Connected · Kobra X beta · %1 · Nozzle %2 °C · Bed %3 °C";
inline constexpr const char* TELEMETRY_NO_JOB_STATE = "status received";
inline constexpr const char* LINE_ERROR = "Check the printer address, API key, and local network.";
// The same for a printer kind without an API key (a Kobra X).
inline constexpr const char* LINE_ERROR_NO_KEY = "Check the printer address and local network.";
inline constexpr const char* LINE_REMOVED =
    "Connection removed or expired. Pair again from My 3D Printers.";
inline constexpr const char* LINE_UNAVAILABLE =
    "Vorlantix is temporarily unavailable. Waiting to reconnect.";
inline constexpr const char* LINE_INTERRUPTED =
    "Connection interrupted. Waiting to reconnect. Print requests are never replayed.";
inline constexpr const char* LINE_UPLOADED = "File uploaded. Printing has not started.";
inline constexpr const char* LINE_STARTED =
    "Start accepted. Watch the printer for its actual status.";
inline constexpr const char* LINE_BAMBU_SENT =
    "Sent to Bambu Connect. Confirm the file appears and review before printing.";
// A job that failed before anything was sent, by its cause: the connection
// (or anything else on the way), a file that was not the one announced, or
// the connector stopped while the job was in hand.
inline constexpr const char* LINE_NOT_SENT =
    "Transfer stopped before sending. Check the connection and try again.";
inline constexpr const char* LINE_NOT_SENT_MISMATCH =
    "The file did not match its checksum, so it was not sent. Send it again.";
inline constexpr const char* LINE_NOT_SENT_STOPPED =
    "Stopped by you before sending. Nothing reached the printer.";
inline constexpr const char* LINE_MAYBE_SENT =
    "Check the printer before retrying. A request may have reached it.";
inline constexpr const char* LINE_STORAGE =
    "Could not save to this computer's storage. Check the free disk space and the data folder's "
    "permissions.";

// Sentences of the checks of job execution; they never leave `execute`.
inline constexpr const char* EXPIRED_OR_STOPPED = "Request expired or connector stopped.";
inline constexpr const char* UNEXPECTED_STORAGE = "Unexpected transfer storage address.";
inline constexpr const char* INVALID_SIZE = "Invalid file size.";
inline constexpr const char* EXCEEDED_SIZE = "Downloaded file exceeded its declared size.";
inline constexpr const char* VERIFICATION_FAILED =
    "File verification failed; nothing was sent to the printer.";
inline constexpr const char* NOT_READY_OR_EXPIRED = "Printer is not ready or the transfer expired.";
inline constexpr const char* NO_MATCHING_UPLOAD = "This connector has no matching verified upload.";
inline constexpr const char* NOT_READY = "Printer is not ready.";
inline constexpr const char* UNSUPPORTED_REQUEST = "Unsupported request.";
inline constexpr const char* INVALID_JOB_ID = "The request's id cannot name a file.";

}  // namespace vx
