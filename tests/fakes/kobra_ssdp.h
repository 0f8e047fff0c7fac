// A Kobra X's SSDP side: listens for searches on 239.255.255.250:1900 and
// answers each one from chosen addresses with chosen texts. Runs only inside
// the test namespace.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vx::fakes {

class FakeSsdp {
 public:
  // (sender address, datagram) pairs sent in answer to every search.
  explicit FakeSsdp(std::vector<std::pair<std::string, std::string>> answers);
  ~FakeSsdp();
  int searches() const { return searches_; }

 private:
  std::vector<std::pair<std::string, std::string>> answers_;
  int socket_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> searches_{0};
  std::thread thread_;
};

// "HTTP/1.1 200 OK" with a usn of a Kobra X.
std::string kobra_ssdp_answer();

}  // namespace vx::fakes
