#include "process_guard.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace vx {

// No core file, and no dump through a core handler either: a process that
// is not dumpable is left out of both, and other processes of the same user
// can no longer attach to it or read its memory through /proc.
bool guard_platform() {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) return false;
  return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace vx
