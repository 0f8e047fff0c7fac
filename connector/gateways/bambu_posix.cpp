// Bambu Connect exists only for Windows; elsewhere it is never installed, so
// the hand-off stops at the status check and nothing is ever opened.
#include "bambu.h"

#include "core/errors.h"

namespace vx {

bool bambu_command_registered() {
  return false;
}

void shell_open_uri(const std::string&) {
  throw PlainFailure("This system has no shell that hands URIs to Bambu Connect.");
}

}  // namespace vx
