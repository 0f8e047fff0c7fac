#include "login_start.h"

#include "core/errors.h"
#include "core/platform.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vx::desktop {
namespace {

namespace fs = std::filesystem;

// One argument of an Exec line: always quoted; inside the quotes a
// backslash escapes ", `, $ and \ itself. A line break cannot be written,
// and a % (which the entry would have to double) makes GLib-based desktops
// look for a program of another name and skip the entry: both are refused.
std::string exec_argument(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '%') {
      throw StorageError("The program's folder name cannot be written into a sign-in entry.");
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A desktop entry's string value takes escapes of its own: each backslash
// is written twice.
std::string entry_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

LoginPlace LoginPlace::for_user() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (config != nullptr && *config != '\0' && fs::path(config).is_absolute()) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home != nullptr ? home : "") / ".config";
  }
  return {base / "autostart", "vorlantix-connector.desktop"};
}

std::string LoginStart::command(const fs::path& program, bool development) {
  std::string line = exec_argument(program.string()) + " " + FROM_LOGIN;
  if (development) line += " --development";
  return line;
}

bool LoginStart::enabled() const {
  std::error_code ec;
  return fs::exists(place_.folder / place_.name, ec);
}

void LoginStart::enable(const fs::path& program, bool development) const {
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Vorlantix Connector\n"
        << "Comment=Links your 3D printer to Vorlantix\n"
        << "Exec=" << entry_value(command(program, development)) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  std::error_code ec;
  fs::create_directories(place_.folder, ec);
  if (ec) throw StorageError("Could not create the sign-in folder: " + ec.message());
  fs::path temp = place_.folder / (place_.name.string() + ".tmp");
  platform::write_private_file(temp, entry.str());
  platform::replace_file(temp, place_.folder / place_.name);
}

void LoginStart::disable() const {
  std::error_code ec;
  fs::remove(place_.folder / place_.name, ec);
  if (ec) throw StorageError("Could not remove the sign-in entry: " + ec.message());
}

fs::path program_file() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw StorageError("Could not find this program's file: " + ec.message());
  return self;
}

}  // namespace vx::desktop
