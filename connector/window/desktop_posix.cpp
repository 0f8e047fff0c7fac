#include "desktop.h"

namespace vx::desktop {

// Linux desktops take the identity from the program's desktop entry.
void set_application_id() {}

}  // namespace vx::desktop
