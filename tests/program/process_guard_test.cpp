// The program's first act (process_guard.h) against an OpenSSL
// configuration planted where the libraries look for one: a configuration
// that, once read, asks every new TLS context for TLS 1.3 (so a read shows)
// and makes OpenSSL load a module that leaves a mark (so a load shows), in
// each of the four ways a configuration can name code.
//
// On Windows the plants go where the libraries look by default, since the
// folders there are ones other accounts may create: the folders OpenSSL
// reports now, and those of the earlier build (its configuration, modules
// and engines folders under the build machine's library prefix). Windows
// reads a folder named without a drive from the root of the current drive
// (Wine opens a configuration so named from the Unix folder of that name,
// drive Z:, but loads a module from the current drive), so those go to
// drive C: and to the build's own drive, with the program started from
// each. On Linux the default folders belong to root, so the plants go to a
// folder of the test's own named by OpenSSL's environment variables.
#include "core/json.h"
#include "core/pairing.h"
#include "support/environment.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;
#endif

namespace vx {
namespace {

namespace fs = std::filesystem;

// With their drive: the runs start in folders on other drives.
const fs::path PROBE = fs::absolute(VX_GUARD_PROBE);
const fs::path MARKER = fs::absolute(VX_GUARD_MARKER);
const fs::path PROGRAM = fs::absolute(VX_PROGRAM);

constexpr long TLS1_3 = 0x0304;

#ifdef _WIN32
const char* const MODULE_SUFFIX = ".dll";
#else
const char* const MODULE_SUFFIX = ".so";
#endif

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a run printed on standard output, and std::system's status of it.
struct Output {
  std::string text;
  int status = -1;

  // The value after "`key` " on its line, if the line is there.
  std::optional<std::string> value(const std::string& key) const {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    }
    return std::nullopt;
  }
};

// UTF-8 on Windows too: the command line goes to _wsystem as wide text, so a
// Temp folder named in any script stays intact.
std::string quoted(const fs::path& path) {
#ifdef _WIN32
  const std::u8string text = path.u8string();
  std::string out = "\"";
  out.append(text.begin(), text.end());
  return out + "\"";
#else
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
#endif
}

// Runs `program` with `arguments` (already quoted where needed) in the folder
// `cwd`, standard input empty, and returns what it printed.
Output run(const fs::path& program, const std::string& arguments, const fs::path& cwd,
           const fs::path& scratch) {
  const fs::path out = scratch / "out.txt";
  const fs::path err = scratch / "err.txt";
  std::string line = quoted(program) + " " + arguments + " >" + quoted(out) + " 2>" + quoted(err);
#ifdef _WIN32
  // The working folder is inherited; cmd takes the outer quotes off.
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  const std::string whole = "\"" + line + " <NUL\"";
  const std::u8string whole_u8(whole.begin(), whole.end());
  int status = _wsystem(fs::path(whole_u8).wstring().c_str());
  fs::current_path(before);
#else
  int status = std::system(("cd " + quoted(cwd) + " && " + line + " </dev/null").c_str());
#endif
  return Output{read_file(out), status};
}

// The folders OpenSSL of this build reads by default: configuration,
// modules, engines.
struct Folders {
  std::vector<fs::path> config;
  std::vector<fs::path> modules;
  std::vector<fs::path> engines;
};

// One way a configuration names code to load: the line of the init section
// that names the code's section, and that section given the path of a module
// planted at an absolute place.
struct Vector {
  const char* name;
  const char* init_line;
  std::string (*sections)(const std::string& module);
};

const Vector VECTORS[] = {
    {"ProviderByPath", "providers = vx_providers",
     [](const std::string& module) {
       return "[vx_providers]\ndefault = vx_default\nvxpath = vx_provider\n[vx_default]\n"
              "activate = 1\n[vx_provider]\nmodule = " +
              module + "\nactivate = 1\n";
     }},
    {"ProviderFromTheModulesFolder", "providers = vx_providers",
     [](const std::string&) {
       return std::string(
           "[vx_providers]\ndefault = vx_default\nvxmark = vx_provider\n[vx_default]\n"
           "activate = 1\n[vx_provider]\nactivate = 1\n");
     }},
    {"EngineByPath", "engines = vx_engines",
     [](const std::string& module) {
       return "[vx_engines]\nvxpath = vx_engine\n[vx_engine]\ndynamic_path = " + module +
              "\ninit = 1\n";
     }},
    {"EngineFromTheEnginesFolder", "engines = vx_engines",
     [](const std::string&) {
       return std::string(
           "[vx_engines]\nvxmark = vx_engine\n[vx_engine]\nengine_id = vxmark\n"
           "init = 1\n");
     }},
};

// The configuration for `vector`: the TLS settings first (they take effect
// even when loading the code then fails), then the code. Forward slashes:
// a backslash escapes in a configuration.
std::string configuration(const Vector& vector, const fs::path& module) {
  return std::string("openssl_conf = vx_init\n[vx_init]\nssl_conf = vx_ssl\n") + vector.init_line +
         "\n[vx_ssl]\nsystem_default = vx_tls\n[vx_tls]\nMinProtocol = TLSv1.3\n" +
         vector.sections(module.generic_string());
}

// Files and folders planted for one test, removed when it ends; nothing
// that was there before is touched.
class Plants {
 public:
  Plants() = default;
  Plants(const Plants&) = delete;
  Plants& operator=(const Plants&) = delete;
  ~Plants() {
    std::error_code ignored;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) fs::remove(*it, ignored);
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) fs::remove_all(*it, ignored);
  }

  // Writes `bytes` to `path`, making its folders; false when something is
  // there already.
  bool write(const fs::path& path, const std::string& bytes) {
    if (fs::exists(path)) return false;
    make_folders(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    files_.push_back(path);
    return fs::exists(path);
  }

  // A copy of the marker module at `path`; its mark is `path` + ".loaded".
  bool marker(const fs::path& path) {
    if (!write(path, read_file(MARKER))) return false;
    marks_.push_back(fs::path(path.string() + ".loaded"));
    files_.push_back(marks_.back());
    return true;
  }

  // The marks that loaded modules left.
  std::vector<std::string> loaded() const {
    std::vector<std::string> found;
    for (const auto& mark : marks_) {
      if (fs::exists(mark)) found.push_back(mark.string());
    }
    return found;
  }

  void clear_marks() const {
    std::error_code ignored;
    for (const auto& mark : marks_) fs::remove(mark, ignored);
  }

 private:
  void make_folders(const fs::path& folder) {
    fs::path first = folder;
    while (!first.parent_path().empty() && first.parent_path() != first &&
           !fs::exists(first.parent_path())) {
      first = first.parent_path();
    }
    if (!fs::exists(folder)) {
      fs::create_directories(folder);
      folders_.push_back(first);
    }
  }

  std::vector<fs::path> files_;
  std::vector<fs::path> folders_;
  std::vector<fs::path> marks_;
};

void PrintTo(const Vector& vector, std::ostream* out) {
  *out << vector.name;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "\n  " + item;
  return out;
}

#ifdef _WIN32
// "C:" and the drive the build lives on: a folder named without a drive is
// read from the working folder's drive.
std::vector<std::string> drives() {
  std::vector<std::string> out = {"C:"};
  std::string own = PROBE.root_name().string();
  if (!own.empty() && own != "C:" && own != "c:") out.push_back(own);
  return out;
}

// `folder` on each drive it may be read from.
std::vector<fs::path> on_drives(const fs::path& folder) {
  if (folder.has_root_name()) return {folder};
  std::vector<fs::path> out;
  for (const auto& drive : drives()) out.emplace_back(drive).concat(folder.generic_string());
  return out;
}

void add(std::vector<fs::path>& to, const fs::path& folder) {
  for (const auto& path : on_drives(folder)) {
    bool known = false;
    for (const auto& have : to)
      known = known || fs::path(have).lexically_normal() == path.lexically_normal();
    if (!known) to.push_back(path);
  }
}
#endif

class PlantedConfiguration : public ::testing::TestWithParam<Vector> {
 protected:
  void SetUp() override {
    // A module named in a configuration by its full path.
    by_path_ = temp_.path() / (std::string("vxpath") + MODULE_SUFFIX);
    folders_ = plant_folders();
    const std::string text = configuration(GetParam(), by_path_);
    ASSERT_TRUE(plants_.marker(by_path_));
    for (const auto& folder : folders_.config) {
      ASSERT_TRUE(plants_.write(folder / "openssl.cnf", text))
          << (folder / "openssl.cnf").string() << " is there already; the test replaces nothing";
    }
    for (const auto& folder : folders_.modules) {
      ASSERT_TRUE(plants_.marker(folder / (std::string("vxmark") + MODULE_SUFFIX)));
    }
    for (const auto& folder : folders_.engines) {
      ASSERT_TRUE(plants_.marker(folder / (std::string("vxmark") + MODULE_SUFFIX)));
    }
  }

  void TearDown() override {
#ifndef _WIN32
    for (const char* name : {"OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES"}) {
      test::clear_environment(name);
    }
#endif
  }

  Folders plant_folders() {
    Folders folders;
#ifdef _WIN32
    // Defaults only: what the environment could name is the user's own.
    for (const char* name : {"OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES"}) {
      test::clear_environment(name);
    }
    const std::string prefix = VX_WINDOWS_PREFIX;
    if (!prefix.empty()) {
      add(folders.config, prefix + "/ssl");
      add(folders.modules, prefix + "/lib/ossl-modules");
      add(folders.engines, prefix + "/lib/engines-3");
    }
    std::istringstream reported(run(PROBE, "folders", temp_.path(), temp_.path()).text);
    std::string config, modules, engines;
    std::getline(reported, config);
    std::getline(reported, modules);
    std::getline(reported, engines);
    for (std::string* line : {&config, &modules, &engines}) {
      if (!line->empty() && line->back() == '\r') line->pop_back();
    }
    EXPECT_FALSE(config.empty()) << "the probe named no configuration folder";
    if (!config.empty()) add(folders.config, config);
    if (!modules.empty()) add(folders.modules, modules);
    if (!engines.empty()) add(folders.engines, engines);
#else
    const fs::path own = temp_.path() / "openssl";
    folders.config = {own / "ssl"};
    folders.modules = {own / "modules"};
    folders.engines = {own / "engines"};
    test::set_environment("OPENSSL_CONF", (own / "ssl" / "openssl.cnf").string());
    test::set_environment("OPENSSL_MODULES", folders.modules.front().string());
    test::set_environment("OPENSSL_ENGINES", folders.engines.front().string());
#endif
    return folders;
  }

  // The working folders the program is started from: one on each drive.
  std::vector<fs::path> working_folders() const {
#ifdef _WIN32
    std::vector<fs::path> out;
    for (const auto& drive : drives()) {
      out.push_back(drive == "C:" ? fs::path("C:\\") : PROBE.parent_path());
    }
    return out;
#else
    return {temp_.path()};
#endif
  }

  test::TempFolder temp_{"vx-guard"};
  test::TempFolder scratch_{"vx-guard-run"};
  Plants plants_;
  Folders folders_;
  fs::path by_path_;
};

TEST_P(PlantedConfiguration, TheGuardedProbeReadsItNotAndLoadsNothing) {
  for (const auto& cwd : working_folders()) {
    SCOPED_TRACE(cwd.string());
    Output out = run(PROBE, "guarded", cwd, scratch_.path());
    EXPECT_EQ(out.status, 0) << out.text;
    EXPECT_EQ(out.value("min-version"), "0") << out.text;
    EXPECT_TRUE(plants_.loaded().empty()) << "loaded:" << joined(plants_.loaded());
    plants_.clear_marks();
  }
}

TEST_P(PlantedConfiguration, TheProgramLoadsNothingWhilePairing) {
  // A pairing that gets as far as the network (the service and the printer
  // on a closed loopback port), so the HTTP and TLS libraries start.
  const fs::path folder = scratch_.path() / "data";
  const fs::path secret = scratch_.path() / "key.txt";
  std::ofstream(secret) << "k\n";
  const Json code = {{"origin", "http://127.0.0.1:1"},
                     {"version", 1},
                     {"kind", "octoprint"},
                     {"secret", std::string(64, 'a')},
                     {"id", "99999999-4567-89ef-0123-456789abcdef"}};
  std::string arguments = "--development --data-folder ";
  arguments += quoted(folder);
  arguments += " --pair VX1.";
  arguments += base64url_encode(json_text(code));
  arguments += " --address http://127.0.0.1:1 --secret-file ";
  arguments += quoted(secret);
  for (const auto& cwd : working_folders()) {
    SCOPED_TRACE(cwd.string());
    Output out = run(PROGRAM, arguments, cwd, scratch_.path());
    EXPECT_TRUE(plants_.loaded().empty()) << "loaded:" << joined(plants_.loaded());
    plants_.clear_marks();
  }
}

// Without the guard the plant is read, which shows it is where the libraries
// look. The Linux system's OpenSSL then loads the code as well; the Windows
// OpenSSL is built without loading modules or engines at all.
TEST_P(PlantedConfiguration, WithoutTheGuardItIsRead) {
  Output out = run(PROBE, "unguarded", working_folders().front(), scratch_.path());
  EXPECT_EQ(out.status, 0) << out.text;
  EXPECT_EQ(out.value("min-version"), std::to_string(TLS1_3)) << out.text;
#ifdef _WIN32
  EXPECT_TRUE(plants_.loaded().empty()) << "loaded:" << joined(plants_.loaded());
#else
  EXPECT_FALSE(plants_.loaded().empty()) << "the system's OpenSSL loaded no planted module";
#endif
}

INSTANTIATE_TEST_SUITE_P(Vectors, PlantedConfiguration, ::testing::ValuesIn(VECTORS),
                         [](const ::testing::TestParamInfo<Vector>& info) {
                           return std::string(info.param.name);
                         });

#ifdef _WIN32
// A DLL loaded by name is looked for in the program's folder and System32
// only, not in the working folder, where anyone who can write there could
// put one.
TEST(ProcessGuard, ADllInTheWorkingFolderIsNotLoadedByName) {
  test::TempFolder cwd("vx-guard-cwd");
  test::TempFolder scratch("vx-guard-run");
  Plants plants;
  ASSERT_TRUE(plants.marker(cwd.path() / "vxplant.dll"));
  Output unguarded = run(PROBE, "unguarded --load vxplant.dll", cwd.path(), scratch.path());
  EXPECT_EQ(unguarded.value("loaded-by-name"), "1")
      << "without the guard the working folder's DLL should load; " << unguarded.text;
  plants.clear_marks();
  Output guarded = run(PROBE, "guarded --load vxplant.dll", cwd.path(), scratch.path());
  EXPECT_EQ(guarded.value("loaded-by-name"), "0") << guarded.text;
  EXPECT_TRUE(plants.loaded().empty()) << "loaded:" << joined(plants.loaded());
}
#else
TEST(ProcessGuard, TheGuardedProcessCannotBeDumped) {
  test::TempFolder scratch("vx-guard-run");
  Output out = run(PROBE, "guarded", scratch.path(), scratch.path());
  EXPECT_EQ(out.value("dumpable"), "0") << out.text;
  EXPECT_EQ(out.value("core-limit"), "0 0") << out.text;
  Output unguarded = run(PROBE, "unguarded", scratch.path(), scratch.path());
  EXPECT_EQ(unguarded.value("dumpable"), "1") << unguarded.text;
}

// The real program, waiting for its pairing code, has no core file limit
// left, though it was started with one.
TEST(ProcessGuard, TheProgramRunsWithoutCoreDumps) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &own), 0);
  if (own.rlim_max == 0) GTEST_SKIP() << "core files are off for this test already";
  const rlimit before = own;
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &own), 0);

  test::TempFolder scratch("vx-guard-run");
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string program = PROGRAM.string();
  const std::string folder = (scratch.path() / "data").string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--pair"),
                             const_cast<char*>("--data-folder"), const_cast<char*>(folder.c_str()),
                             nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  setrlimit(RLIMIT_CORE, &before);
  close(input[0]);
  ASSERT_EQ(rc, 0);

  // The limits change once the program has started (a sanitizer build lowers
  // the soft one itself at once); it then waits for the code on its standard
  // input, which stays open until the limits are read.
  const std::string name = "Max core file size";
  std::string limit, soft, hard;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && !(soft == "0" && hard == "0")) {
    std::istringstream limits(read_file("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(limits, line)) {
      if (line.rfind(name, 0) == 0) limit = line;
    }
    std::istringstream fields(limit.substr(std::min(limit.size(), name.size())));
    soft.clear();
    hard.clear();
    fields >> soft >> hard;
    if (!(soft == "0" && hard == "0")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(input[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(soft, "0") << limit;
  EXPECT_EQ(hard, "0") << limit;
}
#endif

}  // namespace
}  // namespace vx
