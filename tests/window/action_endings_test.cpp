// However an action of the window ends mid-way (its work fails, Stop
// withdraws it, or the window is destroyed while it runs), the window lets go
// of what the action held: the same action then runs again to its end, and a
// link whose window is gone holds nothing once the work is over.
#include "window/window_texts.h"
#include "window_support.h"

#include "core/errors.h"
#include "core/settings.h"
#include "core/stop_flag.h"
#include "doctor/doctor.h"
#include "fakes/fake_cloud.h"
#include "fakes/kobra_certs.h"
#include "kobra/kobra_pairing.h"

#include <gtest/gtest.h>
#include <QDialog>
#include <QLabel>

#include <atomic>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace vx {
namespace {

using namespace vx::test;

enum class Action { find, check, connect, review, resume, diagnose };
enum class Ending { fails, stopped, closed };

struct Interruption {
  const char* name;
  Action action;
  Ending ending;
};
void PrintTo(const Interruption& c, std::ostream* os) {
  *os << c.name;
}

const std::string CLOUD_TOKEN(64, 'd');  // the token of resumable_record
constexpr const char* KOBRA_ADDRESS = "192.168.1.60";
constexpr const char* KOBRA_URL = "http://192.168.1.60:18910";

// The first call of the case's service waits at the gate until the test
// opens it; later calls go straight on. Shared with the workers, which may
// outlive the window.
struct FirstCall {
  // True for the first call, once the gate is open.
  bool first() {
    if (calls++ > 0) return false;
    gate.wait();
    return true;
  }
  std::atomic<int> calls{0};
  Gate gate;
};

class ActionEndings : public testing::TestWithParam<Interruption> {
 protected:
  ActionEndings() : cloud(CLOUD_TOKEN) { cloud.start(); }

  WindowServices services() {
    const Interruption c = GetParam();
    auto first = first_;
    // The first call of the case's own service, and it fails.
    auto fails = [c, first](Action action) {
      return c.action == action && first->first() && c.ending == Ending::fails;
    };
    const ConnectionRecord record = connection_record(resumable_record(cloud.origin()));
    WindowServices s = WindowServices::real();
    s.discover = [=](std::string_view, std::string_view kind, auto&&) -> std::vector<FoundPrinter> {
      // A search that Stop (or the closing window) ends fails as a real one does.
      if (c.action == Action::find && first->first()) {
        if (c.ending == Ending::fails) throw std::runtime_error("raw failure at 10.0.0.7");
        throw StoppedError();
      }
      return merged_printers({}, {"http://192.168.1.20:7125"}, kind);
    };
    s.check = [=](const std::string&) {
      if (fails(Action::check)) throw std::runtime_error("raw failure");
      kobra::IdentityVerdict verdict;
      verdict.status = kobra::IdentityVerdict::Status::identified;
      verdict.message = "checked";
      return verdict;
    };
    s.pair = [=](auto&&...) {
      if (fails(Action::connect)) throw std::runtime_error("token abc refused");
      return record;
    };
    s.review_pin = [=](const std::string&, const std::string& kept) {
      if (fails(Action::review)) throw std::runtime_error("no certificate");
      return kobra::PinReview{kept, kept, "unchanged"};
    };
    s.make_agent = [=](const ConnectionRecord& config, const LogSink& log,
                       const std::filesystem::path& dir, const ProgressSink& progress) {
      if (fails(Action::resume)) throw StorageError("journal locked");
      return quick_agent(config, log, dir, progress);
    };
    s.diagnose = [=](auto&&...) {
      if (fails(Action::diagnose)) throw std::runtime_error("raw failure");
      return DoctorReport{{{"data-folder", "Data folder", Verdict::ok, "It is writable.", ""}}};
    };
    return s;
  }

  // What each action needs before it runs: a code, an address, a saved
  // connection or a Kobra X pin.
  void prepare(Harness& h) {
    auto code = [&](const char* kind) { h.paste(code_for(code_record(kind, cloud.origin()))); };
    switch (GetParam().action) {
      case Action::find:
        code("moonraker");
        break;
      case Action::check:
        code("anycubic-lan");
        h.entry("address")->setText(KOBRA_ADDRESS);
        break;
      case Action::connect:
        code("octoprint");
        break;
      case Action::review: {
        Json store = Json::object();
        store["url"] = KOBRA_URL;
        store["credentials"] = {{"serverCertificate", authority.issue().cert_pem}};
        save_config(store, h.folder.path() / kobra::PAIRING_STORE_FOLDER);
        code("anycubic-lan");
        h.entry("address")->setText(KOBRA_ADDRESS);
        break;
      }
      case Action::resume:
        save_config(resumable_record(cloud.origin()), h.folder.path());
        break;
      case Action::diagnose:
        break;
    }
  }

  static const char* button_of(Action action) {
    switch (action) {
      case Action::find:
        return "find";
      case Action::check:
        return "check";
      case Action::diagnose:
        return "diagnose";
      default:
        return "connect";
    }
  }

  void start(Harness& h) {
    h.dialogs->answers = {true};  // the search's question, or the pairing's
    h.button(button_of(GetParam().action))->click();
  }

  static QDialog* diagnosis(Harness& h) {
    QDialog* view = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
          view = h.window->findChild<QDialog*>("diagnosis");
          return view != nullptr && view->isVisible();
        },
        10000);
    return shown ? view : nullptr;
  }

  // Waits for the sign that the second run reached its end.
  void expect_completed(Harness& h) {
    switch (GetParam().action) {
      case Action::find:
        EXPECT_TRUE(h.wait_status("Found 1 candidate(s). Choose an address from the list."));
        break;
      case Action::check:
        EXPECT_TRUE(h.wait_status("checked"));
        break;
      case Action::connect:
      case Action::review:
      case Action::resume:
        // The certificate review asks on the UI thread before it pairs.
        EXPECT_TRUE(h.wait_status(qtext(LINE_READY))) << h.window->status().toStdString();
        EXPECT_FALSE(cloud.calls("poll").empty());
        h.button("stop")->click();
        break;
      case Action::diagnose: {
        QDialog* view = diagnosis(h);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(child<QLabel>(*view, "diagnosisSummary")->text(), texts::DIAGNOSIS_HEALTHY);
        break;
      }
    }
  }

  fakes::FakeCloud cloud;
  fakes::TestAuthority authority;
  std::shared_ptr<FirstCall> first_ = std::make_shared<FirstCall>();
};

TEST_P(ActionEndings, LetGoOfTheWindowSoThatTheActionRunsAgain) {
  const Interruption c = GetParam();
  Harness h(services(), true);
  const std::shared_ptr<WindowLink> link = h.window->link();
  prepare(h);
  start(h);
  ASSERT_TRUE(QTest::qWaitFor([&] { return first_->calls == 1; }, 10000));
  if (c.ending == Ending::stopped) h.button("stop")->click();
  if (c.ending == Ending::closed) {
    h.window->close();
    h.window.reset();
  }
  first_->gate.open();
  // Once the first run is over, nothing of it is held, and its button is
  // back.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !link->busy() && !link->starting(); }, 10000));
  if (c.ending == Ending::closed) return;
  ASSERT_TRUE(QTest::qWaitFor([&] { return h.button(button_of(c.action))->isEnabled(); }, 10000));
  if (c.action == Action::diagnose) {
    QDialog* view = diagnosis(h);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(child<QLabel>(*view, "diagnosisSummary")->text(), texts::DIAGNOSIS_FAILED);
    delete view;
  }
  EXPECT_TRUE(h.dialogs->informed.isEmpty()) << h.dialogs->informed.join('\n').toStdString();
  EXPECT_TRUE(cloud.calls("poll").empty()) << "the first run launched an agent";

  start(h);
  expect_completed(h);
  EXPECT_EQ(first_->calls, 2);
  EXPECT_TRUE(h.dialogs->informed.isEmpty()) << h.dialogs->informed.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Window, ActionEndings,
    testing::Values(Interruption{"SearchFails", Action::find, Ending::fails},
                    Interruption{"SearchStopped", Action::find, Ending::stopped},
                    Interruption{"SearchWindowGone", Action::find, Ending::closed},
                    Interruption{"CheckFails", Action::check, Ending::fails},
                    Interruption{"CheckWindowGone", Action::check, Ending::closed},
                    Interruption{"PairingFails", Action::connect, Ending::fails},
                    Interruption{"PairingStopped", Action::connect, Ending::stopped},
                    Interruption{"PairingWindowGone", Action::connect, Ending::closed},
                    Interruption{"CertificateReviewFails", Action::review, Ending::fails},
                    Interruption{"CertificateReviewStopped", Action::review, Ending::stopped},
                    Interruption{"CertificateReviewWindowGone", Action::review, Ending::closed},
                    Interruption{"ResumeFails", Action::resume, Ending::fails},
                    Interruption{"ResumeStopped", Action::resume, Ending::stopped},
                    Interruption{"ResumeWindowGone", Action::resume, Ending::closed},
                    Interruption{"DiagnosisFails", Action::diagnose, Ending::fails}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx
