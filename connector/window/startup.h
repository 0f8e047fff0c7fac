// Resuming the connection saved by an earlier pairing when the program starts.
#pragma once

#include "connector_window.h"

#include "agent/folder_claim.h"
#include "agent/saved_connection.h"

#include <filesystem>

namespace vx {

// Reads the saved connection record of `directory`, re-checks it, fills the
// window's fields and resumes it on a background thread (finishing an
// interrupted "pair" first). Any failure leaves one sentence on the status
// line and an empty window; nothing here ever stops the program. True when
// a saved connection resumes.
bool restore_saved_connection(ConnectorWindow& window, const std::filesystem::path& directory,
                              bool development);

// The same for the start held by `start` (also Connect without a code).
// `none`, with `start` left to the caller, when no connection is saved;
// otherwise it takes `start` over, which ends with the resume, at once when
// the record could not load.
enum class Resume { none, not_loaded, resuming };
Resume resume_saved_connection(ConnectorWindow& window, ActionHold& start,
                               const std::filesystem::path& directory, bool development);

// One window program per data folder. A second start finds WINDOW_LOCK
// taken and, instead of running a second connector, asks the running one to
// show its window by leaving SHOW_REQUEST in the data folder.
inline constexpr const char* WINDOW_LOCK = "window.lock";
inline constexpr const char* SHOW_REQUEST = "show-window";
void request_show(const std::filesystem::path& directory);
// Tells the person who started the window that a connector without a window
// (--headless, --pair) serves this data folder already, or why else the
// folder cannot be served (`sentence`), and waits for OK.
void show_already_running(const char* sentence = ALREADY_RUNNING);
// Shows the window whenever a later start asks for it.
void answer_show_requests(ConnectorWindow& window, const std::filesystem::path& directory);

}  // namespace vx
