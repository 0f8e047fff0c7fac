#include "core/settings.h"
#include "core/errors.h"
#include "core/platform.h"
#include "support/environment.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <dpapi.h>
#else
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vx {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder and its own user key (XDG_CONFIG_HOME).
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override { use_user("alice"); }
  void TearDown() override { test::clear_environment("XDG_CONFIG_HOME"); }
  void use_user(const std::string& name) { temp.use_own_user_key("-" + name); }
#ifndef _WIN32
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
#endif
  static std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static Json record() {
    return Json::parse(R"({"origin": "https://vorlantix.com", "version": 1, "kind": "octoprint",
      "id": "x", "url": "http://192.168.1.50", "apiKey": "k\u00e9y", "username": "",
      "token": "t", "development": false, "dataDir": "/tmp/d", "extra": [1, {"b": 2, "a": 1}]})");
  }
  test::TempFolder temp{"vx-settings"};
  const fs::path root = temp.path();
};

TEST_F(SettingsStore, SavedRecordComesBackMemberForMemberInOrder) {
  fs::path dir = root / "a" / "b" / "Vorlantix Connector";
  save_config(record(), dir);
  auto loaded = load_config(dir);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(json_text(*loaded), json_text(record()));
#ifndef _WIN32
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "settings.dat"), 0600u);
#endif
}

#ifndef _WIN32
// A data file that holds no secret (the Kobra X upload record) is replaced
// just as durably, but keeps the modes new files get, in a folder left as
// it was made.
TEST_F(SettingsStore, ADataFileWithDefaultModesFollowsTheUmask) {
  const mode_t before = ::umask(022);
  fs::path dir = root / "kobra-uploads";
  replace_data_file(dir, "a.json", "a.json.tmp", "{\"n\": 1}", FileAccess::default_modes);
  replace_data_file(dir, "a.json", "a.json.tmp", "{\"n\": 2}", FileAccess::default_modes);
  ::umask(before);
  EXPECT_EQ(bytes_of(dir / "a.json"), "{\"n\": 2}");
  EXPECT_FALSE(fs::exists(dir / "a.json.tmp"));
  EXPECT_EQ(mode(dir), 0755u);
  EXPECT_EQ(mode(dir / "a.json"), 0644u);
}
#endif

// Folder names in many scripts, also outside the Windows ANSI code page.
TEST_F(SettingsStore, FoldersWithNonAsciiNamesHoldSettings) {
  const char8_t* names[] = {u8"Donn\u00e9es", u8"\u8a2d\u5b9a", u8"Zo\u00eb \u0416 \U0001F5A8"};
  for (const char8_t* name : names) {
    fs::path dir = root / fs::path(name) / "Vorlantix Connector";
    SCOPED_TRACE(reinterpret_cast<const char*>(dir.u8string().c_str()));
    save_config(record(), dir);
    save_config(record(), dir);  // replaces the file it wrote
    auto loaded = load_config(dir);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(json_text(*loaded), json_text(record()));
    EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
  }
}

TEST_F(SettingsStore, SecondSaveReplacesTheFirstAndLeavesNoTemporaryFile) {
  save_config(Json{{"n", 1}}, root);
  save_config(Json{{"n", 2}}, root);
  EXPECT_EQ((*load_config(root))["n"], 2);
  EXPECT_FALSE(fs::exists(root / "settings.tmp"));
}

TEST_F(SettingsStore, MissingFileIsAbsentAndCreatesNothing) {
  fs::path dir = root / "never";
  EXPECT_FALSE(load_config(dir).has_value());
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SettingsStore, FileIsSealedNotPlainText) {
  save_config(record(), root);
  std::string bytes = bytes_of(root / "settings.dat");
  EXPECT_EQ(bytes.find("vorlantix"), std::string::npos);
  EXPECT_EQ(bytes.find("apiKey"), std::string::npos);
  EXPECT_EQ(unprotect(protect("abc")), "abc");
}

#ifndef _WIN32
// The user key of another account is stood in for by another XDG_CONFIG_HOME;
// on Windows data protection binds the file to the account itself.
TEST_F(SettingsStore, FileSealedForAnotherUserDoesNotOpen) {
  save_config(record(), root);
  use_user("bob");  // no key yet
  EXPECT_THROW(load_config(root), StorageError);
  save_config(Json{{"bob", true}}, root / "bob");  // bob now has a key of his own
  EXPECT_THROW(load_config(root), StorageError);
  use_user("alice");
  EXPECT_TRUE(load_config(root).has_value());
}
#endif

TEST_F(SettingsStore, DamagedFileAndSealedNonJson) {
  save_config(record(), root);
  std::fstream f(root / "settings.dat", std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(20);
  f.put('\x55');
  f.close();
  EXPECT_THROW(load_config(root), StorageError);

  std::ofstream(root / "settings.dat", std::ios::binary | std::ios::trunc) << protect("not json");
  EXPECT_THROW(load_config(root), MalformedJsonError);
}

TEST_F(SettingsStore, FailedSaveLeavesThePreviousFileUntouched) {
  save_config(Json{{"n", 1}}, root);
  fs::create_directory(root / "settings.tmp");  // the temporary file cannot be written
  EXPECT_THROW(save_config(Json{{"n", 2}}, root), StorageError);
  EXPECT_EQ((*load_config(root))["n"], 1);

  // A value that cannot be written as JSON text writes nothing at all.
  fs::path fresh = root / "fresh";
  EXPECT_THROW(save_config(Json{{"bad", std::string("\xff")}}, fresh), ConnectorError);
  EXPECT_FALSE(fs::exists(fresh));
}

#ifndef _WIN32
TEST_F(SettingsStore, KeyLivesOutsideTheDataFolderPrivately) {
  save_config(record(), root / "data");
  fs::path key_dir = root / "config-alice" / "vorlantix-connector";
  EXPECT_EQ(mode(key_dir), 0700u);
  EXPECT_EQ(mode(key_dir / "seal.key"), 0600u);
  EXPECT_EQ(fs::file_size(key_dir / "seal.key"), 32u);
}

// Without a usable HOME (a service started without one, a relative one)
// the data folder still comes from the account, never from the folder the
// program happened to start in.
TEST(DataFolder, WithoutAUsableHomeTheBaseIsTheAccountsOwn) {
  const char* saved_home = std::getenv("HOME");
  const std::string home = saved_home != nullptr ? saved_home : "";
  const char* saved_local = std::getenv("LOCALAPPDATA");
  const std::string local = saved_local != nullptr ? saved_local : "";
  test::clear_environment("LOCALAPPDATA");
  for (const char* value : {"", "relative/home"}) {
    SCOPED_TRACE(value);
    if (*value == '\0') {
      test::clear_environment("HOME");
    } else {
      test::set_environment("HOME", value);
    }
    const fs::path base = platform::app_data_base();
    EXPECT_TRUE(base.is_absolute()) << base;
    EXPECT_EQ(base.string().find("relative"), std::string::npos) << base;
  }
  test::set_environment("LOCALAPPDATA", "relative/local");
  EXPECT_TRUE(platform::app_data_base().is_absolute());
  if (saved_home != nullptr) test::set_environment("HOME", home);
  if (saved_local != nullptr) {
    test::set_environment("LOCALAPPDATA", local);
  } else {
    test::clear_environment("LOCALAPPDATA");
  }
}
#else
// The file is a data protection blob of the current user: Windows itself
// opens it, and it holds exactly the record's JSON text.
TEST_F(SettingsStore, OnWindowsTheFileIsADataProtectionBlob) {
  save_config(record(), root);
  std::string bytes = bytes_of(root / "settings.dat");
  DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
  DATA_BLOB out{0, nullptr};
  ASSERT_TRUE(
      CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  std::string text(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  EXPECT_EQ(text, json_text(record()));
}

// LOCALAPPDATA is the base of the data folder, read as wide characters so
// that a user name outside the ANSI code page survives; without it the
// known folder of local application data serves.
TEST(DataFolder, OnWindowsLocalAppDataIsTheBase) {
  const wchar_t* saved = _wgetenv(L"LOCALAPPDATA");
  const std::wstring original = saved != nullptr ? saved : L"";
  const wchar_t* values[] = {L"C:\\Users\\Zo\u00eb\\AppData\\Local",
                             L"C:\\Users\\\u5f20\u4f1f\\AppData\\Local"};
  for (const wchar_t* value : values) {
    _wputenv_s(L"LOCALAPPDATA", value);
    EXPECT_EQ(platform::app_data_base().wstring(), std::wstring(value));
  }
  _wputenv_s(L"LOCALAPPDATA", L"");
  fs::path known = platform::app_data_base();
  EXPECT_TRUE(known.is_absolute()) << known.string();
  _wputenv_s(L"LOCALAPPDATA", original.c_str());
}
#endif

}  // namespace
}  // namespace vx
