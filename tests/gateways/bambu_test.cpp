// The Bambu Connect hand-off: the package checks against small ZIP archives
// made here with libzip (declared sizes and repeated names are patched into
// the archive's bytes, so no test writes hundreds of megabytes), the hand-off
// URI, and the upload with the operating system's two facilities replaced.
#include "gateways/bambu.h"
#include "core/constants.h"
#include "core/errors.h"
#include "gateway_test_support.h"
#include "gateways/gateway.h"

#include <gtest/gtest.h>
#include <zip.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

namespace vx::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* PLATE = "Metadata/plate_1.gcode";
constexpr const char* SETTINGS = "Metadata/project_settings.config";
constexpr const char* SLICE_INFO = "Metadata/slice_info.config";
constexpr const char* PACKAGE_NAME = "0f8fad5b-d9cb-469f-a165-70867728950e.gcode.3mf";

// A package file or folder as write_zip stores it. `content` is ignored when `directory` is set,
// and a folder's name is given with its trailing slash.
struct Entry {
  std::string name;
  std::string content;
  bool directory = false;
};

// The smallest package the checks accept, built afresh on each call so that a test can alter its
// copy. The order matters: with_plate and several cases replace entry 2, with_settings entry 3, so
// a new entry belongs at the end.
std::vector<Entry> complete_package() {
  return {
      {"[Content_Types].xml", "<Types/>"},
      {"3D/3dmodel.model", "<model/>"},
      {PLATE, "; HEADER_BLOCK_START\nG28\nG1 X10 Y10\n; EXECUTABLE_BLOCK_END\n"},
      {SETTINGS, R"({"printer_model": "Bambu Lab X1 Carbon", "layer_height": "0.2"})"},
      {SLICE_INFO, "<config><plate/></config>"},
  };
}

// u8string() yields char8_t units, which do not convert to std::string, so they are copied one by
// one. The result is UTF-8 on Windows too, where path.string() would use the narrow code page.
std::string utf8_of(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Binary mode keeps Windows from translating line ends, which would shift the offsets that the
// patches rely on. A file that cannot be opened reads as an empty string.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every entry stored uncompressed, so that its bytes can be found and patched.
void write_zip(const fs::path& file, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(utf8_of(file).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const Entry& entry : entries) {
    zip_int64_t index;
    if (entry.directory) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument, 0, leaves the buffer with the caller, and libzip does not copy it. The
      // bytes are read only in zip_close, so `entries` has to stay alive and unchanged until then.
      zip_source_t* source =
          zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      ASSERT_NE(source, nullptr);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // A successful zip_file_add takes over the source, and freeing it here as well would be a
      // double free. Only after a failed add does it still belong to this function.
      if (index < 0) zip_source_free(source);
    }
    ASSERT_GE(index, 0) << entry.name;
    ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0),
              0);
  }
  // Nothing is written to disk before this call: it reads the sources, computes checksums and
  // sizes, and produces the file. Patches can therefore be applied only after write_zip has
  // returned.
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// ZIP stores its numbers with the lowest byte first: 0x01020304 becomes the bytes 04 03 02 01. The
// string is overwritten in place, so `at + 3` must lie inside it.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reverses put_u32 by starting at the highest byte. The cast to unsigned char matters where char
// is signed: a byte such as 0xF0 would otherwise be sign-extended and set all the higher bits.
std::uint32_t get_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Rewrites the uncompressed size that the central directory and the local
// header declare for `name`, leaving the stored data as it is.
void declare_size(std::string& bytes, const std::string& name, std::uint32_t size) {
  // Walks the central directory headers by their signature. Going on from `at + 4` steps past the
  // signature just examined, so the search moves forward even when the name does not match.
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 4)) {
    // The name's length is a two-byte number at offset 28, low byte first, and the name itself
    // follows the 46-byte fixed part. Comparing exactly that many bytes keeps a name that merely
    // begins with `name` from matching.
    std::size_t length = static_cast<unsigned char>(bytes[at + 28]) |
                         (static_cast<unsigned char>(bytes[at + 29]) << 8);
    if (bytes.compare(at + 46, length, name) != 0) continue;
    // Offset 24 of the central header is the uncompressed size. Offset 42 holds the position of
    // the entry's local header, where the same size stands at offset 22. Both are set so that the
    // two headers agree; the compressed size and the checksum keep their values.
    put_u32(bytes, at + 24, size);
    put_u32(bytes, get_u32(bytes, at + 42) + 22, size);
    return;
  }
  FAIL() << "no central directory entry " << name;
}

// Replaces every occurrence of `from` by `to` (same length): the way to give
// two entries the same name, which libzip itself refuses to write.
void replace_all(std::string& bytes, const std::string& from, const std::string& to) {
  // A different length would move everything behind the match, and the header offsets recorded in
  // the archive would no longer point at their entries.
  ASSERT_EQ(from.size(), to.size());
  std::size_t count = 0;
  // The search resumes at the place just replaced, so `to` must not be equal to `from`, or the
  // loop would find the same spot for ever.
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at)) {
    bytes.replace(at, to.size(), to);
    ++count;
  }
  // A patch that matched nothing would leave a valid archive behind, and the case would then judge
  // something other than what its name says.
  ASSERT_GT(count, 0u) << from;
}

std::vector<Entry> with_settings(const std::string& settings) {
  auto entries = complete_package();
  entries[3].content = settings;
  return entries;
}

// Project settings of exactly `size` bytes: an identity, padded with the
// white space a slicer's indentation is made of.
std::string settings_of(std::uint64_t size) {
  // The opening text is 39 bytes and the closing brace takes one more, so `size` must be at least
  // 40; a smaller value would wrap the unsigned subtraction. For a size of 100, 60 blanks are
  // added: 39 + 60 + 1.
  std::string text = R"({"printer_model": "Bambu Lab X1 Carbon")";
  text.append(static_cast<std::size_t>(size) - text.size() - 1, ' ');
  return text + "}";
}

std::vector<Entry> with_plate(const std::string& plate) {
  auto entries = complete_package();
  entries[2].content = plate;
  return entries;
}

std::vector<Entry> without(const std::string& name) {
  auto entries = complete_package();
  // A name that no entry has leaves the package complete, so callers pass the same constants that
  // complete_package uses.
  std::erase_if(entries, [&](const Entry& e) { return e.name == name; });
  return entries;
}

// `count` entries in all: the complete package filled up with empty files
// and folders (folders count as entries too).
std::vector<Entry> with_entry_count(std::size_t count) {
  auto entries = complete_package();
  // Every tenth addition is a folder. For a count of 1000, 995 entries join the five of the
  // package: 100 folders and 895 files. A count below five still returns all five.
  for (std::size_t i = 0; entries.size() < count; ++i) {
    if (i % 10 == 0) {
      entries.push_back({"extra/d" + std::to_string(i) + "/", "", true});
    } else {
      entries.push_back({"extra/f" + std::to_string(i), ""});
    }
  }
  return entries;
}

// The plate's marker placed so that it starts `before` bytes ahead of the end
// of the first piece the validator reads.
std::string plate_with_marker_at(std::size_t offset,
                                 std::string marker = "; EXECUTABLE_BLOCK_END") {
  // `offset` counts from the start of the plate, not back from the end of a piece. The filler runs
  // 4096 bytes past CHUNK_BYTES, so there is a second piece for the marker to reach into.
  std::string plate(CHUNK_BYTES + 4096, 'G');
  // Line feeds at 80, 161, 242 and so on make lines of 80 letters, none of which can be mistaken
  // for the marker.
  for (std::size_t i = 80; i < plate.size(); i += 81) plate[i] = '\n';
  // Overwrites as many bytes as the marker has, so the plate keeps its length and the marker
  // starts exactly at `offset`, provided it fits before the end.
  plate.replace(offset, marker.size(), marker);
  return plate;
}

// The four outcomes a check can have: no exception, a refusal with one exact sentence, a
// MalformedJsonError, or a failure that expect_plain_failure recognises.
enum class Verdict { Passes, Sentence, Malformed, Plain };

struct Expect {
  Verdict verdict;
  // Compared only for Verdict::Sentence; the other verdicts leave it empty.
  std::string sentence = {};
};

const Expect PASSES{Verdict::Passes};
const Expect PLAIN{Verdict::Plain};
const Expect MALFORMED{Verdict::Malformed};
Expect says(const char* sentence) {
  return {Verdict::Sentence, sentence};
}

// Runs the validator once for the expected outcome. The EXPECT macros record a mismatch without
// ending the test, so the later rows of a table are still judged.
void expect_verdict(const fs::path& file, const Expect& expect) {
  switch (expect.verdict) {
    case Verdict::Passes:
      EXPECT_NO_THROW(validate_bambu_package(file));
      break;
    case Verdict::Sentence:
      expect_sentence([&] { validate_bambu_package(file); }, expect.sentence);
      break;
    case Verdict::Malformed:
      EXPECT_THROW(validate_bambu_package(file), MalformedJsonError);
      break;
    case Verdict::Plain:
      expect_plain_failure([&] { validate_bambu_package(file); });
      break;
  }
}

using Patch = std::function<void(std::string&)>;

// One row of the package table. `entries` is written with write_zip first, then `patch`, if there
// is one, edits the finished bytes; an empty function means the archive is judged as written.
struct PackageCase {
  const char* name;
  std::vector<Entry> entries;
  Expect expect;
  Patch patch = {};
};

// Appends, so the fixed positions of the plate and the settings stay valid. The added entry has to
// be one whose name is not in the package yet, since libzip refuses a repeated name.
std::vector<Entry> with_extra(const std::string& name, const std::string& content) {
  auto entries = complete_package();
  entries.push_back({name, content});
  return entries;
}

// The padding holds three bytes. Its declared size is what the limit cases change, which keeps the
// archive small while its total looks huge.
std::vector<Entry> with_pad() {
  return with_extra("Metadata/pad.bin", "pad");
}

// Makes the declared sizes of all entries add up to `total` by what the
// padding entry declares.
Patch pad_declaring(std::int64_t total) {
  return [total](std::string& bytes) {
    // Sums the other entries' real sizes and gives the padding the rest: if they came to 200
    // bytes, a total of 1000 would make it declare 800. The archive must be complete_package plus
    // the padding, and the rest must fit in 32 bits.
    std::int64_t others = 0;
    for (const Entry& entry : complete_package())
      others += static_cast<std::int64_t>(entry.content.size());
    declare_size(bytes, "Metadata/pad.bin", static_cast<std::uint32_t>(total - others));
  };
}

// Rows with two faults fix the order of the checks: the archive limits come before the required
// entries, and the printer's identity before the end marker. Reordering the checks would show the
// user a different sentence.
TEST(BambuPackage, EnforcesEachRequirementInItsOrder) {
  // The marker is 22 bytes long. Placed at CHUNK_BYTES - 9, it has 9 bytes in the first piece and
  // 13 in the second, so a search within single pieces would miss it.
  const std::string marker = "; EXECUTABLE_BLOCK_END";
  // These 13 bytes, placed at CHUNK_BYTES - 13, end exactly with the first piece, and an X opens
  // the second. The halves must not count as a marker merely because each piece holds one of them.
  const std::string half = "; EXECUTABLE_";
  std::vector<PackageCase> cases = {
      {"complete sliced package", complete_package(), PASSES},
      {"1000 entries", with_entry_count(1000), PASSES},
      {"1001 entries", with_entry_count(1001), says(BAMBU_ARCHIVE_LIMITS)},
      {"declared sizes add up to MAX_BYTES", with_pad(), PASSES, pad_declaring(MAX_BYTES)},
      {"declared sizes one byte over", with_pad(), says(BAMBU_ARCHIVE_LIMITS),
       pad_declaring(MAX_BYTES + 1)},
      {"one entry declaring more than MAX_BYTES", with_pad(), says(BAMBU_ARCHIVE_LIMITS),
       [](std::string& bytes) { declare_size(bytes, "Metadata/pad.bin", 0xFFFFFFF0u); }},
      {"a name twice", with_extra("3D/3dmodel.modeX", "<m/>"), says(BAMBU_ARCHIVE_LIMITS),
       [](std::string& bytes) { replace_all(bytes, "3D/3dmodel.modeX", "3D/3dmodel.model"); }},
      {"a required name twice", with_extra("Metadata/plate_1.gcodX", "G28\n"),
       says(BAMBU_ARCHIVE_LIMITS),
       [](std::string& bytes) {
         // A ZIP keeps each name in the local header and again in the central directory, and
         // replacing every occurrence changes both.
         replace_all(bytes, "Metadata/plate_1.gcodX", "Metadata/plate_1.gcode");
       }},
      {"model-only 3MF", without(PLATE), says(BAMBU_MODEL_ONLY)},
      {"model-only with too many entries: limits first",
       [] {
         // Removing entry 2, the plate, leaves 1000 entries, which would be within the limit. The
         // extra file brings the count back to 1001, so both faults are present at once.
         auto e = with_entry_count(1001);
         e.erase(e.begin() + 2);
         e.push_back({"extra/last", ""});
         return e;
       }(),
       says(BAMBU_ARCHIVE_LIMITS)},
      {"no project settings", without(SETTINGS), says(BAMBU_MODEL_ONLY)},
      {"no slice info", without(SLICE_INFO), says(BAMBU_MODEL_ONLY)},
      {"plate named in other case",
       [] {
         auto e = complete_package();
         // Only the letter case differs from PLATE, so the row shows that entry names are matched
         // exactly.
         e[2].name = "metadata/Plate_1.gcode";
         return e;
       }(),
       says(BAMBU_MODEL_ONLY)},
      {"printer_model absent", with_settings(R"({"layer_height": "0.2"})"),
       says(BAMBU_NO_IDENTITY)},
      {"printer_model empty", with_settings(R"({"printer_model": ""})"), says(BAMBU_NO_IDENTITY)},
      {"printer_model three blanks", with_settings(R"({"printer_model": "   "})"),
       says(BAMBU_NO_IDENTITY)},
      {"printer_model tabs, line feeds and an ideographic space",
       with_settings(R"({"printer_model": "\t\r\n\u3000"})"), says(BAMBU_NO_IDENTITY)},
      {"printer_model a number", with_settings(R"({"printer_model": 3})"), PASSES},
      {"printer_model null", with_settings(R"({"printer_model": null})"), PASSES},
      {"printer_model padded", with_settings(R"({"printer_model": " P1S "})"), PASSES},
      {"no identity and no marker: identity first",
       [] {
         auto e = with_settings("{}");
         e[2].content = "G28\n";
         return e;
       }(),
       says(BAMBU_NO_IDENTITY)},
      {"project settings declaring one byte over their bound", complete_package(),
       says(BAMBU_ARCHIVE_LIMITS),
       [](std::string& bytes) {
         // The stored settings stay short, so only the declared size can cause this refusal. The
         // row that really holds one byte too many covers the stored size.
         declare_size(bytes, SETTINGS, static_cast<std::uint32_t>(BAMBU_MAX_SETTINGS_BYTES + 1));
       }},
      {"project settings of exactly their bound",
       with_settings(settings_of(BAMBU_MAX_SETTINGS_BYTES)), PASSES},
      {"project settings one byte over their bound",
       with_settings(settings_of(BAMBU_MAX_SETTINGS_BYTES + 1)), says(BAMBU_ARCHIVE_LIMITS)},
      {"project settings not JSON", with_settings("printer_model = X1"), MALFORMED},
      {"project settings a JSON array", with_settings(R"(["printer_model"])"), PLAIN},
      {"no end marker", with_plate("G28\nG1 X1\n; EXECUTABLE_BLOCK_START\n"),
       says(BAMBU_INCOMPLETE)},
      {"end marker cut short", with_plate("G28\n; EXECUTABLE_BLOCK_EN"), says(BAMBU_INCOMPLETE)},
      {"end marker mid-line", with_plate("G28\nM400 ; EXECUTABLE_BLOCK_END here\nM84\n"), PASSES},
      {"end marker ending a piece", with_plate(plate_with_marker_at(CHUNK_BYTES - marker.size())),
       PASSES},
      {"end marker across two pieces", with_plate(plate_with_marker_at(CHUNK_BYTES - 9)), PASSES},
      {"end marker starting at the last byte of a piece",
       with_plate(plate_with_marker_at(CHUNK_BYTES - 1)), PASSES},
      {"end marker opening the second piece", with_plate(plate_with_marker_at(CHUNK_BYTES)),
       PASSES},
      {"halves of the marker in two pieces that do not join",
       with_plate(plate_with_marker_at(CHUNK_BYTES - half.size(), half + "X" + "BLOCK_END")),
       says(BAMBU_INCOMPLETE)},
      {"damaged plate data", complete_package(), PLAIN,
       [](std::string& bytes) { replace_all(bytes, "G1 X10 Y10", "G1 X10 Y11"); }},
      {"damaged project settings", complete_package(), PLAIN,
       [](std::string& bytes) { replace_all(bytes, "Lab X1", "Lab X2"); }},
  };
  // All rows share one folder and one file name; ZIP_TRUNCATE in write_zip discards the previous
  // row's archive.
  TempDir dir;
  for (const PackageCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir.path() / "package.gcode.3mf";
    write_zip(file, c.entries);
    if (c.patch) {
      std::string bytes = read_bytes(file);
      c.patch(bytes);
      write_bytes(file, bytes);
    }
    expect_verdict(file, c.expect);
  }
}

TEST(BambuPackage, JudgesTheFileBeforeItsContent) {
  TempDir dir;
  // `make` runs inside the loop and not while the table is built, so each file exists only during
  // its own row.
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    Expect expect;
  };
  const Case cases[] = {
      {"larger than MAX_BYTES on disk",
       [&] {
         // Sparse: the size on disk is what counts, no bytes are written.
         fs::path file = dir.path() / "huge.3mf";
         // resize_file works only on an existing file, hence the empty one first. The cast comes
         // before the addition, so the sum is formed in the wider type.
         write_bytes(file, "");
         fs::resize_file(file, static_cast<std::uintmax_t>(MAX_BYTES) + 1);
         return file;
       },
       says(BAMBU_TOO_LARGE)},
      {"exactly MAX_BYTES of zeros is judged as an archive",
       [&] {
         fs::path file = dir.path() / "zeros.3mf";
         write_bytes(file, "");
         // This size is still allowed, so the file gets past the size check and fails only because
         // zeros hold no ZIP structure.
         fs::resize_file(file, static_cast<std::uintmax_t>(MAX_BYTES));
         return file;
       },
       PLAIN},
      {"not a ZIP archive", [&] { return dir.random_file("random.3mf", 4096); }, PLAIN},
      {"no file", [&] { return dir.path() / "absent.3mf"; }, PLAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = c.make();
    expect_verdict(file, c.expect);
    // The overload with an error code does not throw, so a failed removal cannot end the loop. For
    // the row without a file there is simply nothing to remove.
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

TEST(BambuHandoffUri, EncodesEveryByteButTheUnreservedOnes) {
  // A colon becomes %3A, a backslash %5C and a blank %20, not a plus sign.
  EXPECT_EQ(
      bambu_handoff_uri("C:\\Data\\Bambu imports\\N", "N"),
      "bambu-connect://import-file?path=C%3A%5CData%5CBambu%20imports%5CN&name=N&version=1.0.0");
  // The two UTF-8 bytes of the accented letter are escaped separately, as %C3%A9. An unescaped &
  // or = in the path would be read as the start of another query field, while ~ _ . - stay as they
  // are.
  EXPECT_EQ(bambu_handoff_uri("/home/m\xC3\xA9 x/Bambu imports/a+b&c=d~_.-.3mf", PACKAGE_NAME),
            "bambu-connect://import-file?path=%2Fhome%2Fm%C3%A9%20x%2FBambu%20imports%2Fa%2Bb%26c%"
            "3Dd~_.-.3mf&name=0f8fad5b-d9cb-469f-a165-70867728950e.gcode.3mf&version=1.0.0");
}

// The hand-off with the registry and the shell replaced: records what would
// have been opened.
struct FakeShell {
  bool installed = true;
  bool refuse = false;
  std::vector<std::string> opened;

  // Both functions hold a pointer to this object, so it must outlive the BambuShell. In return,
  // changes to `installed` and `refuse` take effect even after shell() was called.
  BambuShell shell() {
    return {[this] { return installed; },
            [this](const std::string& uri) {
              // Throws before recording, so a refused URI never appears in `opened`.
              if (refuse) throw PlainFailure("refused");
              opened.push_back(uri);
            }};
  }
};

fs::path package_file(const TempDir& dir, const std::string& file_name,
                      std::vector<Entry> entries = complete_package()) {
  fs::path file = dir.path() / file_name;
  write_zip(file, entries);
  return file;
}

TEST(BambuHandoff, CopiesThePackageAndOpensItsUri) {
  TempDir dir;
  FakeShell fake;
  fs::path file = package_file(dir, "download.tmp");
  EXPECT_EQ(bambu_handoff(dir.path() / "data", file, PACKAGE_NAME, fake.shell()), PACKAGE_NAME);
  fs::path copy = dir.path() / "data" / "Bambu imports" / PACKAGE_NAME;
  EXPECT_EQ(read_bytes(copy), read_bytes(file));
  ASSERT_EQ(fake.opened.size(), 1u);
  // canonical() needs an existing file, so it can be called only after the hand-off has made the
  // copy. The URI must carry this resolved path, not the path of the downloaded file.
  EXPECT_EQ(fake.opened[0], bambu_handoff_uri(utf8_of(fs::canonical(copy)), PACKAGE_NAME));

  // The same name again replaces the earlier copy.
  auto entries = complete_package();
  // Changes an entry whose content no check here depends on: the package stays valid, but its
  // bytes differ from the first copy, so the comparison below can tell a replaced copy from a kept
  // one.
  entries[0].content = "<Types><Default/></Types>";
  fs::path second = package_file(dir, "second.tmp", entries);
  EXPECT_EQ(bambu_handoff(dir.path() / "data", second, PACKAGE_NAME, fake.shell()), PACKAGE_NAME);
  EXPECT_EQ(read_bytes(copy), read_bytes(second));
  EXPECT_EQ(fake.opened.size(), 2u);
}

// Each refusal must come before anything is written: the data folder does not exist at the start
// and must not exist afterwards. One row also has two faults, to show that a missing application
// is reported before a bad package.
TEST(BambuHandoff, RefusesBeforeTheCopyAndLeavesTheFolderUntouched) {
  TempDir dir;
  fs::path good = package_file(dir, "good.tmp");
  fs::path model_only = package_file(dir, "model.tmp", without(PLATE));
  struct Case {
    const char* name;
    std::string file_name;
    bool installed;
    fs::path file;
    const char* sentence;
  };
  // The rows vary one valid id. substr(1), for example, drops its first digit and leaves 35
  // characters instead of 36.
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const Case cases[] = {
      {"G-code name only", id + ".gcode", true, good, BAMBU_NAME_REQUIRED},
      {"upper-case id", "0F8FAD5B-D9CB-469F-A165-70867728950E.gcode.3mf", true, good,
       BAMBU_NAME_REQUIRED},
      {"short id", id.substr(1) + ".gcode.3mf", true, good, BAMBU_NAME_REQUIRED},
      {"trailing text", id + ".gcode.3mf.exe", true, good, BAMBU_NAME_REQUIRED},
      {"a path in the name", "../../../../../../../../../../../../x.gcode.3mf", true, good,
       BAMBU_NAME_REQUIRED},
      {"not installed", PACKAGE_NAME, false, good, BAMBU_NOT_INSTALLED},
      {"not installed beats a bad package", PACKAGE_NAME, false, model_only, BAMBU_NOT_INSTALLED},
      {"model-only package", PACKAGE_NAME, true, model_only, BAMBU_MODEL_ONLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell fake;
    fake.installed = c.installed;
    expect_sentence([&] { bambu_handoff(dir.path() / "data", c.file, c.file_name, fake.shell()); },
                    c.sentence);
    // The folder itself is checked, not just the copy, so even an empty data folder left by a
    // refused hand-off would fail the row.
    EXPECT_FALSE(fs::exists(dir.path() / "data"));
    EXPECT_TRUE(fake.opened.empty());
  }
}

TEST(BambuHandoff, AShellRefusalIsAPlainFailureAndKeepsTheCopy) {
  TempDir dir;
  FakeShell fake;
  fake.refuse = true;
  fs::path file = package_file(dir, "download.tmp");
  expect_plain_failure([&] { bambu_handoff(dir.path(), file, PACKAGE_NAME, fake.shell()); });
  // The copy is made before the shell is asked, and the refusal does not undo it. Here the data
  // folder is the temporary folder itself.
  EXPECT_EQ(read_bytes(dir.path() / "Bambu imports" / PACKAGE_NAME), read_bytes(file));
}

#ifndef _WIN32
// Checks the platform's real answer through make_gateway, with no replaced shell. status() and
// upload() give the same refusal, whereas start() has a sentence of its own.
TEST(BambuGateway, OutsideWindowsBambuConnectIsNeverInstalled) {
  TempDir dir;
  ConnectionRecord record = record_for("bambu-connect", "");
  record.data_dir = dir.path().string();
  auto gateway = make_gateway(record);
  EXPECT_FALSE(bambu_installed());
  expect_sentence([&] { gateway->status(); }, BAMBU_NOT_INSTALLED);
  fs::path file = package_file(dir, "download.tmp");
  expect_sentence([&] { gateway->upload(file, PACKAGE_NAME); }, BAMBU_NOT_INSTALLED);
  // The upload was given a valid package and name, so this shows that the installation check comes
  // before the import folder is made.
  EXPECT_FALSE(fs::exists(dir.path() / "Bambu imports"));
  expect_sentence([&] { gateway->start(PACKAGE_NAME); }, BAMBU_START_IN_APP);
}
#else
// Bambu Connect's registration of its URI scheme under HKEY_CLASSES_ROOT,
// written for one test and removed after it (also when the test fails).
class SchemeRegistration {
 public:
  // No command: the key without a default value.
  explicit SchemeRegistration(const wchar_t* command) {
    // Clears an existing key first; otherwise the row without a command would still see a default
    // value left under it.
    remove();
    HKEY key = nullptr;
    // RegCreateKeyExW also creates the missing keys along the path, so one call is enough for all
    // the levels.
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, L"bambu-connect\\shell\\open\\command", 0, nullptr, 0,
                        KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      throw std::runtime_error("the test cannot write the registry");
    }
    if (command != nullptr) {
      // A null value name means the key's default value. The size is in bytes and includes the
      // terminating zero, so even the empty command stores one wide character.
      RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command),
                     static_cast<DWORD>((wcslen(command) + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
  }
  ~SchemeRegistration() { remove(); }
  // A copy's destructor would remove the key while the other object still counts on it.
  SchemeRegistration(const SchemeRegistration&) = delete;
  SchemeRegistration& operator=(const SchemeRegistration&) = delete;
  // Deletes the scheme's key with everything below it. The result is ignored because a missing key
  // only gives an error code, so calling it twice does no harm.
  static void remove() { RegDeleteTreeW(HKEY_CLASSES_ROOT, L"bambu-connect"); }
};

TEST(BambuGateway, OnWindowsTheRegisteredOpenCommandMeansInstalled) {
  struct {
    const char* name;
    const wchar_t* command;
    bool installed;
  } cases[] = {
      {"key without a command", nullptr, false},
      {"empty command", L"", false},
      {"the application's command",
       L"\"C:\\Program Files\\Bambu Connect\\Bambu Connect.exe\" \"%1\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so the key is gone again before the next row writes its own.
    SchemeRegistration registration(c.command);
    EXPECT_EQ(bambu_installed(), c.installed);
  }
  // Covers the fourth state, no key at all, which the rows cannot express because each of them
  // creates the key.
  SchemeRegistration::remove();
  EXPECT_FALSE(bambu_installed());
}

// With the scheme registered, the gateway hands the copy in a data folder
// named outside ASCII to the shell as a drive-letter path in UTF-8; the
// shell's part is recorded instead of launching anything.
TEST(BambuHandoff, OnWindowsTheRegisteredSchemeGetsTheCopysPath) {
  SchemeRegistration registration(L"\"C:\\Bambu Connect.exe\" \"%1\"");
  TempDir dir;
  std::vector<std::string> opened;
  // Combines the real registry check with a recording opener, so the hand-off goes ahead only
  // because of the registration above.
  BambuShell shell{bambu_installed, [&](const std::string& uri) { opened.push_back(uri); }};
  fs::path data = dir.path() / fs::path(u8"Donn\u00e9es \u8a2d\u5b9a");
  fs::path file = package_file(dir, "download.tmp");
  EXPECT_EQ(bambu_handoff(data, file, PACKAGE_NAME, shell), PACKAGE_NAME);
  ASSERT_EQ(opened.size(), 1u);
  std::string copy = utf8_of(fs::canonical(data / "Bambu imports" / PACKAGE_NAME));
  // A canonical path may begin with the four characters \\?\, which the URI must not carry. They
  // are cut off so that the expected path starts at the drive letter.
  if (copy.rfind("\\\\?\\", 0) == 0) copy.erase(0, 4);
  EXPECT_EQ(opened[0], bambu_handoff_uri(copy, PACKAGE_NAME));
  EXPECT_NE(opened[0].find("%3A%5C"), std::string::npos) << opened[0];  // "X:\"
  // Spells out the escaped bytes instead of using bambu_handoff_uri, so a mistake shared by both
  // sides of the earlier comparison would show here.
  EXPECT_NE(opened[0].find("Donn%C3%A9es%20%E8%A8%AD%E5%AE%9A%5CBambu%20imports%5C"),
            std::string::npos)
      << opened[0];
}
#endif

}  // namespace
}  // namespace vx::test
