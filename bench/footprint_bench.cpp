// What the windowless connector costs a small computer beside a printer: the
// real program (--headless) on a saved OctoPrint connection to a fake service
// and a fake OctoPrint on loopback, in a memory cgroup of its own with the
// units' ceiling (MemoryMax=256M), first idle, then carrying out one upload
// job of a large file.
//
//   footprint_bench [MiB [IDLE_SECONDS [PROGRAM [CEILING_MiB]]]]
//                   (default 250, 120, this build's program, 256)
//
// Prints the idle resident memory and CPU time per poll, then for the job its
// outcome, the program's peak resident memory (VmHWM), the cgroup's peak
// charge and the page cache charged to it (the file the job downloads and
// sends), at its highest and once the job ended, and any out-of-memory kill.
// PROGRAM lets the same figures be taken of another build (an earlier one,
// say) of the program, CEILING_MiB under another ceiling. Needs root for the cgroup (cgroup v1's
// memory controller, or v2 with the memory controller given to the bench's cgroup); without one it
// prints the process's own figures only.
#include "bench_support.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_storage.h"

#include "core/json.h"
#include "core/page_cache.h"
#include "core/settings.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vx;
namespace fs = std::filesystem;

const std::string TOKEN(64, 'f');
const std::string LOCAL = "/api/printer-connections/local-file";
long long LIMIT = 256LL << 20;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value after `key` in a "key value" file (memory.stat, memory.events).
long long field(const fs::path& file, const std::string& key) {
  std::istringstream in(read_text(file));
  std::string name;
  long long value = 0;
  while (in >> name >> value) {
    if (name == key) return value;
  }
  return -1;
}

long long number(const fs::path& file) {
  std::string text = read_text(file);
  return text.empty() ? -1 : std::atoll(text.c_str());
}

// A memory cgroup below the bench's own, limited to LIMIT, for the program
// alone; removed when the object goes.
class MemoryCgroup {
 public:
  static std::optional<MemoryCgroup> make() {
    std::istringstream lines(read_text("/proc/self/cgroup"));
    std::string v1_path, v2_path;
    for (std::string line; std::getline(lines, line);) {
      const auto a = line.find(':'), b = line.find(':', a + 1);
      const std::string controllers = line.substr(a + 1, b - a - 1);
      if (controllers == "memory") v1_path = line.substr(b + 1);
      if (line.rfind("0::", 0) == 0) v2_path = line.substr(3);
    }
    const std::string name = "vx-footprint-" + std::to_string(::getpid());
    if (!v1_path.empty() && fs::exists("/sys/fs/cgroup/memory" + v1_path)) {
      MemoryCgroup g{fs::path("/sys/fs/cgroup/memory" + v1_path) / name, false};
      if (g.create("memory.limit_in_bytes")) return g;
    }
    if (!v2_path.empty()) {
      MemoryCgroup g{fs::path("/sys/fs/cgroup" + v2_path) / name, true};
      if (g.create("memory.max")) return g;
    }
    return std::nullopt;
  }

  MemoryCgroup(MemoryCgroup&& other) noexcept : dir(std::move(other.dir)), v2(other.v2) {
    other.dir.clear();
  }
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;
  ~MemoryCgroup() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove(dir, ignored);
  }

  fs::path procs() const { return dir / "cgroup.procs"; }
  long long cache() const { return field(dir / "memory.stat", v2 ? "file" : "cache"); }
  long long usage() const {
    return number(dir / (v2 ? "memory.current" : "memory.usage_in_bytes"));
  }
  long long peak() const {
    return number(dir / (v2 ? "memory.peak" : "memory.max_usage_in_bytes"));
  }
  long long oom_kills() const {
    return v2 ? field(dir / "memory.events", "oom_kill")
              : field(dir / "memory.oom_control", "oom_kill");
  }
  const char* kind() const { return v2 ? "cgroup v2" : "cgroup v1"; }

 private:
  MemoryCgroup(fs::path d, bool version2) : dir(std::move(d)), v2(version2) {}

  bool create(const char* limit_file) {
    std::error_code ec;
    if (!fs::create_directory(dir, ec) || !fs::exists(dir / limit_file)) {
      fs::remove(dir, ec);
      dir.clear();
      return false;
    }
    std::ofstream(dir / limit_file) << LIMIT;
    if (number(dir / limit_file) != LIMIT) {
      fs::remove(dir, ec);
      dir.clear();
      return false;
    }
    return true;
  }

  fs::path dir;
  bool v2;
};

// CPU time of all the process's threads so far, in milliseconds, from the
// scheduler's nanosecond count (the clock ticks of /proc/PID/stat are 10 ms,
// more than an idle poll takes).
double cpu_ms(pid_t pid) {
  long long ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ns += std::atoll(read_text(task.path() / "schedstat").c_str());
  }
  return static_cast<double>(ns) / 1e6;
}

// A line of /proc/PID/status in KiB (VmRSS, VmHWM).
long status_kib(pid_t pid, const std::string& key) {
  std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

double mib(long long bytes) {
  return static_cast<double>(bytes) / 1048576.0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size_mib = argc > 1 ? std::stoul(argv[1]) : 250;
  const int idle_seconds = argc > 2 ? std::max(30, std::atoi(argv[2])) : 120;
  std::string program = argc > 3 ? argv[3] : VX_PROGRAM;
  if (argc > 4) LIMIT = std::atoll(argv[4]) << 20;

  char pattern[] = "/var/tmp/vx-footprint-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path home = pattern;
  const fs::path file = home / "job.gcode";
  bench::write_random_file(file, size_mib * 1048576);
  const std::string digest = fakes::sha256_file(file);
  // The storage's own reading of the file is not the program's.
  drop_cached_pages(file);

  fakes::FakeCloud cloud(TOKEN);
  fakes::FakeStorage storage(cloud.http(), LOCAL);
  storage.set_file(file);
  cloud.start();
  fakes::FakeOctoPrint printer;
  printer.set_key("bench-key");
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  save_config(bench::saved_record(cloud.origin(), printer.origin(), TOKEN),
              home / "data" / "Vorlantix Connector" / "local-testing");

  std::optional<MemoryCgroup> group = MemoryCgroup::make();
  std::vector<std::string> env_text = bench::program_environment(home);
  std::vector<char*> env;
  for (auto& v : env_text) env.push_back(v.data());
  env.push_back(nullptr);
  // Into the cgroup before the program starts, so that every page it
  // touches is charged there.
  std::vector<std::string> args = {"/bin/sh",
                                   "-c",
                                   group ? "echo $$ >\"$0\" && exec \"$@\"" : "exec \"$@\"",
                                   group ? group->procs().string() : "sh",
                                   program,
                                   "--headless",
                                   "--development"};
  std::vector<char*> argv_text;
  for (auto& a : args) argv_text.push_back(a.data());
  argv_text.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", &files, nullptr, argv_text.data(), env.data()) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  posix_spawn_file_actions_destroy(&files);
  auto end = [&](int status) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return status;
  };

  std::printf("%s, memory ceiling %s\n", program.c_str(),
              group ? (std::to_string(LIMIT >> 20) + " MiB (" + group->kind() + ")").c_str()
                    : "none (no memory cgroup here)");
  if (!cloud.wait_for("poll", 1, std::chrono::seconds(60))) {
    std::fprintf(stderr, "the program never polled the service\n");
    return end(1);
  }
  const double cpu_from = cpu_ms(pid);
  const std::size_t polls_from = cloud.calls("poll").size();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double cpu = cpu_ms(pid) - cpu_from;
  const std::size_t polls = cloud.calls("poll").size() - polls_from;
  std::printf("idle %d s: %zu polls, CPU %.1f ms, %.2f ms per poll, resident %.1f MiB\n",
              idle_seconds, polls, cpu, polls ? cpu / static_cast<double>(polls) : 0.0,
              static_cast<double>(status_kib(pid, "VmRSS")) / 1024.0);

  const long long cache_before = group ? group->cache() : -1;
  std::atomic<bool> done{false}, over{false};
  long long cache_peak = cache_before;
  // The mean from the first downloaded piece to the report shows how long
  // the cache is held, which its highest value alone does not.
  double cache_sum = 0;
  long long samples = 0;
  std::thread sampler([&] {
    while (group && !done) {
      const long long now = group->cache();
      cache_peak = std::max(cache_peak, now);
      if (!over && (samples > 0 || now > cache_before + (1LL << 20))) {
        cache_sum += static_cast<double>(now);
        ++samples;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto bytes = static_cast<std::int64_t>(fs::file_size(file));
  cloud.add_job({{"id", "f0000000-0000-4000-8000-000000000001"},
                 {"kind", "upload"},
                 {"sha256", digest},
                 {"expires", "2999-01-01T00:00:00Z"},
                 {"downloadUrl", cloud.origin() + LOCAL + "?f=1"},
                 {"bytes", bytes}});
  const auto start = bench::Clock::now();
  const bool reported = cloud.wait_for("result", 1, std::chrono::minutes(10));
  const double seconds = bench::seconds_since(start);
  over = true;
  // What stays in the cache once the job is over.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  done = true;
  sampler.join();
  auto results = cloud.calls("result");
  std::string outcome = results.empty() ? "no result" : results[0].value("status", "?");
  if (outcome == "succeeded" &&
      (printer.uploaded_files().size() != 1 ||
       printer.uploaded_files()[0].bytes.size() != static_cast<std::size_t>(bytes))) {
    outcome = "not the file on the printer";
  }
  std::printf("%zu MiB upload job: %s in %.1f s, peak resident %.1f MiB\n", size_mib,
              reported ? outcome.c_str() : "no result within 10 minutes", seconds,
              static_cast<double>(status_kib(pid, "VmHWM")) / 1024.0);
  if (group) {
    std::printf(
        "  cgroup: peak charge %.1f MiB (page cache included), page cache %.1f MiB before, "
        "%.1f MiB at its highest, %.1f MiB on average until the job was reported, %.1f MiB "
        "after; out-of-memory kills %lld\n",
        mib(group->peak()), mib(cache_before), mib(cache_peak),
        samples ? cache_sum / static_cast<double>(samples) / 1048576.0 : 0.0, mib(group->cache()),
        group->oom_kills());
  }
  return end(reported && outcome == "succeeded" ? 0 : 1);
}
