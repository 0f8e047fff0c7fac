// Placeholder "anycubic-lan" branches until the Kobra X gateway is built;
// its own unit replaces this file.
#include "core/errors.h"
#include "gateway_kinds.h"

namespace vx {

namespace {
[[noreturn]] void unavailable() {
  throw PlainFailure("The Kobra X gateway is not available in this build.");
}
}  // namespace

StatusPair kobra_status_branch(Gateway&) { unavailable(); }
std::string kobra_upload_branch(Gateway&, const std::filesystem::path&, const std::string&) {
  unavailable();
}
std::optional<std::string> kobra_start_branch(Gateway&, const std::string&, const StartOptions&) {
  unavailable();
}

}  // namespace vx
