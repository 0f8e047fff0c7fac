// Runs the program as its own process in a home of its own (data folder
// and sealing key), with its standard streams in files.
#pragma once

#include "core/json.h"
#include "core/settings.h"
#include "support/temp_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vx::test {

namespace fs = std::filesystem;

// The saved record of a confirmed OctoPrint pairing with a fake service and
// printer (the printer's key is "k").
inline Json saved_record(const std::string& service, const std::string& printer,
                         const std::string& token) {
  return {{"origin", service},   {"version", 1},
          {"kind", "octoprint"}, {"id", "0123abcd-4567-89ef-0123-456789abcdef"},
          {"token", token},      {"url", printer},
          {"apiKey", "k"}};
}

// A home of its own for one run: the data folder and the sealing key.
struct Home {
  Home() : folder("vx-headless") {}
  fs::path data() const { return folder.path() / "data" / "Vorlantix Connector" / "local-testing"; }
  fs::path config() const { return folder.path() / "config"; }
  // Saves `record` in `folder` (default: the development data folder),
  // sealed with the home's key.
  void save(const Json& record) { save(record, data()); }
  void save(const Json& record, const fs::path& folder) {
    ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
    save_config(record, folder);
  }
  TempFolder folder;
};

// How a program is started beyond its arguments.
struct Launch {
  // Names its stream files, so that two programs of one home keep theirs.
  std::string tag;
  // A command the program runs under (e.g. {"prlimit", "--fsize=65536"}).
  std::vector<std::string> wrapper;
  // Standard output is a pipe whose reading end is already closed.
  bool closed_output = false;
  // Set in its environment beside the home's ("NAME=value").
  std::vector<std::string> env;
  // Its working directory, when not the test's own.
  std::optional<fs::path> directory;
  // A terminal (the program's end of a pseudo-terminal) for its standard
  // input, output and error, in place of the files.
  int terminal = -1;
};

// The program, started with `arguments` and the home's environment; its
// standard output and error go to files of the home.
struct Program {
  // `input`: the text standard input reads, else nothing.
  Program(const Home& home, std::vector<std::string> arguments,
          std::optional<std::string> input = std::nullopt, Launch launch = {})
      : home(home), tag(launch.tag) {
    std::ofstream(in_file()) << input.value_or("");
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      if (v.rfind("LOCALAPPDATA=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0) continue;
      env_text.push_back(v);
    }
    env_text.push_back("LOCALAPPDATA=" + (home.folder.path() / "data").string());
    env_text.push_back("XDG_CONFIG_HOME=" + home.config().string());
    for (const auto& v : launch.env) env_text.push_back(v);
    std::vector<char*> env;
    for (auto& v : env_text) env.push_back(v.data());
    env.push_back(nullptr);
    arguments.insert(arguments.begin(), VX_PROGRAM);
    arguments.insert(arguments.begin(), launch.wrapper.begin(), launch.wrapper.end());
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    int pipe_ends[2] = {-1, -1};
    if (launch.terminal >= 0) {
      for (int stream : {0, 1, 2})
        posix_spawn_file_actions_adddup2(&files, launch.terminal, stream);
    } else {
      posix_spawn_file_actions_addopen(&files, 0, in_file().c_str(), O_RDONLY, 0);
      if (launch.closed_output && ::pipe(pipe_ends) == 0) {
        posix_spawn_file_actions_adddup2(&files, pipe_ends[1], 1);
        ::close(pipe_ends[0]);  // nobody will ever read what it writes
      } else {
        posix_spawn_file_actions_addopen(&files, 1, out_file().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
      }
      posix_spawn_file_actions_addopen(&files, 2, err_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    if (launch.directory) posix_spawn_file_actions_addchdir_np(&files, launch.directory->c_str());
    if (posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
  }
  ~Program() {
    if (pid > 0 && !ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  fs::path in_file() const { return home.folder.path() / ("in" + tag + ".txt"); }
  fs::path out_file() const { return home.folder.path() / ("out" + tag + ".txt"); }
  fs::path err_file() const { return home.folder.path() / ("err" + tag + ".txt"); }
  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string out() const { return read(out_file()); }
  std::string err() const { return read(err_file()); }

  // The exit status once the program ended within `limit`, else -1 (also
  // when a signal ended it).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    int status = wait_status(limit);
    return status >= 128 ? -1 : status;
  }

  // The exit status, or the signal that ended it as 128 + its number (as a
  // shell says it), once it ended within `limit`; -1 otherwise.
  int wait_status(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  const Home& home;
  std::string tag;
  pid_t pid = -1;
  bool ended = false;
};

}  // namespace vx::test
