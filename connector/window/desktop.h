// What the desktop program needs from the operating system around its
// window, one implementation file per platform.
#pragma once

#include <filesystem>
#include <optional>

namespace vx::desktop {

// Groups the program's windows under its own application identity where the
// platform has one.
void set_application_id();

// The window icon beside the program, where the platform uses one.
std::optional<std::filesystem::path> window_icon();

}  // namespace vx::desktop
