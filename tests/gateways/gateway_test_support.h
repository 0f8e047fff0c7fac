// What the gateway tests share: connection records for a fake printer, files
// of random bytes in a private temporary folder, and failure matchers.
#pragma once

#include "support/failures.h"
#include "support/temp_folder.h"

#include "core/connection_record.h"
#include "core/errors.h"
#include "core/json.h"
#include "fakes/fake_printers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace vx::test {

// A record for `kind` at `url`; key and username only when non-empty.
ConnectionRecord record_for(const std::string& kind, const std::string& url,
                            const std::string& key = {}, const std::string& username = {});

// A job-id file name as job execution makes it: 36 characters and ".gcode".
inline constexpr const char* JOB_NAME = "0f8fad5b-d9cb-469f-a165-70867728950e.gcode";

using TempDir = TempFolder;

// Header names of a recorded request as sent, without the server's own
// bookkeeping entries (REMOTE_ADDR and the like).
std::vector<std::string> sent_header_names(const fakes::Recorded& request);

}  // namespace vx::test
