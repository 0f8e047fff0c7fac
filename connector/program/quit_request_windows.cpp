#include "quit_request.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

namespace vx::quit_request {
namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
  return text;
}

// Only an installer that is about to start connectors again made the key;
// it is never made here.
void record(const Restart& restart) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(RESTART_KEY).c_str(), 0, KEY_SET_VALUE, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  const std::wstring name =
      (restart.window ? L"window " : L"console ") + std::to_wstring(GetCurrentProcessId());
  const std::wstring text = wide(command_line_arguments(restart.arguments));
  RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

}  // namespace

void listen(const std::function<void()>& on_request, const std::optional<Restart>& restart) {
  // Both handles stay open until the process ends: the mutex says it runs,
  // the event is waited on to the end.
  if (CreateMutexW(nullptr, FALSE, wide(RUNNING_MUTEX).c_str()) == nullptr) return;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, wide(QUIT_EVENT).c_str());
  if (event == nullptr) return;
  std::thread([event, on_request, restart] {
    using namespace std::chrono_literals;
    while (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
      // Written before the request is acted on, so it is there before the
      // mutex goes with the process.
      if (restart) record(*restart);
      on_request();
      // The event stays set while the installer waits for every connector
      // to end; only a new setting after its reset is a new request.
      while (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) std::this_thread::sleep_for(100ms);
    }
  }).detach();
}

}  // namespace vx::quit_request
