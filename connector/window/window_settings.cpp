/*
 * Converts the window's choices to a JSON object and back; the member names in the load and the
 * save must match, or a saved choice silently reads as false.
 */
#include "window_settings.h"

#include "core/json.h"
#include "core/settings.h"

#include <fstream>
#include <iterator>

namespace vx {
namespace {

namespace fs = std::filesystem;

bool flag(const Json& saved, const char* name) {
  auto it = saved.find(name);
  // The type test comes before get, which throws on a non-boolean and would make the loader drop
  // every choice: with startAtLogin 1 and notificationArea true, only the first reads false.
  return it != saved.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

WindowSettings load_window_settings(const fs::path& directory) {
  WindowSettings settings;
  try {
    std::ifstream in(directory / WINDOW_SETTINGS_FILE, std::ios::binary);
    if (!in) return settings;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json saved = parse_json(text);
    if (!saved.is_object()) return settings;
    settings.start_at_login = flag(saved, "startAtLogin");
    settings.notification_area = flag(saved, "notificationArea");
    settings.notice_given = flag(saved, "notificationAreaNoticeGiven");
  } catch (...) {
    return WindowSettings{};
  }
  return settings;
}

void save_window_settings(const WindowSettings& settings, const fs::path& directory) {
  // Built afresh, not merged: members this code doesn't know vanish from the file on saving.
  Json saved = Json::object();
  saved["startAtLogin"] = settings.start_at_login;
  saved["notificationArea"] = settings.notification_area;
  saved["notificationAreaNoticeGiven"] = settings.notice_given;
  replace_data_file(directory, WINDOW_SETTINGS_FILE, WINDOW_SETTINGS_TEMP, json_text(saved) + "\n");
}

}  // namespace vx
