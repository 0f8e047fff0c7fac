// Shared pieces of the agent tests: records, jobs, a scripted gateway, a
// recording log sink and a temporary folder.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "support/temp_folder.h"

#include "agent/agent.h"

#include "core/errors.h"
#include "core/handles.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::test {

inline const std::string TOKEN(64, 'a');
inline const std::string CONNECTION = "c0ffee00-0000-4000-8000-000000000001";
inline const std::string FUTURE = "2999-01-01T00:00:00Z";
inline const std::string PAST = "2000-01-01T00:00:00Z";
// The development service's local file address, without its query.
inline const std::string LOCAL = "/api/printer-connections/local-file";

// Job ids double as printer file names: 36 characters of 0-9, a-f and "-".
inline std::string job_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

using TempDir = test::TempFolder;

// The whole content of a file; empty when it cannot be read.
inline std::string file_bytes(const std::filesystem::path& file) {
  std::string bytes;
  if (File in = open_file(file, "rb")) {
    char piece[4096];
    for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, in.get())) > 0;)
      bytes.append(piece, n);
  }
  return bytes;
}

// A connection record as a pairing stores it.
inline Json stored_record(const std::string& kind, const std::string& origin,
                          const std::string& url, const std::filesystem::path& dir,
                          bool development = true) {
  Json r = Json::object();
  r["origin"] = origin;
  r["version"] = 1;
  r["kind"] = kind;
  r["id"] = CONNECTION;
  r["url"] = url;
  r["apiKey"] = "";
  r["username"] = "";
  r["token"] = TOKEN;
  r["development"] = development;
  r["dataDir"] = dir.string();
  return r;
}

// The same record as the agent runs from.
inline ConnectionRecord record(const std::string& kind, const std::string& origin,
                               const std::string& url, const std::filesystem::path& dir,
                               bool development = true) {
  return connection_record(stored_record(kind, origin, url, dir, development));
}

inline Json upload_job(const std::string& id, const std::string& url, const Json& bytes,
                       const std::string& sha256, const std::string& expires = FUTURE) {
  Json j = Json::object();
  j["id"] = id;
  j["kind"] = "upload";
  j["sha256"] = sha256;
  j["expires"] = expires;
  j["downloadUrl"] = url;
  j["bytes"] = bytes;
  return j;
}

inline Json start_job(const std::string& id, const std::string& parent, const std::string& path,
                      const std::string& sha256, const std::string& expires = FUTURE) {
  Json j = Json::object();
  j["id"] = id;
  j["kind"] = "start";
  j["sha256"] = sha256;
  j["expires"] = expires;
  j["parentId"] = parent;
  j["path"] = path;
  return j;
}

// An agent with a stop flag of its own beside it, as the window and the
// headless program keep one for theirs.
class TestAgent : public Agent {
 public:
  using Agent::Agent;
  void run() { Agent::run(stop); }
  Outcome execute(const Json& job) { return Agent::execute(job, stop); }
  StopFlag stop;
};

// Thread-safe recording log sink.
class Lines {
 public:
  LogSink sink() {
    return [this](const StatusLine& line) {
      std::function<void()> after;
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line.text);
        classes_.push_back(line.line_class);
        after = after_;
      }
      if (after) after();
    };
  }
  // Runs after each line is recorded, on the logging thread.
  void after_each(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    after_ = std::move(hook);
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string last() const {
    std::lock_guard lock(mutex_);
    return lines_.empty() ? std::string() : lines_.back();
  }
  // The class each line came with, in the same order.
  std::vector<LineClass> classes() const {
    std::lock_guard lock(mutex_);
    return classes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<LineClass> classes_;
  std::function<void()> after_;
};

// A gateway whose answers the test scripts; it records what reached it.
struct ScriptedGateway : Gateway {
  struct Shared {
    std::mutex mutex;
    std::vector<PrinterState> states{PrinterState::ready};  // one per status call; the last repeats
    std::size_t status_calls = 0;
    bool status_fails = false;
    bool upload_fails = false;
    bool start_fails = false;    // after the start request went out
    bool start_refused = false;  // by a read-only check, before anything is sent
    // Runs as the gateway's own read-only checks of an upload or a start,
    // right before its mark.
    std::function<void()> checking;
    std::optional<Json> reading;
    std::vector<std::pair<std::string, std::string>> uploads;  // name, bytes
    std::filesystem::path last_file;
    std::vector<std::pair<std::string, StartOptions>> starts;
  };
  explicit ScriptedGateway(std::shared_ptr<Shared> shared)
      : s(std::move(shared)), telemetry_(s->reading) {}

  StatusPair status() override {
    std::lock_guard lock(s->mutex);
    if (s->status_fails) throw NetworkError("refused");
    std::size_t i = std::min(s->status_calls++, s->states.size() - 1);
    telemetry_ = s->reading;
    return {s->states[i], "OctoPrint"};
  }
  UploadReceipt do_upload(const std::filesystem::path& file, const std::string& name,
                          const SendingMark& sending) override {
    check();
    if (sending) sending();
    std::lock_guard lock(s->mutex);
    std::string bytes;
    {
      std::FILE* f = open_file(file, "rb").release();
      char buffer[65536];
      std::size_t n;
      while (f && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
      if (f) std::fclose(f);
    }
    sending.sent(static_cast<std::int64_t>(bytes.size()));
    s->uploads.emplace_back(name, bytes);
    s->last_file = file;
    if (s->upload_fails) throw ConnectorError("Printer did not confirm the upload.");
    return {"local/" + name, std::nullopt};
  }
  std::optional<std::string> do_start(const std::string& path, const StartOptions& options,
                                      const SendingMark& sending) override {
    {
      std::lock_guard lock(s->mutex);
      if (s->start_refused) throw ConnectorError("Printer is not idle and ready.");
    }
    check();
    if (sending) sending();
    std::lock_guard lock(s->mutex);
    s->starts.emplace_back(path, options);
    if (s->start_fails) throw ConnectorError("refused");
    return std::nullopt;
  }
  std::optional<Json> telemetry() const override { return telemetry_; }

  void check() {
    std::function<void()> checking;
    {
      std::lock_guard lock(s->mutex);
      checking = s->checking;
    }
    if (checking) checking();
  }

  std::shared_ptr<Shared> s;
  std::optional<Json> telemetry_;
};

inline GatewayFactory scripted(std::shared_ptr<ScriptedGateway::Shared> shared) {
  return [shared](const ConnectionRecord&) { return std::make_unique<ScriptedGateway>(shared); };
}

// Runs the loop on its own thread. Returns true when `run` returned within
// `limit`; otherwise sets the stop flag, waits for the loop and returns false.
inline bool run_to_end(TestAgent& agent,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    agent.run();
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  bool ended;
  {
    std::unique_lock lock(m);
    ended = cv.wait_for(lock, limit, [&] { return done; });
  }
  if (!ended) agent.stop.set();
  t.join();
  return ended;
}

#ifndef _WIN32
// Runs the agent driver on `folder`; its output goes nowhere.
inline pid_t spawn_driver(const std::filesystem::path& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!std::getenv("VX_DRIVER_OUTPUT"))
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string program = VX_AGENT_DRIVER, data = folder.string(), wait = "5";
  char* argv[] = {program.data(), data.data(), wait.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}
#endif

}  // namespace vx::test
