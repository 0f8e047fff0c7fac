// What the gateway tests share: connection records for a fake printer, files
// of random bytes in a private temporary folder, and failure matchers.
#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "fakes/fake_printers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace vx::test {

// A record for `kind` at `url`; key and username only when non-empty.
Json record_for(const std::string& kind, const std::string& url, const std::string& key = {},
                const std::string& username = {});

// A job-id file name as job execution makes it: 36 characters and ".gcode".
inline constexpr const char* JOB_NAME = "0f8fad5b-d9cb-469f-a165-70867728950e.gcode";

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // Writes `size` random bytes (every byte value occurs) to `name`.
  std::filesystem::path random_file(const std::string& name, std::size_t size,
                                    std::string* bytes = nullptr) const;

 private:
  std::filesystem::path path_;
};

// Runs `action` and expects a ConnectorError with exactly `sentence`.
void expect_sentence(const std::function<void()>& action, const std::string& sentence);
// Runs `action` and expects an HttpStatusError with `status`.
void expect_status(const std::function<void()>& action, long status);
// Runs `action` and expects a failure that is not a ConnectorError.
void expect_plain_failure(const std::function<void()>& action);

// Header names of a recorded request as sent, without the server's own
// bookkeeping entries (REMOTE_ADDR and the like).
std::vector<std::string> sent_header_names(const fakes::Recorded& request);

}  // namespace vx::test
