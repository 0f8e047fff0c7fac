// Soak of the agent loop: one real Agent (its run loop, its transfer journal
// in a temporary folder, the real HTTP client) polls the fake service every
// 10 ms for many cycles, against the fake storage and a fake OctoPrint on
// loopback. The service answers at random (seeded) with success, HTTP 500,
// HTTP 503, broken JSON, or a reply held past the client's time limit, and
// hands out upload jobs, start jobs for files uploaded before, and jobs it
// handed out already (before and after their result was accepted).
//
//   soak_bench [CYCLES [SEED]]   (default 10000 cycles and a random seed)
//
// A cycle is one poll the service received. At the end it prints the cycles,
// the time taken, the agent process's resident memory after the first 100
// cycles and at the end (malloc_trim(0) before each reading, so that memory
// freed into malloc's arenas does not count), the printer requests per job
// id and the job accounting. It exits non-zero when resident memory grew by
// more than 2 MiB, a job reached the printer twice, or a job handed out has
// no result the service accepted.
//
// The fakes run in a child process forked before any thread starts: they
// keep every request they receive, which would otherwise count as the
// agent's growth. After the last cycle the service stops faulting and
// handing out new jobs until every job has an accepted result (at most
// DRAIN_LIMIT more polls), then ends the loop with 401.
#include "agent/agent.h"
#include "agent/journal.h"
#include "agent/support.h"

#include "bench_support.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_storage.h"

#include <malloc.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using vx::Json;
using vx::bench::Clock;
using vx::bench::seconds_since;
using vx::fakes::FakeCloud;

constexpr std::chrono::milliseconds WAIT{10};
constexpr long MARK_CYCLES = 100;
constexpr long DRAIN_LIMIT = 200;
constexpr long RSS_LIMIT = 2 * 1048576;
constexpr std::size_t FILE_BYTES = 4096;

// Agent::cloud gives up after 15 s without data, checked about once a
// second; a reply held 18 s never arrives in time.
constexpr std::chrono::seconds HELD{18};

// Chances per call to the service (the rest are answered normally)...
constexpr double P_500 = 0.03;
constexpr double P_503 = 0.03;
constexpr double P_BROKEN = 0.03;
constexpr double P_HELD = 0.0007;
// ...per normally answered poll...
constexpr double P_JOB = 0.08;
constexpr double P_REDELIVER = 0.5;  // a job whose only hand-outs were lost
// ...per job handed out...
constexpr double P_AGAIN = 0.2;
constexpr double P_START = 0.3;
// ...per new upload, and per fault that can carry a job.
constexpr double P_BAD_DIGEST = 0.05;
constexpr double P_LOST_JOB = 0.4;

const std::string NO_JOB = R"({"job": null})";
const std::string OK = R"({"ok": true})";
const std::array<std::string, 3> BROKEN = {"<html><body>502 Bad Gateway</body></html>",
                                           R"({"job": nul)", R"({"ok": tru)"};

enum Fault { NONE, S500, S503, BROKEN_JSON, HELD_REPLY, FAULT_KINDS };
const std::array<const char*, FAULT_KINDS> FAULT_NAMES = {"none", "500", "503", "broken", "held"};

// ---- Between the two processes: lines over pipes. ----

void send_line(int fd, const std::string& line) {
  std::string text = line + "\n";
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, or nothing when none came within `limit_ms` (negative:
  // no limit) or the pipe was closed (closed() then says so).
  std::optional<std::string> next(int limit_ms) {
    for (;;) {
      auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (closed_) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, limit_ms);
      if (ready == 0) return std::nullopt;
      if (ready < 0 && errno == EINTR) continue;
      char chunk[65536];
      ssize_t n = ready < 0 ? -1 : ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  bool closed() const { return closed_ && buffer_.find('\n') == std::string::npos; }

 private:
  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

// ---- The service (child process). ----

struct JobState {
  Json job;
  bool bad_digest = false;
  int clean = 0;  // hand-outs in replies the agent could read
  int lost = 0;   // hand-outs in broken or held replies
  int results = 0;
  Json status;  // of the first accepted result
  Json path;
  bool conflict = false;
  std::string start_id;  // an upload's start job
};

class Service {
 public:
  Service(long cycles, std::uint64_t seed, std::string origin, std::string sha256, int events)
      : cycles_(cycles),
        random_(seed),
        origin_(std::move(origin)),
        sha256_(std::move(sha256)),
        events_(events) {}

  std::optional<FakeCloud::Reply> answer(const Json& call) {
    std::lock_guard lock(mutex_);
    std::string action = call.is_object() ? call.value("action", "") : "";
    if (action == "poll") return poll();
    if (action == "result") return result(call);
    ++other_calls_;
    return std::nullopt;
  }

  Json report(const vx::fakes::FakePrinter& printer, const vx::fakes::HttpServer& storage) {
    std::lock_guard lock(mutex_);
    std::map<std::string, int> sent;  // job id -> requests that reached the printer
    std::map<std::string, int> downloads;
    int unattributed = 0;
    auto job_of_file = [](const std::string& name) { return name.substr(0, name.find('.')); };
    std::size_t upload_posts = 0;
    for (const auto& request : printer.requests()) {
      if (request.method != "POST") continue;
      if (request.path == "/api/files/local") {
        ++upload_posts;
        continue;
      }
      // A start names the file of the upload it starts; each upload gets
      // at most one start job.
      const std::string prefix = "/api/files/local/";
      auto it = request.path.rfind(prefix, 0) == 0
                    ? jobs_.find(job_of_file(request.path.substr(prefix.size())))
                    : jobs_.end();
      if (it == jobs_.end() || it->second.start_id.empty()) {
        ++unattributed;
        continue;
      }
      ++sent[it->second.start_id];
    }
    auto files = printer.uploaded_files();
    for (const auto& file : files) {
      std::string id = job_of_file(file.name);
      if (jobs_.count(id)) {
        ++sent[id];
      } else {
        ++unattributed;
      }
    }
    unattributed += static_cast<int>(upload_posts - std::min(upload_posts, files.size()));
    for (const auto& request : storage.requests()) {
      auto at = request.target.find("?job=");
      if (request.method == "GET" && at != std::string::npos)
        ++downloads[request.target.substr(at + 5)];
    }

    Json jobs = Json::array();
    for (const auto& id : order_) {
      const JobState& s = jobs_.at(id);
      jobs.push_back({{"id", id},
                      {"kind", s.job["kind"]},
                      {"bad", s.bad_digest},
                      {"clean", s.clean},
                      {"lost", s.lost},
                      {"results", s.results},
                      {"status", s.status},
                      {"path", s.path},
                      {"conflict", s.conflict},
                      {"printer", sent[id]},
                      {"downloads", downloads[id]}});
    }
    Json faults = Json::object();
    for (const auto& [action, counts] : faults_) {
      for (int f = S500; f < FAULT_KINDS; ++f) faults[action][FAULT_NAMES[f]] = counts[f];
      faults[action]["calls"] =
          counts[NONE] + counts[S500] + counts[S503] + counts[BROKEN_JSON] + counts[HELD_REPLY];
    }
    return {{"cycles", polls_},
            {"chaos", std::min(polls_, cycles_)},
            {"ended", ended_},
            {"result_calls", result_calls_},
            {"other_calls", other_calls_},
            {"faults", faults},
            {"again_before", again_before_},
            {"again_after", again_after_},
            {"lost", lost_},
            {"duplicate_results", duplicate_results_},
            {"unknown_results", unknown_results_},
            {"unattributed", unattributed},
            {"jobs", jobs}};
  }

 private:
  std::optional<FakeCloud::Reply> poll() {
    if (polls_ >= cycles_ && (outstanding() == 0 || polls_ >= cycles_ + DRAIN_LIMIT)) {
      ended_ = true;
      return FakeCloud::Reply{401, R"({"error": "unauthorized"})"};
    }
    ++polls_;
    if (polls_ == MARK_CYCLES) send_line(events_, "mark");
    if (polls_ % 1000 == 0) send_line(events_, "progress " + std::to_string(polls_));

    if (polls_ > cycles_) {  // draining: no faults, only the lost jobs again
      for (const auto& id : order_) {
        const JobState& s = jobs_.at(id);
        if (s.results == 0 && s.clean == 0) return job_reply(hand_out(id, false));
      }
      return FakeCloud::Reply{200, NO_JOB};
    }

    Fault fault = draw_fault("poll");
    switch (fault) {
      case S500:
      case S503:
        return FakeCloud::Reply{fault == S500 ? 500 : 503, "{}"};
      case BROKEN_JSON:
        if (chance(P_LOST_JOB)) {
          std::string text = Json{{"job", hand_out(pick_job(), true)}}.dump();
          return FakeCloud::Reply{200, text.substr(0, text.size() / 2)};
        }
        return FakeCloud::Reply{200, BROKEN[random_() % 2]};
      case HELD_REPLY:
        if (chance(P_LOST_JOB)) {
          return FakeCloud::Reply{200, Json{{"job", hand_out(pick_job(), true)}}.dump(), HELD};
        }
        return FakeCloud::Reply{200, NO_JOB, HELD};
      default:
        break;
    }
    for (const auto& id : order_) {
      const JobState& s = jobs_.at(id);
      if (s.results == 0 && s.clean == 0 && chance(P_REDELIVER)) {
        return job_reply(hand_out(id, false));
      }
    }
    if (chance(P_JOB)) return job_reply(hand_out(pick_job(), false));
    return FakeCloud::Reply{200, NO_JOB};
  }

  // A broken or held reply to a result call still counts as accepted: the
  // service stored the result and only its answer was lost.
  std::optional<FakeCloud::Reply> result(const Json& call) {
    ++result_calls_;
    Fault fault = polls_ <= cycles_ ? draw_fault("result") : NONE;
    if (fault == S500 || fault == S503) return FakeCloud::Reply{fault == S500 ? 500 : 503, "{}"};
    accept(call);
    if (fault == BROKEN_JSON) return FakeCloud::Reply{200, BROKEN[random_() % BROKEN.size()]};
    if (fault == HELD_REPLY) return FakeCloud::Reply{200, OK, HELD};
    return FakeCloud::Reply{200, OK};
  }

  void accept(const Json& call) {
    auto it = jobs_.find(call.value("jobId", ""));
    if (it == jobs_.end()) {
      ++unknown_results_;
      return;
    }
    JobState& s = it->second;
    Json status = call.contains("status") ? call["status"] : Json(nullptr);
    Json path = call.contains("path") ? call["path"] : Json(nullptr);
    if (s.results++ > 0) {
      ++duplicate_results_;
      if (status != s.status || path != s.path) s.conflict = true;
      return;
    }
    s.status = status;
    s.path = path;
    if (s.job["kind"] == "upload" && status == "succeeded" && path.is_string()) {
      start_candidates_.push_back(it->first);
    }
  }

  Fault draw_fault(const std::string& action) {
    double u = uniform_(random_);
    Fault fault = u < P_500                               ? S500
                  : u < P_500 + P_503                     ? S503
                  : u < P_500 + P_503 + P_BROKEN          ? BROKEN_JSON
                  : u < P_500 + P_503 + P_BROKEN + P_HELD ? HELD_REPLY
                                                          : NONE;
    ++faults_[action][fault];
    return fault;
  }

  bool chance(double p) { return uniform_(random_) < p; }

  // A job handed out before (half the time one without an accepted result,
  // when there is one), a start of an upload the agent reported as
  // succeeded, or a new upload.
  std::string pick_job() {
    double u = uniform_(random_);
    if (u < P_AGAIN && !order_.empty()) {
      std::vector<std::string> open;
      for (const auto& id : order_) {
        if (jobs_.at(id).results == 0) open.push_back(id);
      }
      const auto& pool = !open.empty() && chance(0.5) ? open : order_;
      return pool[random_() % pool.size()];
    }
    if (u < P_AGAIN + P_START && !start_candidates_.empty()) {
      std::size_t at = random_() % start_candidates_.size();
      std::string parent = start_candidates_[at];
      start_candidates_.erase(start_candidates_.begin() + static_cast<std::ptrdiff_t>(at));
      JobState& upload = jobs_.at(parent);
      std::string id = vx::test::job_id(++made_);
      upload.start_id = id;
      add(id, vx::test::start_job(id, parent, upload.path.get<std::string>(),
                                  upload.job["sha256"].get<std::string>()));
      return id;
    }
    std::string id = vx::test::job_id(++made_);
    bool bad = chance(P_BAD_DIGEST);
    add(id, vx::test::upload_job(id, origin_ + vx::test::LOCAL + "?job=" + id,
                                 static_cast<std::int64_t>(FILE_BYTES),
                                 bad ? vx::fakes::sha256_hex("not the file") : sha256_));
    jobs_.at(id).bad_digest = bad;
    return id;
  }

  void add(const std::string& id, Json job) {
    order_.push_back(id);
    jobs_[id].job = std::move(job);
  }

  const Json& hand_out(const std::string& id, bool lost) {
    JobState& s = jobs_.at(id);
    if (s.clean + s.lost > 0) ++(s.results > 0 ? again_after_ : again_before_);
    ++(lost ? s.lost : s.clean);
    if (lost) ++lost_;
    return s.job;
  }

  static FakeCloud::Reply job_reply(const Json& job) {
    return FakeCloud::Reply{200, Json{{"job", job}}.dump()};
  }

  std::size_t outstanding() const {
    std::size_t n = 0;
    for (const auto& [id, s] : jobs_) n += s.results == 0;
    return n;
  }

  std::mutex mutex_;
  const long cycles_;
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  const std::string origin_;
  const std::string sha256_;
  const int events_;
  long polls_ = 0;
  bool ended_ = false;
  long result_calls_ = 0;
  long other_calls_ = 0;
  std::map<std::string, std::array<long, FAULT_KINDS>> faults_;
  std::map<std::string, JobState> jobs_;
  std::vector<std::string> order_;
  std::vector<std::string> start_candidates_;
  int made_ = 0;
  long again_before_ = 0;
  long again_after_ = 0;
  long lost_ = 0;
  long duplicate_results_ = 0;
  long unknown_results_ = 0;
};

// Runs the fakes until the agent's process says "finish", then sends the
// report.
int serve(long cycles, std::uint64_t seed, int up, int down) {
  FakeCloud cloud(vx::test::TOKEN);
  vx::fakes::FakeStorage storage(cloud.http(), vx::test::LOCAL);
  std::string bytes(FILE_BYTES, '\0');
  std::mt19937_64 gen(seed);
  for (auto& c : bytes) c = static_cast<char>(gen());
  storage.set_content(bytes);
  vx::fakes::FakeOctoPrint printer;
  cloud.start();
  Service service(cycles, seed, cloud.origin(), vx::fakes::sha256_hex(bytes), up);
  cloud.respond_with([&service](const Json& call) { return service.answer(call); });
  send_line(up, "origins " + cloud.origin() + " " + printer.origin());

  LineReader from_agent(down);
  while (auto line = from_agent.next(-1)) {
    if (*line == "finish") break;
  }
  send_line(up, "report " + service.report(printer, cloud.http()).dump());
  cloud.respond_with({});  // the service goes before the server
  return 0;
}

// ---- The agent's process. ----

// Resident memory from /proc/self/statm; with `trim`, after handing the
// memory that malloc's arenas keep free back to the system.
long resident_bytes(bool trim) {
  if (trim) malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

double mib(long bytes) {
  return static_cast<double>(bytes) / 1048576.0;
}

// Counts the agent's status lines (a fixed set of texts).
class LineCounts {
 public:
  vx::LogSink sink() {
    return [this](const vx::StatusLine& line) {
      std::lock_guard lock(mutex_);
      ++counts_[line.text];
    };
  }
  std::map<std::string, long> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, long> counts_;
};

}  // namespace

int main(int argc, char** argv) {
  const long cycles = argc > 1 ? std::stol(argv[1]) : 10000;
  const std::uint64_t seed = argc > 2 ? std::stoull(argv[2]) : std::random_device{}();
  if (cycles < 2 * MARK_CYCLES) {
    std::cerr << "usage: soak_bench [CYCLES [SEED]]  (CYCLES at least " << 2 * MARK_CYCLES << ")\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("Soak of the agent loop: %ld cycles, %lld ms poll wait, seed %llu\n", cycles,
              static_cast<long long>(WAIT.count()), static_cast<unsigned long long>(seed));
  std::fflush(stdout);

  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    ::_exit(serve(cycles, seed, up[1], down[0]));
  }
  ::close(up[1]);
  ::close(down[0]);
  LineReader from_service(up[0]);
  auto origins = from_service.next(30000);
  std::string cloud_origin, printer_origin;
  if (origins && origins->rfind("origins ", 0) == 0) {
    std::istringstream words(origins->substr(8));
    words >> cloud_origin >> printer_origin;
  }
  if (printer_origin.empty()) {
    std::cerr << "the fake service did not start\n";
    return 1;
  }

  vx::test::TempFolder work("vx-soak");
  const fs::path data = work.path() / "data";
  LineCounts lines;
  vx::Agent agent(vx::test::record("octoprint", cloud_origin, printer_origin, data), lines.sink(),
                  data, vx::AgentSeams{.wait = WAIT});
  vx::StopFlag stop;

  std::atomic<bool> finished = false;
  double elapsed = 0;
  const auto start = Clock::now();
  std::jthread loop([&] {
    agent.run(stop);
    elapsed = seconds_since(start);
    finished = true;
  });
  std::optional<long> rss_mark, untrimmed_mark;
  std::optional<std::string> report_line;
  auto handle = [&](const std::string& line) {
    if (line == "mark") {
      untrimmed_mark = resident_bytes(false);
      rss_mark = resident_bytes(true);
    } else if (line.rfind("progress ", 0) == 0) {
      std::fprintf(stderr, "  %s cycles, %.0f s\n", line.c_str() + 9, seconds_since(start));
    } else if (line.rfind("report ", 0) == 0) {
      report_line = line.substr(7);
    }
  };
  while (!finished) {
    if (auto line = from_service.next(200)) {
      handle(*line);
    } else if (from_service.closed()) {
      std::cerr << "the fake service ended early\n";
      stop.set();
      break;
    }
  }
  loop.join();
  const long untrimmed_end = resident_bytes(false);
  const long rss_end = resident_bytes(true);

  send_line(down[1], "finish");
  while (!report_line) {
    auto line = from_service.next(60000);
    if (!line) break;
    handle(*line);
  }
  int child_status = 0;
  ::waitpid(child, &child_status, 0);
  if (!report_line) {
    std::cerr << "no report from the fake service\n";
    return 1;
  }
  const Json report = Json::parse(*report_line);
  const Json& jobs = report["jobs"];

  // ---- Figures. ----
  const long polls = report["cycles"].get<long>();
  const long chaos = report["chaos"].get<long>();
  std::printf("Cycles: %ld (%ld with faults and jobs, %ld draining), ended by 401: %s\n", polls,
              chaos, polls - chaos, report["ended"].get<bool>() ? "yes" : "no");
  std::printf("Calls: %ld polls, %ld result calls, %ld other\n", polls,
              report["result_calls"].get<long>(), report["other_calls"].get<long>());
  std::printf("Elapsed: %.1f s (%.1f ms a cycle)\n", elapsed, 1000.0 * elapsed / polls);
  long growth = rss_mark ? rss_end - *rss_mark : 0;
  if (rss_mark) {
    std::printf(
        "Resident memory (malloc_trim(0) before each reading): after %ld cycles %.2f MiB, at the "
        "end %.2f MiB, difference %+.2f MiB (limit %.0f MiB); before trimming %.2f and %.2f "
        "MiB\n",
        MARK_CYCLES, mib(*rss_mark), mib(rss_end), mib(growth), mib(RSS_LIMIT),
        mib(*untrimmed_mark), mib(untrimmed_end));
  } else {
    std::printf("Resident memory: no reading after %ld cycles\n", MARK_CYCLES);
  }
  std::printf("Faults injected (held: answer after %lld s, past the client's 15 s limit):\n",
              static_cast<long long>(HELD.count()));
  std::printf("  %-8s %7s %6s %6s %7s %5s\n", "call", "calls", "500", "503", "broken", "held");
  for (const auto& [action, counts] : report["faults"].items()) {
    std::printf("  %-8s %7ld %6ld %6ld %7ld %5ld\n", action.c_str(), counts["calls"].get<long>(),
                counts["500"].get<long>(), counts["503"].get<long>(), counts["broken"].get<long>(),
                counts["held"].get<long>());
  }

  long uploads = 0, starts = 0, bad = 0, accepted = 0;
  std::map<long, long> by_requests, by_downloads;
  std::map<std::string, long> outcomes;
  std::vector<std::string> duplicates, mismatched, conflicts, unaccounted;
  std::optional<vx::Journal> journal;
  for (const auto& job : jobs) {
    const std::string id = job["id"].get<std::string>();
    const bool upload = job["kind"] == "upload";
    ++(upload ? uploads : starts);
    bad += job["bad"].get<bool>();
    const long sent = job["printer"].get<long>();
    ++by_requests[sent];
    if (upload) ++by_downloads[job["downloads"].get<long>()];
    if (sent > 1) duplicates.push_back(id + " (" + std::to_string(sent) + " requests)");
    if (job["conflict"].get<bool>()) conflicts.push_back(id);
    if (job["results"].get<long>() > 0) {
      ++accepted;
      const std::string status = job["status"].is_string() ? job["status"].get<std::string>() : "?";
      ++outcomes[status];
      // succeeded: sent once; failed: nothing sent; unknown: at most once.
      if ((status == "succeeded" && sent != 1) || (status == "failed" && sent != 0)) {
        mismatched.push_back(id + " (" + status + ", " + std::to_string(sent) + " requests)");
      }
      continue;
    }
    std::string state = "no row in the journal";
    try {
      if (!journal) {
        journal.emplace(agent.journal_file());
      }
      if (auto row = journal->find(id)) {
        state = "journal: " + std::string(wire_name(row->status)) + ", not reported";
      }
    } catch (const std::exception& e) {
      state = std::string("journal unreadable: ") + e.what();
    }
    unaccounted.push_back(id + " (handed out " + std::to_string(job["clean"].get<long>()) + "+" +
                          std::to_string(job["lost"].get<long>()) + " lost, " + state + ")");
  }
  auto list = [](const std::vector<std::string>& ids) {
    for (const auto& id : ids) std::printf("    %s\n", id.c_str());
  };
  std::printf(
      "Jobs handed out: %zu (%ld uploads, %ld of them with a wrong digest; %ld starts); handed "
      "out again: %ld after the result was accepted, %ld before; %ld hand-outs in replies the "
      "agent could not read\n",
      jobs.size(), uploads, bad, starts, report["again_after"].get<long>(),
      report["again_before"].get<long>(), report["lost"].get<long>());
  std::printf("Printer requests per job id (uploads and starts):");
  for (const auto& [n, count] : by_requests) std::printf("  %ld: %ld jobs", n, count);
  std::printf("\n  duplicates (more than one request for a job id): %zu\n", duplicates.size());
  list(duplicates);
  std::printf("  printer requests naming no job: %ld\n", report["unattributed"].get<long>());
  std::printf("Storage downloads per upload job id:");
  for (const auto& [n, count] : by_downloads) std::printf("  %ld: %ld jobs", n, count);
  std::printf("\nOutcomes reported:");
  for (const auto& [status, count] : outcomes) std::printf("  %s %ld", status.c_str(), count);
  std::printf(
      "\n  results sent again for a job already reported: %ld; conflicting: %zu; for unknown "
      "jobs: %ld; outcome and printer requests disagree: %zu\n",
      report["duplicate_results"].get<long>(), conflicts.size(),
      report["unknown_results"].get<long>(), mismatched.size());
  list(conflicts);
  list(mismatched);
  std::printf("Job accounting: %zu handed out, %ld with a result the service accepted, %zu not\n",
              jobs.size(), accepted, unaccounted.size());
  list(unaccounted);
  std::printf("Agent status lines:\n");
  for (const auto& [line, count] : lines.counts()) {
    std::printf("  %7ld  %s\n", count, line.c_str());
  }

  std::vector<std::string> failures;
  if (!rss_mark || growth > RSS_LIMIT) failures.push_back("resident memory grew");
  if (!duplicates.empty()) failures.push_back("a job reached the printer twice");
  if (report["unattributed"].get<long>() > 0) failures.push_back("printer requests naming no job");
  if (!unaccounted.empty()) failures.push_back("jobs unaccounted for");
  if (polls < cycles) failures.push_back("the loop ended early");
  std::printf("Verdict: %s", failures.empty() ? "pass" : "FAIL:");
  for (const auto& failure : failures) std::printf(" %s;", failure.c_str());
  std::printf("\n");
  return failures.empty() ? 0 : 1;
}
