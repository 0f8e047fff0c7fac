// The Kobra X upload and print start are not built yet: a Kobra X connection
// reports its status, and its upload and start jobs fail without sending
// anything to the printer.
#include "core/errors.h"
#include "gateway_kinds.h"

namespace vx {

namespace {
[[noreturn]] void unavailable() {
  throw PlainFailure("The Kobra X gateway is not available in this build.");
}
}  // namespace

std::string kobra_upload_branch(Gateway&, const std::filesystem::path&, const std::string&) {
  unavailable();
}
std::optional<std::string> kobra_start_branch(Gateway&, const std::string&, const StartOptions&) {
  unavailable();
}

}  // namespace vx
