#include "quit_request.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

namespace vx::quit_request {
namespace {

// The names are ASCII.
std::wstring wide(const char* name) {
  return std::wstring(name, name + std::char_traits<char>::length(name));
}

}  // namespace

void listen(const std::function<void()>& on_request) {
  // Both handles stay open until the process ends: the mutex says it runs,
  // the event is waited on to the end.
  if (CreateMutexW(nullptr, FALSE, wide(RUNNING_MUTEX).c_str()) == nullptr) return;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, wide(QUIT_EVENT).c_str());
  if (event == nullptr) return;
  std::thread([event, on_request] {
    using namespace std::chrono_literals;
    while (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
      on_request();
      // The event stays set while the installer waits for every connector
      // to end; only a new setting after its reset is a new request.
      while (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) std::this_thread::sleep_for(100ms);
    }
  }).detach();
}

}  // namespace vx::quit_request
