#include "desktop.h"

#include <shobjidl.h>
#include <windows.h>

namespace vx::desktop {

void set_application_id() {
  SetCurrentProcessExplicitAppUserModelID(L"Vorlantix.Connector");
}

}  // namespace vx::desktop
