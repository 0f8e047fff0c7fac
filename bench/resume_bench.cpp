// A large download that the storage breaks off halfway, taken up again with
// a Range request, beside the same download unbroken, in one run: the time
// from the first request to a verified file, each the median of a few runs.
//
//   resume_bench [MIB [RUNS [MB_PER_S]]]   (200 MiB, 3 runs, as fast as loopback goes)
//
// MB_PER_S paces the storage like a home connection (25 for about 200 Mbit/s).
#include "bench_support.h"

#include "agent/download.h"
#include "core/connection_record.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_storage.h"
#include "support/temp_folder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace vx;

namespace {

const std::string TOKEN(64, 'b');
const std::string ROUTE = "/api/printer-connections/local-file";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t rate = argc > 3 ? std::strtoul(argv[3], nullptr, 10) * 1000 * 1000 : 0;
  const std::size_t size = mib * 1024 * 1024;
  test::TempFolder dir;
  const auto file = dir.path() / "source.bin";
  bench::write_random_file(file, size);
  const std::string sha256 = fakes::sha256_file(file);

  fakes::FakeCloud cloud(TOKEN);
  fakes::FakeStorage storage(cloud.http(), ROUTE);
  storage.set_file(file);
  storage.set_etag("\"bench-1\"");
  storage.pace(rate);
  cloud.start();

  Json r = bench::saved_record(cloud.origin(), "http://127.0.0.1:1", TOKEN);
  r["development"] = true;
  r["dataDir"] = dir.path().string();
  // The connector's own pause before a resume (RESUME_PAUSE) is part of the
  // time a user waits, so it stays as it is.
  const ConnectionRecord record = connection_record(r);
  const StopFlag never;
  Job job;
  job.id = "00000000-0000-4000-8000-000000000001";
  job.kind = JobKind::upload;
  job.kind_word = "upload";
  job.sha256 = sha256;
  job.expires = "2999-01-01T00:00:00Z";
  job.download_url = cloud.origin() + ROUTE + "?f=1";
  job.bytes = static_cast<std::int64_t>(size);

  std::vector<double> whole;
  std::vector<double> broken;
  for (int i = 0; i < runs; ++i) {
    for (bool breaks : {false, true}) {
      if (breaks) storage.break_at(size / 2);
      const std::size_t before = storage.request_count();
      auto start = bench::Clock::now();
      download_job_file(job, record, dir.path() / "job.gcode", never, DownloadSettings{});
      const double seconds = bench::seconds_since(start);
      const std::size_t requests = storage.request_count() - before;
      if (requests != (breaks ? 2u : 1u)) {
        std::fprintf(stderr, "expected %d request(s), saw %zu\n", breaks ? 2 : 1, requests);
        return 1;
      }
      (breaks ? broken : whole).push_back(seconds);
      std::filesystem::remove(dir.path() / "job.gcode");
    }
  }
  const double unbroken = median(whole);
  const double resumed = median(broken);
  std::printf(
      "download of %zu MiB to a verified file over loopback, median of %d runs\n"
      "(the resumed one includes the connector's %lld s pause before it resumes):\n",
      mib, runs, static_cast<long long>(RESUME_PAUSE.count()));
  std::printf("  unbroken:                   %7.2f s  (%6.1f MiB/s)\n", unbroken,
              static_cast<double>(mib) / unbroken);
  std::printf("  broken at 50 %%, resumed:    %7.2f s  (%6.1f MiB/s)  %+.1f %%\n", resumed,
              static_cast<double>(mib) / resumed, (resumed / unbroken - 1) * 100);
  return 0;
}
