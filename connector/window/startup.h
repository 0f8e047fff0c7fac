// Resuming the connection saved by an earlier pairing when the program starts.
#pragma once

#include "connector_window.h"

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

// The same as the start `claim` (also Connect without a code). False, with
// the claim left to the caller, when no connection is saved; otherwise the
// claim ends with the resume.
bool resume_saved_connection(ConnectorWindow& window, WindowLink::Claim claim,
                             const std::filesystem::path& directory, bool development);

}  // namespace vx
