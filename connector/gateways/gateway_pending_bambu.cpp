// Placeholder "bambu-connect" branches until the Bambu Connect hand-off is
// built; its own unit replaces this file.
#include "core/errors.h"
#include "gateway_kinds.h"

namespace vx {

namespace {
[[noreturn]] void unavailable() {
  throw PlainFailure("The Bambu Connect hand-off is not available in this build.");
}
}  // namespace

StatusPair bambu_status_branch(Gateway&) { unavailable(); }
std::string bambu_upload_branch(Gateway&, const std::filesystem::path&, const std::string&) {
  unavailable();
}
std::optional<std::string> bambu_start_branch(Gateway&, const std::string&, const StartOptions&) {
  unavailable();
}

}  // namespace vx
