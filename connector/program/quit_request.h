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
// An upgrade starts again what ran, as it ran: before it sets the event the
// installer makes the registry key RESTART_KEY, and each connector that
// hears the request while that key is there first writes into it how to
// start it again (`Restart`), then ends. The uninstaller makes no such key,
// so nothing is written for it.
//
// Thread-safety: call once, from the program's main thread; `on_request`
// must be safe to run on another thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vx::quit_request {

inline constexpr const char* RUNNING_MUTEX = "Local\\VorlantixConnector.Running";
inline constexpr const char* QUIT_EVENT = "Local\\VorlantixConnector.Quit";
// Under HKEY_CURRENT_USER. Each value is one connector: its name "window
// PID" or "console PID" says which of the two programs the installer starts,
// its text the arguments, already quoted for a Windows command line. The
// installer runs only its own programs, never a program named in the text.
inline constexpr const char* RESTART_KEY = "Software\\Vorlantix\\Connector\\Restart";

// How this connector starts again: `window` for the window's program, else
// its console twin (the headless connector), with `arguments` as given to
// `command_line_arguments`.
struct Restart {
  bool window = false;
  std::vector<std::string> arguments;
};

// UTF-8 arguments joined into one command line's arguments as Windows
// programs split them (CommandLineToArgvW): an argument with a space, a tab
// or a quote, and an empty one, is quoted; backslashes are doubled only
// before a quote.
std::string command_line_arguments(const std::vector<std::string>& arguments);

// Without `restart`, a request is still heard but nothing is recorded.
void listen(const std::function<void()>& on_request,
            const std::optional<Restart>& restart = std::nullopt);

}  // namespace vx::quit_request
