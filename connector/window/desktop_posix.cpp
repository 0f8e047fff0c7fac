#include "desktop.h"

namespace vx::desktop {

// Linux desktops take the identity and icon from the program's desktop entry.
void set_application_id() {}

std::optional<std::filesystem::path> window_icon() {
  return std::nullopt;
}

}  // namespace vx::desktop
