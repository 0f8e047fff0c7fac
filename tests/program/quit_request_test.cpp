// How an installer ends a running connector (program/quit_request.h): the
// names it finds and sets, seen from another process as the installer sees
// them.
#include "program/quit_request.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path PROBE = fs::absolute(VX_QUIT_PROBE);

std::wstring wide(const char* name) {
  return std::wstring(name, name + std::char_traits<char>::length(name));
}

bool connector_runs() {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, wide(quit_request::RUNNING_MUTEX).c_str());
  if (mutex == nullptr) return false;
  CloseHandle(mutex);
  return true;
}

template <class Condition>
bool wait_until(Condition condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// The installer's way: the event stays set while it waits for the
// connector to end, then it resets it; setting it again is a second
// request (its Retry). A request is heard once however long the event
// stays set, and the mutex goes with the process.
TEST(QuitRequest, AnInstallerFindsTheConnectorAsksItToQuitAndSeesItEnd) {
  ASSERT_FALSE(connector_runs()) << "another connector runs on this desktop";
  // The probe sets it at each request it hears.
  HANDLE heard = CreateEventW(nullptr, FALSE, FALSE, L"Local\\VorlantixConnector.Test.Heard");
  ASSERT_NE(heard, nullptr);
  std::wstring line = L"\"" + PROBE.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process));
  CloseHandle(process.hThread);
  EXPECT_TRUE(wait_until(connector_runs));

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, wide(quit_request::QUIT_EVENT).c_str());
  ASSERT_NE(event, nullptr);
  SetEvent(event);
  EXPECT_EQ(WaitForSingleObject(heard, 30000), WAIT_OBJECT_0);
  // Still set a while later: still one request.
  EXPECT_EQ(WaitForSingleObject(heard, 500), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(connector_runs());
  ResetEvent(event);
  std::this_thread::sleep_for(300ms);
  SetEvent(event);

  EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  EXPECT_EQ(status, 2u);
  CloseHandle(process.hProcess);
  ResetEvent(event);
  CloseHandle(event);
  CloseHandle(heard);
  EXPECT_TRUE(wait_until([] { return !connector_runs(); }));
}

}  // namespace
}  // namespace vx
