// How an installer or uninstaller finds every running connector and asks it
// to end, as "Quit" in the notification area does, before it replaces or
// removes the program's files. packaging/windows/installer.nsi uses the same
// two names.
//
// On Windows a listening connector holds the named mutex RUNNING_MUTEX for as
// long as it lives (the process's end releases it, also after a crash), and
// waits on the named manual-reset event QUIT_EVENT. Each time the event is
// set, however long it then stays set, `on_request` runs once on a thread of
// its own: the installer sets it, waits for the mutex to go, then resets it.
// A second setting after a reset is a second request (the installer's
// "Retry" when a job held the first one up). Elsewhere nothing: a package
// manager replaces a running program's files without harm.
//
// Thread-safety: call once, from the program's main thread; `on_request`
// must be safe to run on another thread.
#pragma once

#include <functional>

namespace vx::quit_request {

inline constexpr const char* RUNNING_MUTEX = "Local\\VorlantixConnector.Running";
inline constexpr const char* QUIT_EVENT = "Local\\VorlantixConnector.Quit";

void listen(const std::function<void()>& on_request);

}  // namespace vx::quit_request
