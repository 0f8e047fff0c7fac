// Wall time of a full /24 subnet search with the real discovery code: once
// where no address answers (every connection check waits out its limit) and
// once where every address refuses at once. Needs the private test addresses
// of the test namespace:
//
//   bash tools/netns.sh run -- build/kobra/kobra_scan_bench
#include "gateways/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

bool inside_namespace() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "10.77.0.1", &sa.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

void measure(const char* label, const std::string& subnet, const char* kind, int runs) {
  double best = 1e9, total = 0;
  std::size_t found = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    found = vx::discover_printers(subnet, kind).size();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds);
    total += seconds;
  }
  std::printf("%-44s %-13s runs %d  best %.3f s  mean %.3f s  found %zu\n", label, kind, runs, best,
              total / runs, found);
}

}  // namespace

int main() {
  if (!inside_namespace()) {
    std::fprintf(stderr, "run inside the test namespace: bash tools/netns.sh run -- %s\n",
                 "kobra_scan_bench");
    return 2;
  }
  measure("254 addresses, none answers (0.35 s checks)", "10.77.200.0/24", "octoprint", 3);
  measure("254 addresses, every one refuses at once", "10.77.126.0/24", "octoprint", 10);
  measure("Kobra X: SSDP (2 s) then 254 silent addresses", "10.77.200.0/24", "anycubic-lan", 1);
  return 0;
}
