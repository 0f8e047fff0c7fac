// What went wrong, as one code that every failure of the connector carries
// (errors.h). Layers hand codes up; the edges that talk to the user turn a
// code into a sentence and a line class by a table of their own. Adding a
// cause: a code and its name here, the class or throw that carries it, and
// a row in the table of each edge that should say more than its general
// line.
#pragma once

#include <string_view>

namespace vx {

enum class FailureCode {
  network,              // refused, unreachable, name not found, TLS
  timed_out,            // no answer within a time limit
  dropped,              // the peer broke the connection off mid-answer
  too_slow,             // a body below its rate floor
  not_http,             // the peer answered, but not with HTTP
  stopped,              // the thread's stop flag ended a network wait
  http_status,          // an answer outside 2xx
  identity_status,      // the same, to the request by which a printer says what it is
  reply_too_large,      // a reply over its size limit
  not_json,             // a body that had to be JSON is not
  storage,              // this computer's file system or sealing
  journal_unusable,     // the job history cannot be used (journal.h)
  key_not_private,      // the settings' sealing key is open to others
  file_mismatch,        // a download is not the file its job announced
  file_not_identified,  // the printer does not hold the exact uploaded file
  stale_pairing,        // the printer's pairing no longer holds
  printer_busy,         // the printer is printing or otherwise not idle, so nothing was sent
  printer_full,         // the printer has too little free space for the file
  refused,              // a rule of the connector's or the printer's said no
  other,                // ours, with no sentence: a reply member of the wrong type, a missing file
  unexpected,           // not one of the connector's failures at all
};

// The code's name as a developer reads it ("timed_out").
constexpr std::string_view failure_name(FailureCode code) {
  switch (code) {
    case FailureCode::network:
      return "network";
    case FailureCode::timed_out:
      return "timed_out";
    case FailureCode::dropped:
      return "dropped";
    case FailureCode::too_slow:
      return "too_slow";
    case FailureCode::not_http:
      return "not_http";
    case FailureCode::stopped:
      return "stopped";
    case FailureCode::http_status:
      return "http_status";
    case FailureCode::identity_status:
      return "identity_status";
    case FailureCode::reply_too_large:
      return "reply_too_large";
    case FailureCode::not_json:
      return "not_json";
    case FailureCode::storage:
      return "storage";
    case FailureCode::journal_unusable:
      return "journal_unusable";
    case FailureCode::key_not_private:
      return "key_not_private";
    case FailureCode::file_mismatch:
      return "file_mismatch";
    case FailureCode::file_not_identified:
      return "file_not_identified";
    case FailureCode::stale_pairing:
      return "stale_pairing";
    case FailureCode::printer_busy:
      return "printer_busy";
    case FailureCode::refused:
      return "refused";
    case FailureCode::printer_full:
      return "printer_full";
    case FailureCode::other:
      return "other";
    case FailureCode::unexpected:
      break;
  }
  return "unexpected";
}

}  // namespace vx
