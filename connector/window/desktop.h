// What the desktop program needs from the operating system around its
// window, one implementation file per platform.
#pragma once

#include <cstdint>
#include <string_view>

namespace vx::desktop {

// Groups the program's windows under its own application identity where the
// platform has one.
void set_application_id();

// How soon a screen reader should read an announcement.
enum class Urgency {
  polite,     // when it is free; a newer announcement replaces an older one
  important,  // at once
};

// Hands `text` to a listening screen reader as news from the window whose
// native handle is `window`: the status and job lines change where the
// focus is not, so without this a screen-reader user never hears them. Does
// nothing where the platform has no such notification.
void announce(std::uintptr_t window, std::u16string_view text, Urgency urgency);

}  // namespace vx::desktop
