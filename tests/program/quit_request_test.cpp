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
#include <utility>
#include <vector>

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

std::wstring wide_text(const std::string& utf8) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
  return text;
}

// Every value under the restart key, name and text; nothing when it is not
// there.
std::vector<std::pair<std::wstring, std::wstring>> restart_record() {
  std::vector<std::pair<std::wstring, std::wstring>> values;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(quit_request::RESTART_KEY).c_str(), 0, KEY_READ,
                    &key) != ERROR_SUCCESS) {
    return values;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD name_size = 256;
    wchar_t data[1024] = {};
    DWORD data_size = sizeof data - sizeof(wchar_t);
    if (RegEnumValueW(key, i, name, &name_size, nullptr, nullptr, reinterpret_cast<BYTE*>(data),
                      &data_size) != ERROR_SUCCESS) {
      break;
    }
    values.emplace_back(name, data);
  }
  RegCloseKey(key);
  return values;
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
  // The installer's restart key, made as an upgrade makes it.
  RegDeleteKeyW(HKEY_CURRENT_USER, wide(quit_request::RESTART_KEY).c_str());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, wide(quit_request::RESTART_KEY).c_str(), 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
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
  // Said before the request is acted on: the console twin, with its
  // arguments quoted as the program will split them again.
  const auto record = restart_record();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0].first, L"console " + std::to_wstring(process.dwProcessId));
  EXPECT_EQ(record[0].second,
            wide_text("--headless --data-folder \"C:\\Принтеры\\второй \\\"3\\\"\\\\\""));
  // The uninstaller's request: no key, and none is made.
  RegDeleteKeyW(HKEY_CURRENT_USER, wide(quit_request::RESTART_KEY).c_str());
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
  EXPECT_TRUE(restart_record().empty());
  HKEY left = nullptr;
  EXPECT_NE(
      RegOpenKeyExW(HKEY_CURRENT_USER, wide(quit_request::RESTART_KEY).c_str(), 0, KEY_READ, &left),
      ERROR_SUCCESS);
}

}  // namespace
}  // namespace vx
