// A paired printer whose address changed is followed, inside the test
// namespace: OctoPrint fakes on namespace addresses behind multicast DNS
// announcements of their uuid. The printer moves by going away from one
// address and answering at another, as after the router handed out a new
// lease.
#include "support.h"

#include "agent/follow.h"
#include "core/settings.h"
#include "core/text.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_mdns.h"
#include "fakes/fake_printers.h"
#include "fakes/kobra_netns.h"
#include "texts/sentence.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace vx::test {
namespace {

using fakes::FakeMdns;
using fakes::FakeOctoPrint;
using std::chrono::milliseconds;

const std::string KEY = "octo-key-5e7a";
const std::string PAIRED_UUID = "4b8c6f7e-1d2a-4e3b-9c8d-0f1e2d3c4b5a";
const std::string OTHER_UUID = "77aa0d1c-5b6e-4f70-8a9b-c0d1e2f3a4b5";

class Follow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
    subnet_ = std::make_unique<fakes::TestSubnet>();
    tag_ = "-n" + std::to_string(subnet_->third());
    cloud.start();
  }
  std::string at(int host) const { return subnet_->address(host); }

  // An OctoPrint on one namespace address: it demands the key, and its
  // discovery description gives `uuid`.
  std::unique_ptr<FakeOctoPrint> octoprint(int host, const std::string& uuid) {
    auto printer = std::make_unique<FakeOctoPrint>(at(host));
    printer->set_key(KEY);
    printer->set_uuid(uuid);
    return printer;
  }
  // Its announcement of `uuid` (what it says in TXT need not be true).
  fakes::FakeService announcement(const std::string& name, FakeOctoPrint& printer,
                                  const std::string& uuid) {
    return {mdns::OCTOPRINT_SERVICE,    "OctoPrint instance on " + name + tag_,
            name + tag_ + ".local",     printer.http().port(),
            fakes::octoprint_txt(uuid), {printer.http().host()}};
  }

  // The record a pairing with `printer` keeps: what the printer announced
  // of itself is read as the pairing reads it.
  ConnectionRecord paired(FakeOctoPrint& printer) {
    ConnectionRecord r = record("octoprint", cloud.origin(), printer.origin(), dir.path());
    r.api_key = KEY;
    read_identity(r);
    return r;
  }

  // The agent runs until `done` holds after one of its lines (or a bound
  // passes), then stops.
  void run_until(TestAgent& agent, const std::function<bool()>& done) {
    std::thread runner([&] { agent.run(); });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    agent.stop.set();
    runner.join();
  }
  bool said(const std::string& line) const {
    auto all = lines.all();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::unique_ptr<TestAgent> agent(const ConnectionRecord& r) {
    AgentSeams seams;
    seams.wait = milliseconds(50);
    // Two silent checks stand for the minute a real run waits.
    seams.follow = FollowSeams{.after_failures = 2, .every = std::chrono::hours(1)};
    return std::make_unique<TestAgent>(r, lines.sink(), dir.path(), seams);
  }
  std::string last_poll_status() const {
    auto polls = cloud.calls("poll");
    return polls.empty() ? std::string() : polls.back().value("status", "");
  }

  fakes::FakeCloud cloud{TOKEN};
  TempDir dir;
  Lines lines;
  std::unique_ptr<fakes::TestSubnet> subnet_;
  std::string tag_;
};

// The requests a printer had before the first that carried a key.
std::vector<fakes::Recorded> before_any_key(const FakeOctoPrint& printer) {
  std::vector<fakes::Recorded> before;
  for (const fakes::Recorded& r : printer.requests()) {
    if (r.has_header("X-Api-Key")) break;
    before.push_back(r);
  }
  return before;
}

// The printer proves itself at its new address with one description read
// that carries no key; only then does the key go there, and the record is
// saved with the new address. A printer that announces another uuid hears
// nothing at all.
TEST_F(Follow, APrinterThatMovedIsFollowedAfterOneIdentityReadWithoutAKey) {
  auto old_printer = octoprint(60, PAIRED_UUID);
  auto old_announcement =
      std::make_unique<FakeMdns>(std::vector{announcement("octopi", *old_printer, PAIRED_UUID)});
  ConnectionRecord r = paired(*old_printer);
  ASSERT_EQ(r.printer_identity, PAIRED_UUID);
  EXPECT_EQ(r.printer_name, "octopi" + tag_);
  auto a = agent(r);

  std::unique_ptr<FakeOctoPrint> moved, other;
  std::unique_ptr<FakeMdns> announcements;
  const std::string followed = fill(LINE_PRINTER_MOVED, {at(61)});
  run_until(*a, [&] {
    // It moves once the agent has seen it where it was paired.
    if (!moved && said(LINE_READY)) {
      moved = octoprint(61, PAIRED_UUID);
      other = octoprint(62, OTHER_UUID);
      announcements = std::make_unique<FakeMdns>(std::vector{
          announcement("other", *other, OTHER_UUID), announcement("octopi", *moved, PAIRED_UUID)});
      old_announcement.reset();
      old_printer.reset();
    }
    return said(followed) && last_poll_status() == "ready";
  });

  ASSERT_TRUE(moved);
  EXPECT_TRUE(said(followed));
  EXPECT_EQ(last_poll_status(), "ready");
  const std::vector<fakes::Recorded> before = before_any_key(*moved);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].path, ssdp::OCTOPRINT_DESCRIPTION_PATH);
  EXPECT_GT(moved->request_count(), 1u);  // and then the key went there
  EXPECT_EQ(other->request_count(), 0u);

  EXPECT_EQ(a->record().url, moved->origin());
  auto saved = load_config(dir.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->value("url", ""), moved->origin());
  EXPECT_EQ(saved->value("printerIdentity", ""), PAIRED_UUID);
}

// A printer that announces the paired uuid but whose own description says
// otherwise, and one with another uuid, are never adopted and never get the
// key: the line names a candidate for the user to confirm.
TEST_F(Follow, APrinterThatCannotProveItselfIsOnlyNamed) {
  auto old_printer = octoprint(70, PAIRED_UUID);
  ConnectionRecord r = record("octoprint", cloud.origin(), old_printer->origin(), dir.path());
  r.api_key = KEY;
  r.printer_identity = PAIRED_UUID;
  old_printer.reset();  // silent from the start
  auto pretender = octoprint(71, OTHER_UUID);
  auto other = octoprint(72, OTHER_UUID);
  FakeMdns announcements({announcement("pretender", *pretender, PAIRED_UUID),
                          announcement("other", *other, OTHER_UUID)});
  auto a = agent(r);
  const std::string named71 = fill(LINE_MOVE_CANDIDATE, {at(71)});
  const std::string named72 = fill(LINE_MOVE_CANDIDATE, {at(72)});
  run_until(*a, [&] { return said(named71) || said(named72); });

  EXPECT_TRUE(said(named71) || said(named72));
  EXPECT_TRUE(a->health().move_candidate);
  EXPECT_EQ(a->record().url, r.url);
  EXPECT_FALSE(load_config(dir.path()));
  for (FakeOctoPrint* p : {pretender.get(), other.get()}) {
    EXPECT_EQ(before_any_key(*p).size(), p->request_count());
  }
  // The pretender was asked once, for its description; the other not at all.
  EXPECT_EQ(pretender->request_count(), 1u);
  EXPECT_EQ(other->request_count(), 0u);
  for (const std::string& line : lines.all()) EXPECT_EQ(line.find("moved"), std::string::npos);
}

}  // namespace
}  // namespace vx::test
