// A module that says when something loads it: the moment it is loaded it
// creates the file beside itself named as it is with ".loaded" added. The
// guard's tests plant copies of it wherever OpenSSL could be told to load
// code from.
#ifdef _WIN32
#include <windows.h>

#include <string>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    std::wstring path(MAX_PATH, L'\0');
    DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    if (n > 0 && n < path.size()) {
      path.resize(n);
      path += L".loaded";
      HANDLE mark = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
    }
  }
  return TRUE;
}
#else
#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace {

__attribute__((constructor)) void mark_loaded() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&mark_loaded), &info) == 0 || info.dli_fname == nullptr) {
    return;
  }
  const std::string path = std::string(info.dli_fname) + ".loaded";
  if (std::FILE* mark = std::fopen(path.c_str(), "w")) std::fclose(mark);
}

}  // namespace
#endif
