// A multicast DNS responder for printer services: joins 224.0.0.251:5353 on
// the test namespace's interface and answers each one-shot query by unicast
// to the port it came from, as Avahi and python-zeroconf do. Its message
// writer is its own (no compression), so it checks the connector's parser
// rather than mirroring it. Runs only inside the test namespace.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vx::fakes {

struct FakeService {
  std::string type;      // "_octoprint._tcp.local"
  std::string instance;  // "OctoPrint instance on octopi"
  std::string host;      // "octopi.local"
  int port = 80;
  std::vector<std::string> txt;        // "uuid=...", "version=..."
  std::vector<std::string> addresses;  // the host's A records
};

class FakeMdns {
 public:
  // `names`: further host names and their A records, asked for alone.
  FakeMdns(std::vector<FakeService> services,
           std::vector<std::pair<std::string, std::vector<std::string>>> names = {});
  ~FakeMdns();
  FakeMdns(const FakeMdns&) = delete;
  FakeMdns& operator=(const FakeMdns&) = delete;

  // Answers a PTR query with the PTR alone, so that the querier must ask
  // again for SRV, TXT and the address, as some responders make it.
  void answer_bare(bool bare) { bare_ = bare; }
  // Queries seen, and whether any came from port 5353.
  int queries() const { return queries_; }
  bool saw_port_5353() const { return saw_5353_; }

 private:
  void serve();
  std::string answer(const std::string& query);

  std::vector<FakeService> services_;
  std::vector<std::pair<std::string, std::vector<std::string>>> names_;
  std::atomic<bool> bare_{false};
  std::atomic<int> queries_{0};
  std::atomic<bool> saw_5353_{false};
  int socket_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The TXT records the printer services really announce.
std::vector<std::string> octoprint_txt(const std::string& uuid);
std::vector<std::string> moonraker_txt(const std::string& uuid);
std::vector<std::string> prusalink_txt();

}  // namespace vx::fakes
