// Throughput of the Kobra X upload (upload_file, the real code) for a
// MAX_BYTES file, beside curl sending the same request (the same headers and
// the same body bytes, from a prepared body file) to the same fake upload
// service. Three rounds, each the connector first and then curl. Needs the
// private test addresses of the test namespace:
//
//   bash tools/netns.sh run -- build/bench/kobra_upload_bench
#include "kobra/kobra_upload.h"

#include "bench_support.h"
#include "core/constants.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_upload_sink.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vx::bench::Clock;

const std::string NAME = "0123abcd-0000-4000-8000-00000000beef.gcode";
const double MIB = 1048576.0;

using vx::bench::seconds_since;
using vx::bench::write_random_file;

// The body file curl sends: the connector's own prefix and suffix (taken from
// the request the sink recorded) around the file.
void write_body(const fs::path& body, const std::string& prefix, const fs::path& file,
                const std::string& suffix) {
  std::ofstream out(body, std::ios::binary);
  out << prefix;
  std::ifstream in(file, std::ios::binary);
  std::vector<char> piece(vx::CHUNK_BYTES);
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    out.write(piece.data(), in.gcount());
  }
  out << suffix;
}

// The header lines of a recorded request, sorted: curl puts Host and
// Content-Length in places of its own.
std::vector<std::string> header_lines(const std::string& raw) {
  std::vector<std::string> lines;
  std::size_t end = raw.find("\r\n\r\n");
  for (std::size_t at = raw.find("\r\n"); at < end;) {
    std::size_t next = raw.find("\r\n", at + 2);
    lines.push_back(raw.substr(at + 2, next - at - 2));
    at = next;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string body_start(const std::string& raw) {
  return raw.substr(raw.find("\r\n\r\n") + 4);
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main() {
  if (!vx::fakes::inside_test_namespace()) {
    std::fprintf(stderr, "kobra_upload_bench %s\n", vx::fakes::OUTSIDE_NAMESPACE);
    return 2;
  }
  vx::fakes::TestSubnet subnet;
  std::string host = subnet.address(20);
  std::string base = "http://" + host + ":18910";
  std::string advertised = base + "/gcode_upload?s=bench_TOKEN-1";
  vx::fakes::FakeUploadSink sink(host);
  sink.keep_at_most(4096);  // the request's head and prefix; the rest is only counted

  std::string pattern = (fs::temp_directory_path() / "vx-upload-bench-XXXXXX").string();
  fs::path folder = ::mkdtemp(pattern.data());
  fs::path file = folder / "job.gcode";
  fs::path body = folder / "body";
  const std::size_t size = static_cast<std::size_t>(vx::MAX_BYTES);
  write_random_file(file, size);
  const std::size_t body_size = size + 425;

  auto idle = [&](const std::string&, const vx::kobra::Credentials&) {
    return vx::kobra::StatusSnapshot{vx::Json{{"jobState", "idle"}, {"observedAt", 1}}, advertised};
  };

  std::vector<std::string> curl;
  vx::fakes::FakeUploadSink::Upload reference;  // the request curl repeats
  std::printf("upload of %zu bytes (%.0f MiB) to the fake upload service at a test address\n", size,
              size / MIB);
  std::printf("%-6s %18s %18s %8s\n", "round", "connector MiB/s", "curl MiB/s", "ratio");
  double sum_ratio = 0;
  for (int round = 1; round <= 3; ++round) {
    auto start = Clock::now();
    vx::kobra::UploadSeams seams;
    seams.read_info = idle;
    vx::kobra::upload_file(base, {}, file, NAME, seams);
    double ours = seconds_since(start);
    auto mine = sink.uploads().back();
    if (!mine.complete) {
      std::fprintf(stderr, "the connector's request did not arrive whole\n");
      return 1;
    }

    if (curl.empty()) {
      reference = mine;
      // The same request: our header lines (curl adds Host and the length
      // of the body file itself, with the same values) and our body bytes.
      const std::string& raw = mine.bytes;
      std::size_t head_end = raw.find("\r\n\r\n");
      std::string boundary;
      curl = {
          "curl", "-s",          "-o", "/dev/null", "--noproxy", "*",           "-X", "POST",
          "-T",   body.string(), "-H", "Accept:",   "-H",        "User-Agent:", "-H", "Expect:"};
      for (std::size_t at = raw.find("\r\n"); at < head_end;) {
        std::size_t next = raw.find("\r\n", at + 2);
        std::string line = raw.substr(at + 2, next - at - 2);
        if (line.rfind("Host:", 0) != 0 && line.rfind("Content-Length:", 0) != 0) {
          curl.push_back("-H");
          curl.push_back(line);
        }
        if (line.rfind("Content-Type:", 0) == 0) boundary = line.substr(line.find('=') + 1);
        at = next;
      }
      curl.push_back("-w");
      curl.push_back("");
      curl.push_back(advertised);
      write_body(body, raw.substr(head_end + 4, 360), file, "\r\n--" + boundary + "--\r\n");
      if (fs::file_size(body) != body_size) {
        std::fprintf(stderr, "the body file has the wrong size\n");
        return 1;
      }
    }
    start = Clock::now();
    int rc = run(curl);
    double theirs = seconds_since(start);
    auto last = sink.uploads().back();
    if (rc != 0 || !last.complete || last.received != reference.received ||
        header_lines(last.bytes) != header_lines(reference.bytes) ||
        body_start(last.bytes) != body_start(reference.bytes)) {
      std::fprintf(stderr, "curl failed (exit %d) or sent another request\n", rc);
      return 1;
    }
    double ratio = theirs / ours;
    sum_ratio += ratio;
    std::printf("%-6d %18.1f %18.1f %8.2f\n", round, size / MIB / ours, size / MIB / theirs, ratio);
  }
  std::printf("mean ratio (connector throughput / curl throughput): %.2f\n", sum_ratio / 3);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
