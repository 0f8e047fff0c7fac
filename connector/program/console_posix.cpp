#include "console.h"

namespace vx::console {

// Terminals take UTF-8 as it is.
void prepare(bool) {}

}  // namespace vx::console
