// The program as a person starts it with folders and files named in any
// script: --data-folder and --secret-file reach it as the names typed (on
// Windows through the wide command line), and a secret file saved with a
// byte-order mark, or as UTF-16, gives the key itself.
#include "core/json.h"
#include "core/pairing.h"
#include "core/platform.h"
#include "core/settings.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "support/environment.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace vx {
namespace {

namespace fs = std::filesystem;

// Runs the program with `arguments` (UTF-8), standard input empty and its
// standard error in `err`; returns its exit status.
int run_program(const std::vector<std::string>& arguments, const fs::path& err) {
#ifdef _WIN32
  // The wide command line, quoted as CommandLineToArgvW reads it (no
  // argument here ends in a backslash or holds a quote).
  std::wstring line = L"\"" + fs::path(VX_PROGRAM).wstring() + L"\"";
  for (const std::string& argument : arguments) {
    line += L" \"" + platform::path_from_text(argument).wstring() + L"\"";
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  HANDLE error =
      CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = input;
  start.hStdOutput = error;
  start.hStdError = error;
  PROCESS_INFORMATION process{};
  DWORD status = 255;
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                     &process)) {
    WaitForSingleObject(process.hProcess, 120000);
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(input);
  CloseHandle(error);
  return static_cast<int>(status);
#else
  std::vector<std::string> words = {VX_PROGRAM};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  int status = 255;
  if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) == 0) {
    ::waitpid(pid, &status, 0);
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  }
  posix_spawn_file_actions_destroy(&files);
  return status;
#endif
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// UTF-16 (little-endian, with its mark) of ASCII text, as PowerShell 5's ">"
// saves it.
std::string utf16_of(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

struct Start {
  const char* name;
  const char* data_folder;  // below the test's folder
  std::string secret_bytes;
};

void PrintTo(const Start& row, std::ostream* out) {
  *out << row.name;
}

const Start STARTS[] = {
    {"CyrillicFolderPlainSecret", "Принтеры/второй", "printer-key\r\n"},
    {"ChineseFolderSecretWithUtf8Mark", "打印机", "\xEF\xBB\xBFprinter-key\r\n"},
    {"EuroFolderSecretAsUtf16", "Preis€", utf16_of("printer-key\r\n")},
};

class CommandLinePaths : public testing::TestWithParam<Start> {};

// Pairing from the command line keeps the connection in exactly the folder
// named, with the key read from a file in a folder named in Cyrillic.
TEST_P(CommandLinePaths, PairIntoTheFolderNamedWithTheKeyOfTheFileNamed) {
  const Start& row = GetParam();
  test::TempFolder temp("vx-command-line");
  temp.use_own_user_key();
  test::set_environment("LOCALAPPDATA", platform::path_text(temp.path() / "local"));
  fakes::FakeCloud cloud("");
  cloud.start();
  fakes::FakeOctoPrint printer;
  printer.set_key("printer-key");
  const fs::path documents = temp.path() / platform::path_from_text("Документы");
  fs::create_directories(documents);
  const fs::path secret = documents / platform::path_from_text("ключ.txt");
  std::ofstream(secret, std::ios::binary) << row.secret_bytes;
  const fs::path folder =
      (temp.path() / platform::path_from_text(row.data_folder)).make_preferred();
  const Json code = {{"origin", cloud.origin()},
                     {"version", 1},
                     {"kind", "octoprint"},
                     {"secret", std::string(64, 'a')},
                     {"id", "0123abcd-4567-89ef-0123-456789abcdef"}};

  const fs::path err = temp.path() / "err.txt";
  const int status =
      run_program({"--development", "--pair", "VX1." + base64url_encode(json_text(code)),
                   "--address", printer.origin(), "--secret-file", platform::path_text(secret),
                   "--data-folder", platform::path_text(folder)},
                  err);
  EXPECT_EQ(status, 0) << read_file(err);
  std::optional<Json> saved = load_config(folder);
  ASSERT_TRUE(saved) << "no connection in " << platform::path_text(folder);
  EXPECT_EQ((*saved)["url"], printer.origin());
  // No folder of another spelling beside it.
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    if (entry.is_directory()) top.push_back(platform::path_text(entry.path().filename()));
  }
  std::sort(top.begin(), top.end());
  std::vector<std::string> expected = {
      "Документы", platform::path_text(*platform::path_from_text(row.data_folder).begin())};
#ifndef _WIN32
  expected.push_back("config");  // the test user's sealing key
#endif
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(top, expected);
}

INSTANTIATE_TEST_SUITE_P(Starts, CommandLinePaths, testing::ValuesIn(STARTS),
                         [](const testing::TestParamInfo<Start>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vx
