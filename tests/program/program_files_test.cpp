// The Windows programs as Explorer, the taskbar and a console meet them: the
// window's program is a GUI program and its twin a console one, and both
// carry the icon at every size and the program's own version.
#include "core/constants.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

struct ProgramFile {
  const wchar_t* path;
  WORD subsystem;
};

const ProgramFile PROGRAMS[] = {
    {.path = L"" VX_GUI_PROGRAM_FILE, .subsystem = IMAGE_SUBSYSTEM_WINDOWS_GUI},
    {.path = L"" VX_CLI_PROGRAM_FILE, .subsystem = IMAGE_SUBSYSTEM_WINDOWS_CUI},
};

// The subsystem field of the program's PE header.
WORD subsystem_of(const wchar_t* path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes(4096);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
  if (file.gcount() < static_cast<std::streamsize>(sizeof *dos) ||
      dos->e_magic != IMAGE_DOS_SIGNATURE ||
      dos->e_lfanew + sizeof(IMAGE_NT_HEADERS64) > bytes.size()) {
    return 0;
  }
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() + dos->e_lfanew);
  return nt->Signature == IMAGE_NT_SIGNATURE ? nt->OptionalHeader.Subsystem : 0;
}

// The pixel sizes in the program's IDI_ICON1 icon group (0 stands for 256).
std::set<int> icon_sizes(const wchar_t* path) {
  std::set<int> sizes;
  HMODULE module =
      LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return sizes;
  if (HRSRC found = FindResourceW(module, L"IDI_ICON1", MAKEINTRESOURCEW(14))) {  // RT_GROUP_ICON
    const auto* group = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
    // A group: reserved, type, count (each 16 bits), then 14-byte entries
    // beginning with the width.
    const WORD count = *reinterpret_cast<const WORD*>(group + 4);
    for (WORD i = 0; i < count; ++i) {
      const int width = group[6 + 14 * i];
      sizes.insert(width == 0 ? 256 : width);
    }
  }
  FreeLibrary(module);
  return sizes;
}

std::wstring version_string(const wchar_t* path, const wchar_t* name) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) return {};
  std::vector<BYTE> info(size);
  if (!GetFileVersionInfoW(path, 0, size, info.data())) return {};
  wchar_t* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
    return {};
  return std::wstring(value, length > 0 ? length - 1 : 0);
}

// The program's application manifest (resource 1 of RT_MANIFEST) as text.
std::string manifest_of(const wchar_t* path) {
  std::string text;
  HMODULE module =
      LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return text;
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    const auto* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
    if (bytes != nullptr) text.assign(bytes, SizeofResource(module, found));
  }
  FreeLibrary(module);
  return text;
}

// Both programs tell Windows what they are made for before they start: the
// versions they support, long paths, UTF-8 as their code page, and Qt's
// DPI awareness.
TEST(ProgramFiles, BothCarryTheApplicationManifest) {
  for (const ProgramFile& program : PROGRAMS) {
    SCOPED_TRACE(std::string(program.path, program.path + wcslen(program.path)));
    const std::string manifest = manifest_of(program.path);
    for (const char* setting :
         {"<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>", ">true</longPathAware>",
          ">UTF-8</activeCodePage>", ">PerMonitorV2</dpiAwareness>", "level=\"asInvoker\""}) {
      EXPECT_NE(manifest.find(setting), std::string::npos) << setting;
    }
  }
}

TEST(ProgramFiles, TheWindowIsAGuiProgramItsTwinAConsoleOneAndBothCarryTheIconAndVersion) {
  const std::wstring version(vx::VERSION,
                             vx::VERSION + std::char_traits<char>::length(vx::VERSION));
  for (const ProgramFile& program : PROGRAMS) {
    SCOPED_TRACE(std::string(program.path, program.path + wcslen(program.path)));
    EXPECT_EQ(subsystem_of(program.path), program.subsystem);
    const std::set<int> sizes = icon_sizes(program.path);
    for (int size : {16, 20, 24, 32, 48, 64, 256}) EXPECT_TRUE(sizes.count(size)) << size;
    EXPECT_EQ(version_string(program.path, L"ProductVersion"), version);
    EXPECT_EQ(version_string(program.path, L"FileVersion"), version);
    EXPECT_EQ(version_string(program.path, L"ProductName"), L"Vorlantix Connector");
  }
}

}  // namespace
