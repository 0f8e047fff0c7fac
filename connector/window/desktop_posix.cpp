#include "desktop.h"

namespace vx::desktop {

// Linux desktops take the identity from the program's desktop entry.
void set_application_id() {}

// Qt tells the desktop's accessibility bus of every label's new text; there is
// no announcement beyond that here.
void announce(std::uintptr_t, std::u16string_view, Urgency) {}

}  // namespace vx::desktop
