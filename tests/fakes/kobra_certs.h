// Certificates and keys made at test time with OpenSSL: a test authority that
// stands for the printer's own issuer, and certificates it issues for the
// printer's broker, the connector and the printer firmware.
#pragma once

#include "support/temp_folder.h"

#include <filesystem>
#include <string>

namespace vx::fakes {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

struct IssueOptions {
  std::string common_name = "kobra-x";
  bool expired = false;  // valid until yesterday
};

class TestAuthority {
 public:
  explicit TestAuthority(const std::string& name = "Kobra Test Authority");
  const KeyPair& own() const { return own_; }
  KeyPair issue(const IssueOptions& options = {}) const;

 private:
  KeyPair own_;
};

// Writes `text` to `path` (mode 0600).
void write_text(const std::filesystem::path& path, const std::string& text);

using test::TempFolder;

}  // namespace vx::fakes
