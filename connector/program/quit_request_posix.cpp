/*
 * Hears no quit request: `listen` returns at once, dropping both arguments.
 */
#include "quit_request.h"

namespace vx::quit_request {

void listen(const std::function<void()>&, const std::optional<Restart>&) {}

}  // namespace vx::quit_request
