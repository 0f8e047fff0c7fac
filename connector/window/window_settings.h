// The window's own choices: start at sign-in and keep running in the
// notification area. They live in "window.json" of the data folder, beside
// the connection record but apart from it: losing or breaking this file
// only brings the defaults back (both off), never touches the connection.
#pragma once

#include <filesystem>

namespace vx {

inline constexpr const char* WINDOW_SETTINGS_FILE = "window.json";
inline constexpr const char* WINDOW_SETTINGS_TEMP = "window.json.tmp";

struct WindowSettings {
  bool start_at_login = false;
  bool notification_area = false;
  // The notice that the window went to the notification area was given.
  bool notice_given = false;
  bool operator==(const WindowSettings&) const = default;
};

// The saved choices; the defaults when the file is missing or unreadable,
// and for each member that is missing or not true or false.
WindowSettings load_window_settings(const std::filesystem::path& directory);

// Replaces the file atomically; fails with StorageError.
void save_window_settings(const WindowSettings& settings, const std::filesystem::path& directory);

}  // namespace vx
