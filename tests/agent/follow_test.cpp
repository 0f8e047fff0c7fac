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
#include "fakes/fake_storage.h"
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
const std::string BODY = "; moved along\nG28\nG1 X10 Y10\n";

class Follow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
    subnet_ = std::make_unique<fakes::TestSubnet>();
    tag_ = "-f" + std::to_string(subnet_->third());
    // Tests running beside this one publish printers too: the uuids carry
    // this process's subnet, so that no test's printer proves another's.
    PAIRED_UUID = "4b8c6f7e-1d2a-4e3b-9c8d" + tag_;
    OTHER_UUID = "77aa0d1c-5b6e-4f70-8a9b" + tag_;
    storage.set_content(BODY);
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
  // The status the service was told for job `n`, once it was.
  std::string result_of(int n) const {
    for (const Json& call : cloud.calls("result")) {
      if (call.value("jobId", "") == job_id(n)) return call.value("status", "");
    }
    return {};
  }
  std::string last_poll_status() const {
    auto polls = cloud.calls("poll");
    return polls.empty() ? std::string() : polls.back().value("status", "");
  }

  fakes::FakeCloud cloud{TOKEN};
  fakes::FakeStorage storage{cloud.http(), LOCAL};
  TempDir dir;
  Lines lines;
  std::unique_ptr<fakes::TestSubnet> subnet_;
  std::string tag_;
  std::string PAIRED_UUID;
  std::string OTHER_UUID;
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
// nothing at all. The journal holds across the move: a file uploaded at the
// old address is started at the new one without being sent again.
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
  cloud.add_job(upload_job(job_id(1), cloud.origin() + LOCAL + "?n=1",
                           static_cast<int>(BODY.size()), fakes::sha256_hex(BODY)));
  std::string uploaded;
  bool start_added = false;
  run_until(*a, [&] {
    // It moves once the agent has uploaded a file to it where it was paired.
    if (!moved && result_of(1) == "succeeded") {
      uploaded = old_printer->uploaded_files().at(0).path;
      moved = octoprint(61, PAIRED_UUID);
      moved->add_file(uploaded, BODY);  // the same printer keeps its files
      other = octoprint(62, OTHER_UUID);
      announcements = std::make_unique<FakeMdns>(std::vector{
          announcement("other", *other, OTHER_UUID), announcement("octopi", *moved, PAIRED_UUID)});
      old_announcement.reset();
      old_printer.reset();
    }
    if (!start_added && said(followed)) {
      start_added = true;
      cloud.add_job(start_job(job_id(2), job_id(1), uploaded, fakes::sha256_hex(BODY)));
    }
    return !result_of(2).empty();
  });

  ASSERT_TRUE(moved);
  EXPECT_TRUE(said(followed));
  EXPECT_EQ(result_of(2), "succeeded");
  EXPECT_EQ(moved->started(), std::vector<std::string>{uploaded});
  EXPECT_TRUE(moved->uploaded_files().empty());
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
  // One of them is named (those on the saved address's subnet come before
  // any other tests publish meanwhile).
  run_until(*a, [&] { return a->health().move_candidate.has_value(); });

  const std::optional<std::string> named = a->health().move_candidate;
  ASSERT_TRUE(named);
  // Tests beside this one announce OctoPrints of their own on the same
  // network: under load one of theirs may be the candidate named. Never the
  // silent saved address, and never adopted either way.
  EXPECT_NE(*named, at(70));
  EXPECT_TRUE(said(fill(LINE_MOVE_CANDIDATE, {*named})));
  EXPECT_EQ(a->record().url, r.url);
  EXPECT_FALSE(load_config(dir.path()));
  for (FakeOctoPrint* p : {pretender.get(), other.get()}) {
    EXPECT_EQ(before_any_key(*p).size(), p->request_count());
  }
  // The pretender was asked at most once, for its description (a search
  // that heard other tests' printers first may not have reached it); the
  // other not at all.
  EXPECT_LE(pretender->request_count(), 1u);
  EXPECT_EQ(other->request_count(), 0u);
  for (const std::string& line : lines.all()) EXPECT_EQ(line.find("moved"), std::string::npos);
}

}  // namespace
}  // namespace vx::test
