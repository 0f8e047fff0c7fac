// A program that listens for the installer's quit request as the connector
// does (program/quit_request.h) and tells each request it heard.
//
//   quit_probe   sets the auto-reset event HEARD_EVENT at each request, and
//                ends with the count as its exit status at the second
#include "program/quit_request.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

int main() {
  HANDLE told = CreateEventW(nullptr, FALSE, FALSE, L"Local\\VorlantixConnector.Test.Heard");
  if (told == nullptr) return 100;
  std::mutex mutex;
  std::condition_variable heard;
  int count = 0;
  // As a headless connector on a folder whose name needs quoting says how
  // it ran (quit_request_test.cpp expects this text).
  vx::quit_request::listen(
      [&] {
        std::lock_guard lock(mutex);
        ++count;
        SetEvent(told);
        heard.notify_all();
      },
      vx::quit_request::Restart{
          .window = false,
          .arguments = {"--headless", "--data-folder", "C:\\Принтеры\\второй \"3\"\\"}});
  std::unique_lock lock(mutex);
  heard.wait_for(lock, std::chrono::minutes(2), [&] { return count >= 2; });
  std::fflush(nullptr);
  std::_Exit(count);
}
