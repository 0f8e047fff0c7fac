// Starting the connector when the user signs in: one entry of the user's
// own, no administrator rights. On Windows a value under the user's "Run"
// key; on Linux desktops an XDG autostart entry in the user's configuration
// folder. Turning it off removes exactly that entry and nothing else.
//
// Thread-safety: none needed; the window calls it on its UI thread.
#pragma once

#include <filesystem>
#include <string>

namespace vx::desktop {

// The argument the entry starts the program with.
inline constexpr const char* FROM_LOGIN = "--from-login";

// Where the entry lives. Windows: `folder` is a registry key under
// HKEY_CURRENT_USER and `name` the value in it. Elsewhere: `folder` is the
// autostart folder and `name` the entry's file in it.
struct LoginPlace {
  std::filesystem::path folder;
  std::filesystem::path name;
  // The user's own: "Software\Microsoft\Windows\CurrentVersion\Run" with the
  // value "Vorlantix Connector"; or "autostart" in XDG_CONFIG_HOME (else
  // ~/.config) with "vorlantix-connector.desktop".
  static LoginPlace for_user();
};

class LoginStart {
 public:
  explicit LoginStart(LoginPlace place = LoginPlace::for_user()) : place_(std::move(place)) {}

  // True while the entry is there.
  bool enabled() const;
  // Creates or replaces the entry: `program` with FROM_LOGIN, and
  // "--development" when `development`. Fails with StorageError.
  void enable(const std::filesystem::path& program, bool development) const;
  // Removes the entry; nothing when it is not there. Fails with StorageError.
  void disable() const;
  // The command line the entry runs, as the platform writes it.
  static std::string command(const std::filesystem::path& program, bool development);

  const LoginPlace& place() const { return place_; }

 private:
  LoginPlace place_;
};

// This program's own file.
std::filesystem::path program_file();

}  // namespace vx::desktop
