#include "core/settings.h"
#include "core/errors.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace vx {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder and its own user key (XDG_CONFIG_HOME).
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override { use_user("alice"); }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  void use_user(const std::string& name) { temp.use_own_user_key("-" + name); }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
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
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "settings.dat"), 0600u);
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
  std::ifstream in(root / "settings.dat", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("vorlantix"), std::string::npos);
  EXPECT_EQ(bytes.find("apiKey"), std::string::npos);
  EXPECT_EQ(protect(protect("abc"), true), "abc");
}

TEST_F(SettingsStore, FileSealedForAnotherUserDoesNotOpen) {
  save_config(record(), root);
  use_user("bob");  // no key yet
  EXPECT_THROW(load_config(root), StorageError);
  save_config(Json{{"bob", true}}, root / "bob");  // bob now has a key of his own
  EXPECT_THROW(load_config(root), StorageError);
  use_user("alice");
  EXPECT_TRUE(load_config(root).has_value());
}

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

TEST_F(SettingsStore, KeyLivesOutsideTheDataFolderPrivately) {
  save_config(record(), root / "data");
  fs::path key_dir = root / "config-alice" / "vorlantix-connector";
  EXPECT_EQ(mode(key_dir), 0700u);
  EXPECT_EQ(mode(key_dir / "seal.key"), 0600u);
  EXPECT_EQ(fs::file_size(key_dir / "seal.key"), 32u);
}

}  // namespace
}  // namespace vx
