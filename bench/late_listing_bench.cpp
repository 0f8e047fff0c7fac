// Upload-then-start pairs against printers that list a new file late, as
// PrusaLink does for 50 to 200 ms after answering its upload: how many starts
// fail when the start checks the printer's listing once (the check without
// a wait) and when it asks again for up to LISTING_WAIT (the connector's).
//
//   late_listing_bench [PAIRS [KIND...]]   (20 pairs; prusalink octoprint moonraker)
//
// Each pair is one agent's real upload job and the start job of it, through
// the real gateway and journal, with the printer's delay drawn anew.
#include "agent/agent.h"
#include "agent/support.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_storage.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace vx;
using namespace vx::test;

namespace {

struct Tally {
  int starts = 0;
  int failed = 0;
  int uploads_sent = 0;
  int starts_sent = 0;
  double seconds = 0;
};

Tally run_pairs(const std::string& kind, int pairs, std::chrono::milliseconds listing_wait,
                std::mt19937& random) {
  fakes::FakeCloud cloud(TOKEN);
  fakes::FakeStorage storage(cloud.http(), LOCAL);
  std::string body;
  for (unsigned i = 0; i < 200000; ++i) body += static_cast<char>((i * 7919u) & 255u);
  storage.set_content(body);
  cloud.start();
  auto printer = fakes::make_fake_printer(kind);
  TempDir folder;
  Lines lines;
  TestAgent agent(record(kind, cloud.origin(), printer->origin(), folder.path(), true),
                  lines.sink(), folder.path(),
                  AgentSeams{.wait = std::chrono::milliseconds(1), .listing_wait = listing_wait});
  std::uniform_int_distribution<int> late(50, 200);
  Tally tally;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < pairs; ++i) {
    printer->list_late(std::chrono::milliseconds(late(random)));
    const std::string parent = job_id(1000 + 2 * i);
    const Outcome uploaded =
        agent.execute(upload_job(parent, cloud.origin() + LOCAL + "?n=" + std::to_string(i),
                                 body.size(), fakes::sha256_hex(body)));
    if (uploaded.status != JobOutcome::succeeded || !uploaded.path) {
      std::fprintf(stderr, "%s: upload %d did not succeed\n", kind.c_str(), i);
      continue;
    }
    ++tally.starts;
    const Outcome started = agent.execute(
        start_job(job_id(1001 + 2 * i), parent, *uploaded.path, fakes::sha256_hex(body)));
    if (started.status != JobOutcome::succeeded) ++tally.failed;
  }
  tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  tally.uploads_sent = static_cast<int>(printer->uploaded_files().size());
  tally.starts_sent = static_cast<int>(printer->started().size());
  return tally;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<std::string> kinds;
  for (int i = 2; i < argc; ++i) kinds.emplace_back(argv[i]);
  if (kinds.empty()) kinds = {"prusalink", "octoprint", "moonraker"};
  std::mt19937 random(20270104);
  std::printf("%-10s %-22s %7s %7s %9s %9s %8s\n", "printer", "start's file check", "starts",
              "failed", "uploads", "started", "seconds");
  for (const std::string& kind : kinds) {
    for (const auto& [name, wait] :
         {std::pair{"once (no wait)", std::chrono::milliseconds(0)},
          std::pair{"asked again up to 5 s", std::chrono::milliseconds(LISTING_WAIT)}}) {
      const Tally t = run_pairs(kind, pairs, wait, random);
      std::printf("%-10s %-22s %7d %7d %9d %9d %8.1f\n", kind.c_str(), name, t.starts, t.failed,
                  t.uploads_sent, t.starts_sent, t.seconds);
    }
  }
  return 0;
}
