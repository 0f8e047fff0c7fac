// Paths as text and the text of files people save, as platform.h promises
// them on every platform (under Wine too, where the ANSI code page differs
// from UTF-8).
#include "core/platform.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace vx {
namespace {

namespace fs = std::filesystem;

struct NamedText {
  const char* name;
  const char* text;
};

void PrintTo(const NamedText& row, std::ostream* out) {
  *out << row.name;
}

std::string row_name(const testing::TestParamInfo<NamedText>& info) {
  return info.param.name;
}

// A folder made from a name's text is listed under that name, and a file in
// it opens through the same text.
class PathText : public testing::TestWithParam<NamedText> {};

TEST_P(PathText, NamesTheSameFolderBothWays) {
  test::TempFolder temp("vx-path-text");
  const std::string name = GetParam().text;
  const fs::path folder = temp.path() / platform::path_from_text(name);
  fs::create_directories(folder);
  std::ofstream(folder / "file", std::ios::binary) << "x";
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    listed.push_back(platform::path_text(entry.path().filename()));
  }
  EXPECT_EQ(listed, std::vector<std::string>{name});
  EXPECT_EQ(platform::path_text(folder), platform::path_text(temp.path()) +
                                             platform::path_text(fs::path("/").make_preferred()) +
                                             name);
  std::ifstream in(platform::path_from_text(platform::path_text(folder / "file")));
  EXPECT_EQ(in.get(), 'x');
}

const NamedText NAMES[] = {
    {"German", "Jürgen"},
    {"Russian", "Принтеры"},
    {"Chinese", "打印机"},
    {"Euro", "Preis€"},
    {"BeyondTheBasicPlane", "𝄞 Noten"},
};
INSTANTIATE_TEST_SUITE_P(Names, PathText, testing::ValuesIn(NAMES), row_name);

// The bytes a file holds, and the text read from them.
struct Saved {
  const char* name;
  std::string bytes;
  std::string text;
};

void PrintTo(const Saved& row, std::ostream* out) {
  *out << row.name;
}

class FileText : public testing::TestWithParam<Saved> {};

TEST_P(FileText, IsUtf8WithoutTheMark) {
  EXPECT_EQ(platform::text_from_file(GetParam().bytes), GetParam().text);
}

const Saved SAVED[] = {
    {"Plain", "key-ü\r\n", "key-ü\r\n"},
    {"Utf8Mark", "\xEF\xBB\xBFkey-ü\r\n", "key-ü\r\n"},
    {"Utf16LittleEndian", std::string("\xFF\xFEk\0\x3A\x04\r\0\n\0", 10), "kк\r\n"},
    {"Utf16BigEndian", std::string("\xFE\xFF\0k\x04\x3A", 6), "kк"},
    {"Utf16SurrogatePair", std::string("\xFF\xFE\x34\xD8\x1E\xDD", 6), "𝄞"},
    {"OnlyTheMark", "\xFF\xFE", ""},
};
INSTANTIATE_TEST_SUITE_P(Encodings, FileText, testing::ValuesIn(SAVED),
                         [](const testing::TestParamInfo<Saved>& info) {
                           return std::string(info.param.name);
                         });

TEST(FileText, RefusesUtf16ThatDoesNotDecode) {
  for (const std::string& bytes : {std::string("\xFF\xFEk", 3), std::string("\xFF\xFE\x34\xD8", 4),
                                   std::string("\xFF\xFE\x1E\xDDk\0", 6)}) {
    EXPECT_THROW(platform::text_from_file(bytes), std::runtime_error);
  }
}

}  // namespace
}  // namespace vx
