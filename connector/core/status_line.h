// A line of the connector's status and what kind of news it is. The class
// is decided together with the sentence, where the sentence is chosen; the
// window, the notification-area icon and the headless output read the
// class, never the words.
//
// Thread-safety: plain values.
#pragma once

#include <functional>
#include <string>

namespace vx {

enum class LineClass {
  connected,     // the printer and the service answer
  working,       // a step on its way: a check, a pairing, a resume
  reconnecting,  // the service or the network is away; the connector tries again by itself
  trouble,       // something on this computer's side to check: the printer's address or key,
                 // the data folder, the saved connection
  needs_user,    // only the user can mend it: pair again, review the printer's certificate
  note,          // a remark on the user's own step: stopped, a code refused, a choice not saved
  job,           // a job's outcome
  job_to_check,  // a job's outcome that leaves the printer for the user to check
};

struct StatusLine {
  std::string text;
  LineClass line_class = LineClass::note;
  bool operator==(const StatusLine&) const = default;
};

// True for the lines that report a job's outcome; the others report the
// connection.
constexpr bool is_job(LineClass c) {
  return c == LineClass::job || c == LineClass::job_to_check;
}

// True for the lines the user is told about even when the window is away.
constexpr bool needs_user(LineClass c) {
  return c == LineClass::needs_user || c == LineClass::job_to_check;
}

// The status-line sink: one operation taking one line.
using LogSink = std::function<void(const StatusLine&)>;

}  // namespace vx
