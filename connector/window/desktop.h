// What the desktop program needs from the operating system around its
// window, one implementation file per platform.
#pragma once

namespace vx::desktop {

// Groups the program's windows under its own application identity where the
// platform has one.
void set_application_id();

}  // namespace vx::desktop
