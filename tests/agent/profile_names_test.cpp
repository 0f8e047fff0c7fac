// A Windows profile named in any script: whatever the connector keeps in the
// data folder under it (the sealed connection, the journal, a Bambu Connect
// hand-off, a Kobra X pairing store) lands in that folder and is found there
// again through the folder's name as the connection record keeps it (UTF-8
// text), never in a second tree spelled through the ANSI code page.
#include "agent/journal.h"
#include "agent/pairing_procedure.h"
#include "agent/saved_connection.h"
#include "core/pairing.h"
#include "core/platform.h"
#include "core/printer_kinds.h"
#include "core/settings.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "gateways/bambu.h"
#include "gateways/gateway.h"
#include "kobra/kobra_pairing.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <zip.h>

#include <algorithm>
#include <fstream>

namespace vx {
namespace {

namespace fs = std::filesystem;

struct Profile {
  const char* language;
  const char* user;
};

void PrintTo(const Profile& profile, std::ostream* out) {
  *out << profile.language;
}

const Profile PROFILES[] = {
    {"German", "Jürgen"},
    {"Russian", "Юрий"},
    {"Chinese", "张伟"},
};

constexpr const char* PACKAGE_NAME = "0f8fad5b-d9cb-469f-a165-70867728950e.gcode.3mf";

void write_package(const fs::path& file) {
  const std::pair<const char*, std::string> entries[] = {
      {"[Content_Types].xml", "<Types/>"},
      {"3D/3dmodel.model", "<model/>"},
      {"Metadata/plate_1.gcode", "; HEADER_BLOCK_START\nG28\n; EXECUTABLE_BLOCK_END\n"},
      {"Metadata/project_settings.config", R"({"printer_model": "Bambu Lab X1 Carbon"})"},
      {"Metadata/slice_info.config", "<config><plate/></config>"},
  };
  int error = 0;
  zip_t* archive = zip_open(platform::path_text(file).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  ASSERT_EQ(zip_close(archive), 0);
}

// The hand-off URI's path value, its "%XX" escapes back to bytes.
std::string handoff_path(const std::string& uri) {
  const std::size_t start = uri.find("path=") + 5;
  const std::string text = uri.substr(start, uri.find("&name=") - start);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class AnyProfileName : public testing::TestWithParam<Profile> {
 protected:
  AnyProfileName()
      : cloud(""),
        // Where the connector's own data folder lies for this user.
        data(temp.path() / "users" / platform::path_from_text(GetParam().user) / "AppData" /
             "Local" / "Vorlantix Connector") {
    cloud.start();
    printer.set_key("printer-key");
    temp.use_own_user_key();
  }

  std::string code() const {
    Json r = {{"origin", cloud.origin()},
              {"version", 1},
              {"kind", "octoprint"},
              {"secret", std::string(64, 'e')},
              {"id", "0123abcd-4567-89ef-0123-456789abcdef"}};
    return "VX1." + base64url_encode(json_text(r));
  }

  // Every file under the temporary folder, by its UTF-8 path below it.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
      const std::u8string below = entry.path().lexically_relative(temp.path()).generic_u8string();
      // (The sealing key of the test's own user is not the connector's.)
      if (entry.is_regular_file() && !below.starts_with(u8"config")) {
        out.emplace_back(below.begin(), below.end());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempFolder temp{"vx-profile"};
  fakes::FakeCloud cloud;
  fakes::FakeOctoPrint printer;
  fs::path data;
};

TEST_P(AnyProfileName, KeepsEveryFileInTheProfilesOwnDataFolder) {
  const std::string folder =
      "users/" + std::string(GetParam().user) + "/AppData/Local/Vorlantix Connector/";
  // Pairing seals the connection in the profile's folder.
  pair_connector({.code = code(),
                  .address = printer.origin(),
                  .key = "printer-key",
                  .username = "",
                  .local_name = ""},
                 true, data, [](const StatusLine&) {});
  std::optional<ConnectionRecord> saved = load_saved_connection(data, true);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->data_dir);
  EXPECT_EQ(*saved->data_dir, platform::path_text(data));

  // The gateway finds the folder again from the record's text.
  const fs::path served = gateway_record(*saved).directory;
  EXPECT_EQ(served, data);

  // The journal.
  {
    Journal journal(served / JOURNAL_FILE);
    journal.record({.id = "6f1c2c4e-8d3a-4f5b-9c1d-2e3f4a5b6c7d",
                    .connection = "c",
                    .kind = "upload",
                    .hash = "h",
                    .recorded_ms = 1700000000000,
                    .bytes = 10});
  }
  EXPECT_EQ(read_recent_jobs(data).size(), 1u);

  // A Bambu Connect hand-off: the copy, and the URI naming it.
  const fs::path package = temp.path() / "package.3mf";
  write_package(package);
  std::string uri;
  BambuShell shell{.installed = [] { return true; },
                   .open = [&uri](const std::string& opened) { uri = opened; }};
  bambu_handoff(served, package, PACKAGE_NAME, shell);
  EXPECT_EQ(platform::path_from_text(handoff_path(uri)),
            fs::canonical(data / BAMBU_IMPORTS / PACKAGE_NAME));

  // A Kobra X pairing store made by the pairing (which has the folder as a
  // path) is found by the gateway (which has the record's text).
  ConnectionRecord kobra = *saved;
  kobra.kind = &printer_kind("anycubic-lan");
  kobra.url = "http://192.168.1.50:18910";
  kobra::Credentials credentials;
  credentials.device_id = "d";
  save_config(kobra::pairing_json({.url = *kobra.url, .credentials = credentials}),
              data / kobra::PAIRING_STORE_FOLDER);
  std::optional<kobra::PairingRecord> found =
      kobra::stored_pairing(gateway_record(kobra).directory, *kobra.url);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->credentials.device_id, "d");

  // Nothing went anywhere else.
  const std::vector<std::string> expected = {
      folder + "Bambu imports/" + PACKAGE_NAME, folder + JOURNAL_FILE,
      folder + kobra::PAIRING_STORE_FOLDER + "/" + SETTINGS_FILE, folder + SETTINGS_FILE,
      "package.3mf"};
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(files(), sorted);
}

INSTANTIATE_TEST_SUITE_P(Profiles, AnyProfileName, testing::ValuesIn(PROFILES),
                         [](const testing::TestParamInfo<Profile>& info) {
                           return std::string(info.param.language);
                         });

}  // namespace
}  // namespace vx
