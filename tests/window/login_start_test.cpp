// The sign-in entry: it starts exactly this program with the sign-in
// argument, whatever the program's folder is called, and turning it off
// removes that entry and nothing else. Without Qt, so that the Windows
// build runs it too (there against a registry key of the test's own).
#include "window/login_start.h"

#include "core/errors.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vx::desktop {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32

// A key of the test's own under HKEY_CURRENT_USER, removed afterwards.
struct Place {
  Place() {
    place.folder =
        fs::path(L"Software\\Vorlantix Connector tests\\") / std::to_wstring(GetCurrentProcessId());
    place.name = L"Vorlantix Connector";
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, place.folder.wstring().c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                    nullptr, &key, nullptr);
    const wchar_t other[] = L"other";
    RegSetValueExW(key, L"Another program", 0, REG_SZ, reinterpret_cast<const BYTE*>(other),
                   sizeof other);
    RegCloseKey(key);
  }
  ~Place() { RegDeleteTreeW(HKEY_CURRENT_USER, place.folder.wstring().c_str()); }
  // The entry's text, or "" when there is none.
  std::string entry() const {
    wchar_t value[4096];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, place.folder.wstring().c_str(),
                     place.name.wstring().c_str(), RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS)
      return "";
    std::u8string text = fs::path(std::wstring(value)).u8string();
    return std::string(text.begin(), text.end());
  }
  // What else the key holds.
  std::set<std::string> others() const {
    std::set<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, place.folder.wstring().c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
      return names;
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      DWORD length = 256;
      if (RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      if (place.name.wstring() != name) names.insert(fs::path(std::wstring(name)).string());
    }
    RegCloseKey(key);
    return names;
  }
  LoginPlace place;
};

#else

// An autostart folder of the test's own, holding another program's entry.
struct Place {
  Place() {
    place = {folder.path() / "autostart", "vorlantix-connector.desktop"};
    fs::create_directories(place.folder);
    std::ofstream(place.folder / "another.desktop") << "[Desktop Entry]\n";
  }
  std::string entry() const {
    std::ifstream in(place.folder / place.name);
    if (!in) return "";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::set<std::string> others() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(place.folder)) {
      if (e.path().filename() != place.name) names.insert(e.path().filename().string());
    }
    return names;
  }
  test::TempFolder folder{"vx-login"};
  LoginPlace place;
};

#endif

struct Case {
  fs::path program;
  bool development;
  std::string command;  // as the platform writes it
};

TEST(LoginStart, AnEntryStartsThisProgramFromAnyFolderAndGoesWithoutATrace) {
#ifdef _WIN32
  const std::vector<Case> cases = {
      {L"C:\\Program Files\\Vorlantix\\vorlantix-connector.exe", false,
       "\"C:\\Program Files\\Vorlantix\\vorlantix-connector.exe\" --from-login"},
      {L"C:\\Users\\J\u00f6rg\\AppData\\Local\\Programs\\V\u00f6rlantix\\vc.exe", true,
       "\"C:\\Users\\J\xc3\xb6rg\\AppData\\Local\\Programs\\V\xc3\xb6rlantix\\vc.exe\" "
       "--from-login --development"},
  };
#else
  // Exec quotes the program; inside the quotes ", `, $ and \ take a
  // backslash; then the entry's own escapes double every backslash. (GLib's
  // launcher starts the last one with exactly this argument list.)
  const std::vector<Case> cases = {
      {"/opt/vorlantix/vorlantix-connector", false,
       R"("/opt/vorlantix/vorlantix-connector" --from-login)"},
      {"/home/jörg/Vorlantix Connector/vorlantix-connector", true,
       R"("/home/jörg/Vorlantix Connector/vorlantix-connector" --from-login --development)"},
      {"/tmp/it's \"100\" $HOME `x` \\ ;|&/vc", false,
       R"("/tmp/it's \\"100\\" \\$HOME \\`x\\` \\\\ ;|&/vc" --from-login)"},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Place p;
    LoginStart login(p.place);
    const auto others = p.others();
    EXPECT_FALSE(login.enabled());
    login.enable(c.program, c.development);
    EXPECT_TRUE(login.enabled());
#ifdef _WIN32
    EXPECT_EQ(p.entry(), c.command);
#else
    EXPECT_NE(p.entry().find("\nExec=" + c.command + "\n"), std::string::npos) << p.entry();
    EXPECT_NE(p.entry().find("[Desktop Entry]\nType=Application\n"), std::string::npos);
#endif
    // Turned on again: still one entry, the same.
    login.enable(c.program, c.development);
    EXPECT_EQ(p.others(), others);

    login.disable();
    EXPECT_FALSE(login.enabled());
    EXPECT_EQ(p.entry(), "");
    EXPECT_EQ(p.others(), others) << "only the connector's own entry goes";
    login.disable();  // nothing there: nothing happens
  }
}

#ifndef _WIN32
TEST(LoginStart, AFolderNameAnEntryCannotHoldWritesNothing) {
  Place p;
  LoginStart login(p.place);
  EXPECT_THROW(login.enable("/tmp/two\nlines/vc", false), StorageError);
  EXPECT_THROW(login.enable("/tmp/100%/vc", false), StorageError);
  EXPECT_FALSE(login.enabled());
  EXPECT_EQ(p.others(), std::set<std::string>{"another.desktop"});
}

TEST(LoginStart, TheUsersPlaceFollowsTheDesktopsConfigurationFolder) {
  const char* home = std::getenv("HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string home_was = home ? home : "", config_was = config ? config : "";
  ::setenv("HOME", "/home/maker", 1);
  ::setenv("XDG_CONFIG_HOME", "/home/maker/.cfg", 1);
  EXPECT_EQ(LoginPlace::for_user().folder, "/home/maker/.cfg/autostart");
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  EXPECT_EQ(LoginPlace::for_user().folder, "/home/maker/.config/autostart");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(LoginPlace::for_user().folder, "/home/maker/.config/autostart");
  EXPECT_EQ(LoginPlace::for_user().name, "vorlantix-connector.desktop");
  ::setenv("HOME", home_was.c_str(), 1);
  if (config) ::setenv("XDG_CONFIG_HOME", config_was.c_str(), 1);
}
#endif

}  // namespace
}  // namespace vx::desktop
