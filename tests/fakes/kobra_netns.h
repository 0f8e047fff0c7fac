// Private test addresses for the Kobra X and subnet tests. They exist only
// inside the network namespace that tools/netns.sh creates (10.77.0.0/17 on
// its loopback, 10.77.200.0/24 routed nowhere); outside it the tests skip.
#pragma once

#include <string>

namespace vx::fakes {

// True when 10.77.0.1 is an address of this computer, that is, inside the
// test namespace. Sends nothing.
bool inside_test_namespace();

inline constexpr const char* OUTSIDE_NAMESPACE =
    "needs the private test addresses of a network namespace; run through tools/netns.sh as root";

// A /24 of 10.77.0.0/17 reserved for this process while the object lives, so
// that tests running at the same time never share ports or subnets.
class TestSubnet {
 public:
  TestSubnet();
  ~TestSubnet();
  TestSubnet(const TestSubnet&) = delete;
  TestSubnet& operator=(const TestSubnet&) = delete;

  std::string address(int host) const;  // "10.77.<n>.<host>"
  std::string text() const;             // "10.77.<n>.0/24"
  int third() const { return third_; }

 private:
  int third_ = 0;
  int lock_ = -1;
};

}  // namespace vx::fakes
