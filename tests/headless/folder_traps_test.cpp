// A data folder that is not what it seems, met by the real program: links
// where the connector keeps its files, a folder another account owns or may
// change, a lock it cannot take, a sealing key others may read. Nothing a
// link leads to is touched, and each is named.
#include "agent/folder_claim.h"
#include "agent/transfer.h"
#include "core/errors.h"
#include "headless/headless.h"
#include "program_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

namespace vx {
namespace {

using test::Home;
using test::Program;
namespace fs = std::filesystem;

struct Trap {
  const char* name;
  // Sets the trap in `data` (the data folder), with `outside` a folder of
  // the test's own that links may lead to.
  std::function<void(Home& home, const fs::path& data, const fs::path& outside)> set;
  std::vector<std::string> arguments;
  int status;            // the program's exit status
  const char* sentence;  // on its error stream; nullptr: none asked for
  bool needs_root = false;
};

void PrintTo(const Trap& t, std::ostream* out) {
  *out << t.name;
}

const std::vector<std::string> HEADLESS = {"--headless", "--development"};

const Trap TRAPS[] = {
    {"linked_transfers",
     [](Home&, const fs::path& data, const fs::path& outside) {
       fs::create_directories(data);
       fs::create_symlink(outside, data / TRANSFERS_FOLDER);
     },
     HEADLESS, HEADLESS_NO_CONNECTION, NO_SAVED_CONNECTION},
    {"planted_probe",
     [](Home&, const fs::path& data, const fs::path& outside) {
       fs::create_directories(data);
       fs::create_symlink(outside / "keep.txt", data / "doctor.probe");
     },
     {"--doctor", "--development"},
     1,
     nullptr},
    {"foreign_owner",
     [](Home&, const fs::path& data, const fs::path&) {
       fs::create_directories(data);
       EXPECT_EQ(::chown(data.c_str(), 65534, 65534), 0);
     },
     HEADLESS, EXIT_FOLDER_REFUSED, FOLDER_FOREIGN, true},
    {"open_to_others",
     [](Home&, const fs::path& data, const fs::path&) {
       fs::create_directories(data);
       fs::permissions(data, fs::perms::all);
     },
     HEADLESS, EXIT_FOLDER_REFUSED, FOLDER_OPEN_TO_OTHERS},
    {"lock_is_a_folder",
     [](Home&, const fs::path& data, const fs::path&) {
       fs::create_directories(data / CONNECTOR_LOCK);
     },
     HEADLESS, EXIT_FOLDER_REFUSED, LOCK_NOT_TAKEN},
    {"lock_is_a_link",
     [](Home&, const fs::path& data, const fs::path& outside) {
       fs::create_directories(data);
       fs::create_symlink(outside / "keep.txt", data / CONNECTOR_LOCK);
     },
     HEADLESS, EXIT_FOLDER_REFUSED, LOCK_NOT_TAKEN},
    {"loose_key",
     [](Home& home, const fs::path&, const fs::path&) {
       home.save(
           test::saved_record("http://127.0.0.1:9", "http://127.0.0.1:9", std::string(64, 'a')));
       fs::permissions(home.config() / "vorlantix-connector" / "seal.key",
                       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
     },
     HEADLESS, HEADLESS_UNREADABLE, KEY_NOT_PRIVATE},
};

class FolderTraps : public ::testing::TestWithParam<Trap> {};

TEST_P(FolderTraps, NothingOutsideIsTouchedAndEachIsNamed) {
  const Trap& t = GetParam();
  if (t.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  Home home;
  const fs::path outside = home.folder.path() / "elsewhere";
  fs::create_directories(outside / "0123456789abcdef");
  std::ofstream(outside / "keep.txt") << "keep";
  std::ofstream(outside / "0123456789abcdef" / "job.gcode") << "G28";
  t.set(home, home.data(), outside);

  Program program(home, t.arguments);
  EXPECT_EQ(program.wait(std::chrono::seconds(30)), t.status) << program.err() << program.out();
  if (t.sentence) {
    EXPECT_EQ(program.err(), std::string(t.sentence) + "\n");
  }

  EXPECT_EQ(Program::read(outside / "keep.txt"), "keep");
  EXPECT_EQ(Program::read(outside / "0123456789abcdef" / "job.gcode"), "G28");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside)) ++entries;
  EXPECT_EQ(entries, 2u) << "nothing was added where a link leads";
}

INSTANTIATE_TEST_SUITE_P(Traps, FolderTraps, ::testing::ValuesIn(TRAPS),
                         [](const auto& info) { return std::string(info.param.name); });

// The self-check says the same as the program for a loose key and a folder
// open to others.
TEST(FolderTrapsDoctor, TheSelfCheckNamesALooseKeyAndAFolderOthersCanChange) {
  Home home;
  home.save(test::saved_record("http://127.0.0.1:9", "http://127.0.0.1:9", std::string(64, 'a')));
  fs::permissions(home.config() / "vorlantix-connector" / "seal.key", fs::perms::others_read,
                  fs::perm_options::add);
  {
    Program doctor(home, {"--doctor", "--development"});
    EXPECT_EQ(doctor.wait(std::chrono::seconds(30)), 1);
    EXPECT_NE(doctor.out().find(std::string("[failed]  Saved connection: ")), std::string::npos)
        << doctor.out();
    EXPECT_NE(doctor.out().find(KEY_NOT_PRIVATE.view()), std::string::npos) << doctor.out();
  }
  fs::permissions(home.data(), fs::perms::others_write, fs::perm_options::add);
  Program doctor(home, {"--doctor", "--development"}, std::nullopt, [] {
    test::Launch launch;
    launch.tag = "open";
    return launch;
  }());
  EXPECT_EQ(doctor.wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(doctor.out().find(FOLDER_OPEN_TO_OTHERS.view()), std::string::npos) << doctor.out();
}

}  // namespace
}  // namespace vx
