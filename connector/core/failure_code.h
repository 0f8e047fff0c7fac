// What went wrong, as one code that every failure of the connector carries
// (errors.h). Layers hand codes up; the edges that talk to the user turn a
// code into a sentence and a line class by a table of their own. Adding a
// cause: a code here, its name in failure.cpp, the class or throw that
// carries it, and a row in the table of each edge that should say more than
// its general line.
#pragma once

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
  refused,              // a rule of the connector's or the printer's said no
  other,                // ours, with no sentence: a reply member of the wrong type, a missing file
  unexpected,           // not one of the connector's failures at all
};

}  // namespace vx
