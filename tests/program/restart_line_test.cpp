// How a connector writes the arguments an upgrade starts it again with
// (program/quit_request.h): Windows must split them back into the same
// arguments, whatever the folder is called.
#include "program/quit_request.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

#include <ostream>
#include <string>
#include <vector>

namespace vx {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> arguments;
  std::string line;
};

// Failures name the row, not its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class CommandLineArguments : public testing::TestWithParam<Case> {};

#ifdef _WIN32
std::wstring wide(const std::string& utf8) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
  return text;
}
#endif

TEST_P(CommandLineArguments, AreQuotedSoThatWindowsSplitsThemBack) {
  const Case& c = GetParam();
  const std::string line = quit_request::command_line_arguments(c.arguments);
  EXPECT_EQ(line, c.line);
#ifdef _WIN32
  // Windows' own reading, after a program name as the installer writes it.
  const std::wstring whole = L"\"C:\\Program\" " + wide(line);
  int count = 0;
  LPWSTR* split = CommandLineToArgvW(whole.c_str(), &count);
  ASSERT_NE(split, nullptr);
  std::vector<std::wstring> got(split + 1, split + count);
  LocalFree(split);
  std::vector<std::wstring> want;
  for (const std::string& argument : c.arguments) want.push_back(wide(argument));
  EXPECT_EQ(got, want);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Folders, CommandLineArguments,
    testing::Values(Case{"Plain", {"--headless", "--development"}, "--headless --development"},
                    Case{"Space",
                         {"--data-folder", "C:\\Users\\Jürgen\\Drucker 2"},
                         "--data-folder \"C:\\Users\\Jürgen\\Drucker 2\""},
                    Case{"BackslashesOnlyCountBeforeAQuote",
                         {"C:\\a\\\\b", "C:\\x y\\"},
                         "C:\\a\\\\b \"C:\\x y\\\\\""},
                    Case{"QuoteInTheName", {"C:\\打印机\\\"3\""}, "\"C:\\打印机\\\\\\\"3\\\"\""},
                    Case{"Empty", {"--data-folder", ""}, "--data-folder \"\""},
                    Case{"Tab", {"a\tb"}, "\"a\tb\""},
                    Case{"DriveRoot", {"--data-folder", "D:\\"}, "--data-folder D:\\"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx
