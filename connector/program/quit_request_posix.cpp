#include "quit_request.h"

namespace vx::quit_request {

void listen(const std::function<void()>&) {}

}  // namespace vx::quit_request
