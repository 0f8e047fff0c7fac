#include "accessibility_tree.h"
#include "window/diagnosis.h"
#include "window/recent_jobs.h"
#include "window/tray.h"
#include "window/window_texts.h"
#include "window_support.h"

#include "agent/journal.h"
#include "agent/pairing_procedure.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/random.h"
#include "core/settings.h"
#include "doctor/doctor.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_storage.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_rig.h"
#include "kobra/kobra_lan.h"
#include "kobra/kobra_pairing.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTreeWidget>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace vx {
namespace {

using namespace vx::test;

// The same token goes to the FakeCloud and into the paired record, so the agent and the service
// agree on it. Change both together.
const std::string TOKEN(64, 'c');

// The record a pairing returns for a connection to the fake service.
Json paired_record(const std::string& kind, const fakes::FakeCloud& cloud) {
  Json record = code_record(kind, cloud.origin());
  // A finished pairing no longer has the one-time secret of its code; it has a token in its place,
  // set below.
  record.erase("secret");
  record["url"] = "http://127.0.0.1:9";
  record["token"] = TOKEN;
  return record;
}

// Agents as quick_agent makes them, whose lines the test hears too, each
// once the window has been handed it.
struct HeardLines {
  // The returned maker and the log sink of each agent hold a pointer to this object, so it must
  // outlive the agents. The test that uses it declares it before the Harness.
  WindowServices::MakeAgent maker() {
    return [this](const ConnectionRecord& config, const LogSink& log,
                  const std::filesystem::path& dir, const ProgressSink& progress) {
      return quick_agent(
          config,
          [this, log](const StatusLine& line) {
            // The window gets the line before it is added to the list. Turned round, wait_for
            // could find a line that the window has not been handed yet, and its processEvents
            // would then have nothing to deliver.
            log(line);
            // Lines can be added while the test's thread searches the list in wait_for, so both
            // sides take the mutex.
            std::lock_guard lock(mutex);
            lines.push_back(line.text);
          },
          dir, progress);
    };
  }
  // Waits for `line`, then lets the window take what was handed to it.
  bool wait_for(const std::string& line) {
    bool heard = QTest::qWaitFor(
        [&] {
          std::lock_guard lock(mutex);
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        10000);
    // Being handed a line is not the same as showing it: what was queued for the window is
    // delivered here, so a caller can check the labels straight after the wait.
    QCoreApplication::processEvents();
    return heard;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(ConnectorWindow, ShowsItsElementsInOrderWithTheirTexts) {
  Harness h;
  ConnectorWindow& w = *h.window;
  EXPECT_EQ(w.windowTitle(), "Vorlantix Connector");
  EXPECT_EQ(w.size(), QSize(650, 830));
  EXPECT_EQ(w.minimumSize(), QSize(600, 780));

  // Labels from top to bottom.
  QStringList labels;
  QList<QLabel*> all = w.findChildren<QLabel*>();
  // findChildren follows the object tree, not the layout, and a label's own y counts from its
  // parent. Mapping both to the window gives heights that can be compared.
  std::sort(all.begin(), all.end(), [&](QLabel* a, QLabel* b) {
    return a->mapTo(&w, QPoint(0, 0)).y() < b->mapTo(&w, QPoint(0, 0)).y();
  });
  for (QLabel* l : all) {
    // The parent is checked too, because the fields of a kind are hidden as a group while the
    // labels in it keep their own flag.
    if (!l->isHidden() && !l->parentWidget()->isHidden()) labels << l->text();
  }
  EXPECT_EQ(labels, (QStringList{texts::TITLE, texts::INTRO, texts::STEP_ONE, texts::CODE_NOTE,
                                 texts::HELP_INITIAL, texts::STATUS_INITIAL,
                                 QString(texts::FOOTER) + "\nVersion 0.8.1-beta"}));
  EXPECT_EQ(h.entry("subnet")->text(), "192.168.1.0/24");
  EXPECT_EQ(h.entry("key")->echoMode(), QLineEdit::Password);
  h.entry("key")->setText("k3y");
  EXPECT_EQ(h.entry("key")->displayText(), "***");  // every character as "*"
  h.entry("key")->clear();
  EXPECT_FALSE(h.button("check")->isEnabled());
  EXPECT_EQ(h.button("check")->text(), texts::CHECK_BUTTON);
  EXPECT_EQ(h.button("connect")->text(), texts::CONNECT_BUTTON);
  EXPECT_EQ(h.button("stop")->text(), texts::STOP_BUTTON);
  EXPECT_EQ(h.button("find")->text(), texts::FIND_BUTTON);
  for (auto* e : {h.entry("address"), h.entry("key"), h.entry("username")}) {
    EXPECT_FALSE(h.group_shown(e));
  }
  // Compares positions rather than the layout's structure, so the layout can be rebuilt freely as
  // long as the order from top to bottom holds: subnet, candidates, status, check, connect, stop.
  int y_check = h.button("check")->mapTo(&w, QPoint()).y();
  int y_connect = h.button("connect")->mapTo(&w, QPoint()).y();
  int y_stop = h.button("stop")->mapTo(&w, QPoint()).y();
  int y_status = child<QLabel>(w, "status")->mapTo(&w, QPoint()).y();
  int y_list = child<QComboBox>(w, "candidates")->mapTo(&w, QPoint()).y();
  int y_scan = h.entry("subnet")->mapTo(&w, QPoint()).y();
  EXPECT_LT(y_scan, y_list);
  EXPECT_LT(y_list, y_status);
  EXPECT_LT(y_status, y_check);
  EXPECT_LT(y_check, y_connect);
  EXPECT_LT(y_connect, y_stop);

  Harness dev(WindowServices::real(), true);
  EXPECT_EQ(dev.window->windowTitle(), "Vorlantix Connector — Local test");
}

// A window on a folder given with --data-folder says which printer it
// serves after the usual title, the folder's name before a connection is
// shown, and so does its icon's tooltip; the usual folder's window keeps the
// plain title and a tooltip of the status alone.
TEST(ConnectorWindow, AWindowOnAnotherFolderNamesItsPrinterInTitleAndTooltip) {
  struct Case {
    const char* name;
    bool named;
    std::optional<Json> record;
    const char* label;  // after "Vorlantix Connector — "; the folder's name when null
  };
  Json octoprint = code_record("octoprint");
  octoprint.erase("secret");
  octoprint["url"] = "http://192.168.1.20:5000/";
  octoprint["apiKey"] = "key";
  octoprint["token"] = TOKEN;
  Json bambu = code_record("bambu-connect");
  bambu.erase("secret");
  bambu["token"] = TOKEN;
  const std::vector<Case> cases = {
      {"another folder before a connection", true, std::nullopt, nullptr},
      {"another folder's OctoPrint", true, octoprint, "OctoPrint 192.168.1.20:5000"},
      {"another folder's Bambu hand-off", true, bambu, "Bambu Connect (desktop handoff)"},
      {"the usual folder's OctoPrint", false, octoprint, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ConnectorWindow& w = *h.window;
    w.set_notification_area(true);
    if (c.named) w.name_in_title();
    if (c.record) w.show_connection(connection_record(*c.record));
    const QString folder = QString::fromStdString(h.folder.path().filename().string());
    const QString title =
        !c.named ? QString(texts::TITLE)
                 : QString("Vorlantix Connector — ") + (c.label ? QString(c.label) : folder);
    EXPECT_EQ(w.windowTitle(), title);
    ASSERT_NE(w.tray(), nullptr);
    EXPECT_EQ(w.tray()->tool_tip(), c.named ? title + '\n' + w.status() : w.status());
  }
}

// The window's dark label background stays inside the window: a message
// box over it would show its whole text as if selected.
TEST(ConnectorWindow, MessageBoxesOverTheWindowKeepTheirOwnLook) {
  Harness h;
  // The window is the parent on purpose: Qt style sheets pass from a widget to its children,
  // dialogs included, so a label rule without a narrower selector would colour this box too.
  QMessageBox box(QMessageBox::Information, texts::ALREADY_CONNECTED_TITLE,
                  texts::ALREADY_CONNECTED, QMessageBox::Ok, h.window.get());
  box.show();
  QImage image = box.grab().toImage();
  int dark = 0;
  for (int y = 0; y < image.height(); ++y) {
    // The comparison adds 1 for each pixel of exactly this colour and 0 for others, so one stray
    // pixel is enough to fail the test.
    for (int x = 0; x < image.width(); ++x) dark += image.pixelColor(x, y) == QColor("#091820");
  }
  EXPECT_EQ(dark, 0);
}

// Every shown label, check box and button of `w` that gets less room than
// its text needs: elided, cut off or wrapped into fewer lines than it takes.
QStringList squeezed(QWidget& w) {
  QStringList out;
  // isVisibleTo takes every ancestor up to the window into account, so widgets in a hidden group
  // are left out, though their own flag says shown.
  auto shown = [&](QWidget* widget) { return widget->isVisibleTo(&w); };
  for (QLabel* label : w.findChildren<QLabel*>()) {
    if (!shown(label) || label->text().isEmpty()) continue;
    // A wrapping label can take any width, so its height is compared with what the text needs at
    // the width it really has. A label on one line is cut at the side instead, so its width
    // counts.
    const bool fits = label->wordWrap() ? label->height() >= label->heightForWidth(label->width())
                                        : label->width() >= label->sizeHint().width();
    if (!fits) out << label->objectName() + ": " + label->text();
  }
  // A check box stands in a row as high as its text; a button keeps its
  // frame around the text too.
  for (QAbstractButton* button : w.findChildren<QAbstractButton*>()) {
    if (!shown(button)) continue;
    const int height = qobject_cast<QCheckBox*>(button) != nullptr
                           ? button->fontMetrics().height()
                           : button->minimumSizeHint().height();
    // The width must reach the full size hint, where the text fits whole, while the height need
    // only reach the smallest one the row allows.
    if (button->width() < button->sizeHint().width() || button->height() < height) {
      out << button->objectName() + ": " + button->text();
    }
  }
  // The names and texts are returned instead of a count, so that comparing with an empty list
  // prints which widgets were squeezed.
  return out;
}

// At the sizes people see (the initial size, the minimum size, a maximised
// window on a full-HD screen), with every kind's fields: nothing is elided or
// cut off, and the buttons stay where they are whatever the status and job
// lines say, the longest of them included, and while a diagnosis runs. The
// footer's two buttons lie whole inside the window, apart.
TEST(ConnectorWindow, AtEverySizeNothingIsCutAndTheButtonsStayWhereTheyAre) {
  const QSize sizes[] = {{650, 830}, {600, 780}, {1920, 1040}};
  for (const PrinterKind& kind : PRINTER_KINDS) {
    for (QSize size : sizes) {
      SCOPED_TRACE(std::string(kind.name) + " at " + std::to_string(size.width()) + "x" +
                   std::to_string(size.height()));
      Harness h;
      h.paste(code_for(code_record(kind.name)));
      h.window->resize(size);
      QTest::qWait(100);
      ASSERT_EQ(h.window->size(), size);
      EXPECT_LE(h.window->layout()->totalHeightForWidth(size.width()), size.height());
      EXPECT_EQ(squeezed(*h.window), QStringList());
      auto area = [&](const char* name) {
        QPushButton* button = h.button(name);
        return QRect(button->mapTo(h.window.get(), QPoint()), button->size());
      };
      auto places = [&] {
        QStringList out;
        for (const char* name : {"connect", "recent", "diagnose"}) {
          const QRect at = area(name);
          out << QString("%1 at %2,%3").arg(name).arg(at.x()).arg(at.y());
        }
        return out;
      };
      const QStringList where = places();
      for (const char* name : {"recent", "diagnose"}) {
        EXPECT_TRUE(h.window->rect().contains(area(name))) << name;
      }
      EXPECT_FALSE(area("recent").intersects(area("diagnose")));
      for (const QString& line :
           {qtext(LINE_READY), qtext(LINE_INTERRUPTED), qtext(LINE_UNAVAILABLE),
            qtext(LINE_STORAGE), qtext(LINE_REMOVED), QString(texts::COULD_NOT_CONNECT)}) {
        for (bool job : {false, true}) {
          h.window->set_status(line, LineClass::connected);
          h.window->set_job_line(job ? LINE_NOT_SENT_MISMATCH : "");
          QTest::qWait(10);
          EXPECT_EQ(places(), where) << line.toStdString() << (job ? " with the job line" : "");
          EXPECT_EQ(squeezed(*h.window), QStringList()) << line.toStdString();
        }
      }
      // The longest status line the window shows: a Kobra X check's answer.
      h.window->set_status(qtext(kobra::UNREACHABLE_MESSAGE), LineClass::note);
      QTest::qWait(10);
      EXPECT_EQ(places(), where) << "the longest status line";
      EXPECT_EQ(squeezed(*h.window), QStringList()) << "the longest status line";
      // The button's text while a diagnosis runs.
      h.button("diagnose")->setText(texts::DIAGNOSING_BUTTON);
      QTest::qWait(10);
      EXPECT_EQ(places(), where) << "while diagnosing";
      EXPECT_EQ(squeezed(*h.window), QStringList()) << "while diagnosing";
    }
  }
}

TEST(ConnectorWindow, PairingCodeChoosesFieldsHelpScanRowAndCheckButton) {
  struct Case {
    std::string kind;
    bool address, key, username, scan, check;
    WindowText help;
  };
  const std::vector<Case> cases = {
      {"octoprint", true, true, false, true, false, texts::HELP_OCTOPRINT},
      {"moonraker", true, true, false, true, false, texts::HELP_MOONRAKER},
      {"prusalink", true, true, true, true, false, texts::HELP_PRUSALINK},
      {"anycubic-lan", true, false, false, true, true, texts::HELP_KOBRA},
      {"bambu-connect", false, false, false, false, false, texts::HELP_BAMBU},
  };
  for (const auto& c : cases) {
    Harness h;
    h.paste("  " + code_for(code_record(c.kind)) + "\n");
    EXPECT_EQ(h.group_shown(h.entry("address")), c.address) << c.kind;
    EXPECT_EQ(h.group_shown(h.entry("key")), c.key) << c.kind;
    EXPECT_EQ(h.group_shown(h.entry("username")), c.username) << c.kind;
    EXPECT_EQ(h.shown("scanRow"), c.scan) << c.kind;
    EXPECT_EQ(!child<QComboBox>(*h.window, "candidates")->parentWidget()->isHidden(), c.scan);
    EXPECT_EQ(h.button("check")->isEnabled(), c.check) << c.kind;
    EXPECT_EQ(child<QLabel>(*h.window, "help")->text(), c.help) << c.kind;

    // A code that does not decode changes nothing, the check button included.
    h.paste("VX1.foreign");
    EXPECT_EQ(h.group_shown(h.entry("address")), c.address) << c.kind;
    EXPECT_EQ(h.button("check")->isEnabled(), c.check) << c.kind;
  }
  Harness foreign;
  foreign.paste("hello");
  EXPECT_FALSE(foreign.group_shown(foreign.entry("address")));
  EXPECT_EQ(child<QLabel>(*foreign.window, "help")->text(), texts::HELP_INITIAL);
}

TEST(ConnectorWindow, FindPrinterRefusalsAndResults) {
  std::atomic<int> searches{0};
  std::string seen_scope, seen_kind;
  WindowServices services = WindowServices::real();
  services.discover = [&](std::string_view scope, std::string_view kind, auto&&) {
    ++searches;
    seen_scope = scope;
    seen_kind = kind;
    if (scope == "10.0.0.0/8") throw ConnectorError("Choose a smaller subnet.");
    if (scope == "broken") throw std::runtime_error("socket trouble at 10.0.0.7");
    return merged_printers({}, {"http://192.168.1.20:7125", "http://192.168.1.31:7125"}, kind);
  };
  Harness h(services);

  h.button("find")->click();
  EXPECT_TRUE(h.wait_status(texts::PASTE_CODE_FIRST));

  h.paste(code_for(code_record("bambu-connect")));
  h.button("find")->click();
  EXPECT_TRUE(h.wait_status(texts::BAMBU_DISCOVERS));
  EXPECT_TRUE(h.dialogs->asked.isEmpty());

  h.paste(code_for(code_record("moonraker")));
  h.dialogs->answers = {false};
  h.button("find")->click();
  ASSERT_EQ(h.dialogs->asked.size(), 1);
  EXPECT_EQ(h.dialogs->asked[0],
            "Find printer: Check 192.168.1.0/24 for moonraker printers? This sends only identity "
            "requests, never movement or print commands.");
  EXPECT_EQ(searches, 0);

  h.dialogs->answers = {true};
  h.button("find")->click();
  EXPECT_TRUE(h.wait_status("Found 2 candidate(s). Choose an address from the list."));
  EXPECT_EQ(seen_scope, "192.168.1.0/24");
  EXPECT_EQ(seen_kind, "moonraker");
  auto* list = child<QComboBox>(*h.window, "candidates");
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->itemText(0), "http://192.168.1.20:7125");
  // Choosing an entry sets the address that Connect uses.
  list->setCurrentIndex(1);
  Q_EMIT list->activated(1);
  EXPECT_EQ(h.entry("address")->text(), "http://192.168.1.31:7125");

  struct Outcome {
    const char* scope;
    QString status;
  };
  for (const auto& o : {Outcome{"10.0.0.0/8", "Choose a smaller subnet."},
                        Outcome{"broken", texts::DISCOVERY_FAILED}}) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !h.window->link()->busy(); }, 5000));
    h.entry("subnet")->setText(o.scope);
    h.dialogs->answers = {true};
    h.button("find")->click();
    EXPECT_TRUE(h.wait_status(o.status)) << o.scope;
  }
}

// The list shows what each printer calls itself beside its address; picking
// one puts the address itself into the field.
TEST(ConnectorWindow, FindPrinterListsPrintersByTheirNames) {
  WindowServices services = WindowServices::real();
  services.discover = [&](std::string_view, std::string_view kind, auto&&) {
    FoundPrinter named;
    named.kind = "octoprint";
    named.address = "http://192.168.178.23:80";
    named.host = "192.168.178.23";
    named.port = 80;
    named.name = "OctoPrint instance on octopi";
    return merged_printers({named}, {"http://192.168.178.23:80", "http://192.168.178.40:80"}, kind);
  };
  Harness h(services);
  h.paste(code_for(code_record("octoprint")));
  h.dialogs->answers = {true};
  h.button("find")->click();
  EXPECT_TRUE(h.wait_status("Found 2 candidate(s). Choose an address from the list."));
  auto* list = child<QComboBox>(*h.window, "candidates");
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->itemText(0), "OctoPrint on octopi \u2014 192.168.178.23");
  EXPECT_EQ(list->itemText(1), "http://192.168.178.40:80");
  list->setCurrentIndex(0);
  Q_EMIT list->activated(0);
  EXPECT_EQ(h.entry("address")->text(), "http://192.168.178.23:80");
  EXPECT_EQ(list->currentIndex(), 0);
}

// Beside the subnet field the window names this computer's own home subnet
// when the field's is another, and one click puts it there.
TEST(ConnectorWindow, OffersThisComputersOwnSubnetBesideTheField) {
  Harness h;
  *h.own_subnet = Subnet{0xC0A8B200ul, 24};  // 192.168.178.0/24
  h.paste(code_for(code_record("octoprint")));
  auto* note = child<QLabel>(*h.window, "subnetNote");
  struct Case {
    const char* typed;
    bool offered;
  } cases[] = {
      {"192.168.178.0/24", false},
      {"192.168.1.0/24", true},
      {"192.168.178.64/26", false},
      {"not a subnet", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    h.entry("subnet")->setText(c.typed);
    EXPECT_EQ(h.shown("subnetNote"), c.offered);
    EXPECT_EQ(h.shown("useSubnet"), c.offered);
  }
  h.entry("subnet")->setText(texts::SUBNET_INITIAL);
  EXPECT_EQ(note->text(), "This computer is on 192.168.178.0/24.");
  h.button("useSubnet")->click();
  EXPECT_EQ(h.entry("subnet")->text(), "192.168.178.0/24");
  EXPECT_FALSE(h.shown("subnetNote"));

  // Without a home interface there is nothing to offer.
  h.own_subnet->reset();
  h.entry("subnet")->setText(texts::SUBNET_INITIAL);
  EXPECT_FALSE(h.shown("useSubnet"));
}

// A ".local" name typed as the address is looked up before pairing: the
// pairing gets the address found, the field keeps the name and the address
// shows under it; a refused name stops there with its sentence.
TEST(ConnectorWindow, ALocalNameIsLookedUpBeforePairing) {
  std::vector<std::string> paired_at;
  WindowServices services = WindowServices::real();
  services.resolve_name = [](const std::string& typed) {
    if (typed.find("cloudy") != std::string::npos) {
      throw ConnectorError(USE_LOCAL_IP.str() + " " + LOCAL_NAME_OFF_HOME.str());
    }
    return LocalName{"octopi.local", "192.168.178.23", "http://192.168.178.23:5000"};
  };
  services.pair = [&](const PairRequest& request, auto&&...) -> ConnectionRecord {
    paired_at.push_back(request.address);
    throw ConnectorError("Pairing refused.");
  };
  Harness h(services);
  h.paste(code_for(code_record("octoprint")));
  h.entry("address")->setText("http://octopi.local:5000");
  h.button("connect")->click();
  EXPECT_TRUE(h.wait_status("Pairing refused."));
  EXPECT_EQ(paired_at, std::vector<std::string>{"http://192.168.178.23:5000"});
  EXPECT_EQ(h.entry("address")->text(), "http://octopi.local:5000");
  ASSERT_TRUE(h.shown("addressFound"));
  EXPECT_EQ(child<QLabel>(*h.window, "addressFound")->text(), "octopi.local is at 192.168.178.23.");

  h.entry("address")->setText("cloudy.local");
  EXPECT_FALSE(h.shown("addressFound"));
  h.paste(code_for(code_record("octoprint")));
  h.button("connect")->click();
  EXPECT_TRUE(
      h.wait_status(QString::fromStdString(USE_LOCAL_IP.str() + " " + LOCAL_NAME_OFF_HOME.str())));
  EXPECT_EQ(paired_at.size(), 1u);
}

// The drop-down shows a typed or resumed address as it shows a found one,
// not greyed like a hint.
TEST(ConnectorWindow, TheDropDownShowsATypedAddressLikeAFoundOne) {
  const std::string address = "http://192.168.1.20:7125";
  WindowServices services = WindowServices::real();
  services.discover = [&](std::string_view, std::string_view kind, auto&&) {
    return merged_printers({}, {address}, kind);
  };
  Harness h(services);
  auto* list = child<QComboBox>(*h.window, "candidates");
  h.paste(code_for(code_record("moonraker")));
  h.entry("address")->setText(QString::fromStdString(address));
  ASSERT_EQ(list->count(), 0);
  QImage typed = list->grab().toImage();

  h.dialogs->answers = {true};
  h.button("find")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->currentIndex() == 0; }, 10000));
  EXPECT_TRUE(list->grab().toImage() == typed) << "drawn differently";
}

TEST(ConnectorWindow, ConnectDoesNothingWhileAScanRuns) {
  Gate gate;
  std::atomic<int> pairings{0};
  WindowServices services = WindowServices::real();
  services.discover = [&](std::string_view, std::string_view, auto&&) {
    gate.wait();
    return std::vector<FoundPrinter>{};
  };
  services.pair = [&](auto&&...) -> ConnectionRecord {
    ++pairings;
    throw ConnectorError("not reached");
  };
  Harness h(services);
  h.paste(code_for(code_record("octoprint")));
  h.dialogs->answers = {true};
  h.button("find")->click();
  ASSERT_TRUE(h.window->link()->busy());
  h.button("connect")->click();
  EXPECT_EQ(h.button("connect")->text(), texts::CONNECT_BUTTON);
  gate.open();
  EXPECT_TRUE(h.wait_status(texts::NOTHING_FOUND));
  EXPECT_EQ(pairings, 0);
}

TEST(ConnectorWindow, ConnectWhileAnAgentRunsAsksToStopFirst) {
  fakes::FakeCloud cloud(TOKEN);
  cloud.start();
  Json record = paired_record("octoprint", cloud);

  std::atomic<int> pairings{0};
  WindowServices services = WindowServices::real();
  services.make_agent = &quick_agent;
  services.pair = [&](const PairRequest& request, bool, const std::filesystem::path&,
                      const LogSink& progress, const LanConsent& lan) -> ConnectionRecord {
    ++pairings;
    EXPECT_EQ(request.address, "192.168.1.50");
    EXPECT_EQ(request.key, "secret-key");
    EXPECT_FALSE(lan.given);
    progress({"Checking printer connection…", LineClass::working});
    return connection_record(record);
  };
  Harness h(services);
  h.paste(code_for(code_record("octoprint")));
  h.entry("address")->setText(" 192.168.1.50 ");
  h.entry("key")->setText("secret-key");
  h.button("connect")->click();
  EXPECT_EQ(h.button("connect")->text(), texts::CONNECTING_BUTTON);
  EXPECT_FALSE(h.button("connect")->isEnabled());
  ASSERT_TRUE(cloud.wait_for("poll", 1));
  EXPECT_TRUE(QTest::qWaitFor([&] { return h.button("connect")->isEnabled(); }, 10000));
  EXPECT_EQ(h.entry("code")->text(), "") << "a successful pairing clears the code";
  EXPECT_TRUE(h.wait_status("Connected · printer ready"));

  h.paste(code_for(code_record("octoprint")));
  h.button("connect")->click();
  EXPECT_EQ(h.dialogs->informed,
            QStringList{"Already connected: Stop the connector before changing its settings."});
  EXPECT_EQ(pairings, 1);

  h.button("stop")->click();
  EXPECT_EQ(h.window->status(), texts::STOPPED);
  auto first = h.window->link()->current_agent();
  EXPECT_TRUE(h.window->link()->current_stop()->is_set());
  h.button("connect")->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return pairings == 2; }, 10000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return h.window->link()->current_agent() != first; }, 10000));
  h.button("stop")->click();
}

TEST(ConnectorWindow, AConnectionTheServiceRemovedCanBePairedAgain) {
  fakes::FakeCloud cloud(TOKEN);
  cloud.fail("poll", 401);
  cloud.start();
  Json record = paired_record("octoprint", cloud);
  std::atomic<int> pairings{0};
  WindowServices services = WindowServices::real();
  services.make_agent = &quick_agent;
  services.pair = [&](auto&&...) {
    ++pairings;
    return connection_record(record);
  };
  Harness h(services);
  h.paste(code_for(code_record("octoprint")));
  h.button("connect")->click();
  ASSERT_TRUE(h.wait_status(qtext(LINE_REMOVED)));
  // The help line says what mends it: this printer, paired again.
  EXPECT_EQ(child<QLabel>(*h.window, "help")->text(), texts::HELP_PAIR_AGAIN);
  // The loop has ended: the connector no longer counts as connected.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !h.window->link()->connected(); }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return h.button("connect")->isEnabled(); }, 10000));

  h.paste(code_for(code_record("octoprint")));
  h.button("connect")->click();
  EXPECT_TRUE(h.dialogs->informed.isEmpty());
  EXPECT_TRUE(cloud.wait_for("poll", 2));
  EXPECT_EQ(pairings, 2);
  EXPECT_TRUE(h.window->link()->connected());
  h.button("stop")->click();
}

// Lines of a stopped agent that arrive after Stop: a job's line shows on the
// job line, a state line not at all; the status line keeps saying stopped.
TEST(ConnectorWindow, AfterStopTheWindowSaysStoppedAndTheLastJobShowsBesideIt) {
  for (bool transfer : {true, false}) {
    SCOPED_TRACE(transfer ? "a transfer ends after Stop" : "a poll in flight is cut short");
    fakes::FakeCloud cloud(TOKEN);
    fakes::FakeStorage storage(cloud.http(), "/api/printer-connections/local-file");
    storage.set_content("0123456789");
    cloud.start();
    Json record = paired_record("octoprint", cloud);
    record["development"] = true;  // files come from the local service
    if (transfer) {
      // The storage stops after 4 of the 10 bytes, which leaves the transfer under way when Stop
      // is clicked.
      storage.stall_after(4);
      cloud.add_job({{"id", "00000000-0000-4000-8000-000000000001"},
                     {"kind", "upload"},
                     {"sha256", fakes::sha256_hex("0123456789")},
                     {"expires", "2999-01-01T00:00:00Z"},
                     {"downloadUrl", cloud.origin() + "/api/printer-connections/local-file?f=1"},
                     {"bytes", 10}});
    } else {
      // The very first poll is held, so the agent has had nothing to report yet. This is what
      // allows the test to expect an empty list of lines at the end.
      cloud.hold("poll");
    }
    HeardLines heard;
    WindowServices services = WindowServices::real();
    services.make_agent = heard.maker();
    services.pair = [&](auto&&...) { return connection_record(record); };
    Harness h(services);
    h.paste(code_for(code_record("octoprint")));
    h.button("connect")->click();
    // Stop must land in the middle of the work, so the test goes on only when the download has
    // stalled or the poll has reached the service.
    ASSERT_TRUE(transfer ? storage.wait_stalled() : cloud.wait_for("poll", 1));
    h.button("stop")->click();
    if (transfer) {
      storage.release();
      ASSERT_TRUE(heard.wait_for(LINE_NOT_SENT_STOPPED));
    } else {
      // The stop ends the poll on its way: the stopped agent says nothing more.
      QTest::qWait(2500);
      cloud.release();
      std::lock_guard lock(heard.mutex);
      EXPECT_TRUE(heard.lines.empty());
    }
    EXPECT_EQ(h.window->status(), texts::STOPPED);
    auto* job = child<QLabel>(*h.window, "job");
    ASSERT_NE(job, nullptr);
    // The job line starts with its time: from "14:05 · text", the part after the first separator
    // is "text". With no job line the result is empty.
    EXPECT_EQ(job->text().section(" · ", 1), transfer ? LINE_NOT_SENT_STOPPED : "");
    EXPECT_EQ(job->isHidden(), !transfer);
  }
}

// A transfer shows while it runs, with its step, size and percentage; when
// it ends, the job's line shows in its place with the time it came, and the
// status line goes on saying how the connection is.
TEST(ConnectorWindow, ATransferShowsItsProgressThenTheJobLineWithItsTime) {
  fakes::FakeCloud cloud(TOKEN);
  fakes::FakeStorage storage(cloud.http(), "/api/printer-connections/local-file");
  storage.set_content("0123456789");
  cloud.start();
  Json record = paired_record("octoprint", cloud);
  record["development"] = true;
  auto job = [&](int n) {
    return Json{{"id", "00000000-0000-4000-8000-00000000000" + std::to_string(n)},
                {"kind", "upload"},
                {"sha256", fakes::sha256_hex("0123456789")},
                {"expires", "2999-01-01T00:00:00Z"},
                {"downloadUrl", cloud.origin() + "/api/printer-connections/local-file?f=1"},
                {"bytes", 10}};
  };
  storage.stall_after(4);
  cloud.add_job(job(1));
  WindowServices services = WindowServices::real();
  services.make_agent = &quick_agent;
  services.pair = [&](auto&&...) { return connection_record(record); };
  Harness h(services);
  h.paste(code_for(code_record("octoprint")));
  h.button("connect")->click();
  ASSERT_TRUE(storage.wait_stalled());

  auto* bar = child<QProgressBar>(*h.window, "progress");
  auto* activity = child<QLabel>(*h.window, "activityText");
  auto* line = child<QLabel>(*h.window, "job");
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isVisible() && bar->value() == 40; }, 10000));
  // Done and total; the rate follows once two readings lie apart.
  EXPECT_TRUE(activity->text().startsWith(QString(texts::DOWNLOADING).arg("4 of 10 bytes")))
      << activity->text().toStdString();
  EXPECT_TRUE(line->isHidden());

  // The download breaks off, and the storage refuses to hand the file out
  // again, so the job ends before anything was sent.
  storage.set_status(503);
  storage.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return line->isVisible(); }, 10000));
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(line->text().section(" · ", 1), LINE_NOT_SENT);
  QTime at = QTime::fromString(line->text().section(" · ", 0, 0), "HH:mm");
  ASSERT_TRUE(at.isValid()) << line->text().toStdString();
  EXPECT_LE(std::abs(at.secsTo(QTime::currentTime())), 120);

  // The next job's outcome replaces it; the connection's state stays above.
  storage.set_status(200);
  storage.stall_after(std::string::npos);
  cloud.add_job(job(2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return line->text().endsWith(qtext(LINE_UPLOADED)); }, 10000));
  EXPECT_TRUE(h.wait_status(qtext(LINE_READY)));
  h.button("stop")->click();
}

// A search shows that it runs: first the wait for announcements, then the
// addresses checked and answering; the count stays once the result is there.
TEST(ConnectorWindow, FindPrinterShowsItsProgressAndHowManyAnswered) {
  Gate gate;
  WindowServices services = WindowServices::real();
  services.discover = [&](std::string_view, std::string_view kind,
                          const SearchProgressSink& progress) {
    progress(SearchProgress{0, 0, 0, true});
    gate.wait();
    progress(SearchProgress{0, 254, 0, false});
    progress(SearchProgress{120, 254, 2, false});
    progress(SearchProgress{254, 254, 3, false});
    return merged_printers({}, {"http://192.168.1.20"}, kind);
  };
  Harness h(services);
  h.paste(code_for(code_record("anycubic-lan")));
  h.dialogs->answers = {true};
  h.button("find")->click();
  auto* bar = child<QProgressBar>(*h.window, "progress");
  auto* activity = child<QLabel>(*h.window, "activityText");
  ASSERT_TRUE(QTest::qWaitFor([&] { return activity->text() == texts::ANNOUNCING; }, 10000));
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->maximum(), 0) << "a busy bar while nothing can be counted";
  EXPECT_EQ(h.window->status(), texts::LOOKING);

  gate.open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->value() == 254; }, 10000));
  EXPECT_TRUE(h.wait_status("Found 1 candidate(s). Choose an address from the list."));
  EXPECT_EQ(activity->text(), QString(texts::SEARCHING).arg(254).arg(254).arg(3));
  EXPECT_TRUE(activity->isVisible());
  EXPECT_FALSE(bar->isVisible());
}

// The Recent jobs view lists the journal's jobs newest first: time, a short
// id, kind, size and outcome, with the sentence for an unknown outcome, and
// no full id; without a journal, or with one that cannot be read, it says so.
TEST(ConnectorWindow, RecentJobsListsTheJournalAsTheUserReadsIt) {
  const std::string upload_id = "a1b2c3d4-0000-4000-8000-000000000001";
  const std::string start_id = "e5f6a7b8-0000-4000-8000-000000000002";
  const std::string failed_id = "99990000-0000-4000-8000-000000000003";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> seed;
    std::vector<QStringList> rows;
    std::optional<WindowText> note;
  };
  const std::int64_t at = QDateTime(QDate(2026, 12, 15), QTime(14, 32)).toMSecsSinceEpoch();
  const Case cases[] = {
      {"no journal", [](const auto&) {}, {}, texts::RECENT_NONE},
      {"jobs",
       [&](const std::filesystem::path& dir) {
         Journal journal(dir / JOURNAL_FILE);
         journal.record({.id = failed_id,
                         .connection = "c",
                         .kind = "upload",
                         .hash = "h",
                         .recorded_ms = 0,
                         .bytes = {}});  // recorded before jobs had details
         journal.write_outcome(failed_id, JobOutcome::failed, std::nullopt);
         journal.record({.id = upload_id,
                         .connection = "c",
                         .kind = "upload",
                         .hash = "h",
                         .recorded_ms = at,
                         .bytes = 200'000'000});
         journal.write_outcome(upload_id, JobOutcome::succeeded, "local/a.gcode");
         journal.record({.id = start_id,
                         .connection = "c",
                         .kind = "start",
                         .hash = "h",
                         .recorded_ms = at + 60'000,
                         .bytes = {}});
       },
       {{"15 Dec 14:33", "e5f6a7b8", "Start", "—", QString("Unknown. ") + LINE_MAYBE_SENT},
        {"15 Dec 14:32", "a1b2c3d4", "Upload", "200.0 MB", "Succeeded"},
        {"—", "99990000", "Upload", "—", "Failed"}},
       std::nullopt},
      {"unreadable journal",
       [](const std::filesystem::path& dir) {
         std::ofstream(dir / JOURNAL_FILE) << std::string(4096, 'x');
       },
       {},
       texts::RECENT_UNREADABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.seed(h.folder.path());
    h.button("recent")->click();
    QDialog* view = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          view = h.window->findChild<QDialog*>("recentJobs");
          return view != nullptr && view->isVisible();
        },
        10000));
    auto* list = view->findChild<QTreeWidget*>("recentList");
    auto* note = view->findChild<QLabel*>("recentNote");
    if (c.note) {
      ASSERT_NE(note, nullptr);
      EXPECT_EQ(note->text(), QString(*c.note));
      EXPECT_EQ(list, nullptr);
    } else {
      ASSERT_NE(list, nullptr);
      ASSERT_EQ(list->topLevelItemCount(), static_cast<int>(c.rows.size()));
      for (int r = 0; r < list->topLevelItemCount(); ++r) {
        QStringList shown;
        for (int col = 0; col < list->columnCount(); ++col)
          shown << list->topLevelItem(r)->text(col);
        EXPECT_EQ(shown, c.rows[static_cast<std::size_t>(r)]);
        EXPECT_FALSE(shown.join(' ').contains("-0000-")) << "a full id";
      }
    }
    view->close();
  }
}

// A row shows the id's first eight characters, never a cut inside one.
TEST(RecentJobs, CutsTheIdByCharacters) {
  RecentJob job;
  job.id = "abcdefg\xc3\xa9-0000-4000-8000-000000000001";
  EXPECT_EQ(recent_job_row(job).at(1), QString::fromUtf8("abcdefg\xc3\xa9"));
  job.id =
      "\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89\xe5\x9b\x9b\xe4\xba\x94\xe5\x85\xad"
      "\xe4\xb8\x83\xe5\x85\xab\xe4\xb9\x9d";  // nine three-byte characters
  EXPECT_EQ(recent_job_row(job).at(1).size(), 8);
}

// Diagnose runs the self-check on a worker while its button says so, hands
// it the running agent's last results only while an agent runs (so that the
// check does not call the service beside it), then shows the report.
TEST(ConnectorWindow, DiagnoseRunsOnAWorkerWithTheRunningAgentsResults) {
  fakes::FakeCloud cloud(TOKEN);
  cloud.start();
  Json record = paired_record("octoprint", cloud);
  struct Asked {
    std::thread::id thread;
    std::filesystem::path directory;
    bool development;
    std::optional<AgentHealth> running;
  };
  std::mutex mutex;
  std::vector<Asked> asked;
  auto gate = std::make_shared<Gate>();
  const DoctorReport report{
      {{"data-folder", "Data folder", Verdict::ok, "It is writable.", ""},
       {"printer-status", "Printer", Verdict::failed, "No answer.", "Check the printer address."}}};
  WindowServices services = WindowServices::real();
  services.make_agent = &quick_agent;
  services.pair = [&](auto&&...) { return connection_record(record); };
  services.diagnose = [&, gate](const std::filesystem::path& directory, bool development,
                                const DoctorSeams& seams) {
    {
      std::lock_guard lock(mutex);
      asked.push_back({std::this_thread::get_id(), directory, development, seams.running});
    }
    gate->wait();
    return report;
  };
  Harness h(services);
  QPushButton* diagnose = h.button("diagnose");
  // Waits for the report of a press, checks it and closes it; what that
  // press asked the check.
  auto reported = [&]() -> Asked {
    QDialog* view = nullptr;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          view = h.window->findChild<QDialog*>("diagnosis");
          return view != nullptr && view->isVisible();
        },
        10000));
    if (view == nullptr) return {};
    auto* text = view->findChild<QPlainTextEdit*>("diagnosisReport");
    EXPECT_NE(text, nullptr);
    if (text != nullptr) {
      EXPECT_EQ(text->toPlainText() + "\n", QString::fromStdString(doctor_text(report)));
    }
    EXPECT_EQ(child<QLabel>(*view, "diagnosisSummary")->text(), texts::DIAGNOSIS_ONE);
    EXPECT_TRUE(diagnose->isEnabled());
    EXPECT_EQ(diagnose->text(), texts::DIAGNOSE_BUTTON);
    view->close();
    std::lock_guard lock(mutex);
    return asked.empty() ? Asked{} : asked.back();
  };

  // No connection: the check asks the service itself. It waits at the gate,
  // off the UI thread, which goes on meanwhile.
  diagnose->click();
  EXPECT_FALSE(diagnose->isEnabled());
  EXPECT_EQ(diagnose->text(), texts::DIAGNOSING_BUTTON);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        std::lock_guard lock(mutex);
        return !asked.empty();
      },
      10000));
  EXPECT_TRUE(h.window->findChildren<QDialog*>("diagnosis").isEmpty());
  gate->open();
  Asked alone = reported();
  EXPECT_NE(alone.thread, std::this_thread::get_id());
  EXPECT_EQ(alone.directory, h.folder.path());
  EXPECT_FALSE(alone.development);
  EXPECT_FALSE(alone.running.has_value());

  // While the connector runs: what its agent last heard from the service and
  // the printer.
  h.paste(code_for(code_record("octoprint")));
  h.button("connect")->click();
  ASSERT_TRUE(h.wait_status(qtext(LINE_READY)));
  diagnose->click();
  Asked running = reported();
  ASSERT_TRUE(running.running.has_value());
  EXPECT_EQ(running.running->service, AgentHealth::Service::answered);
  ASSERT_TRUE(running.running->printer.has_value());
  EXPECT_EQ(running.running->printer->outcome, StatusOutcome::ready);

  // A stopped agent's results are old news: the check asks for itself again.
  h.button("stop")->click();
  diagnose->click();
  Asked stopped = reported();
  EXPECT_FALSE(stopped.running.has_value());
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked.size(), 3U) << "one check per press";
}

// The report as the user reads it: the summary over it by how many steps
// need the user, the report's lines as selectable read-only text, and Copy
// report puts the whole report on the clipboard, whatever part of it is
// selected. A check that could not be carried out says so.
TEST(ConnectorWindow, TheDiagnosisShowsTheReportUnderItsSummaryAndCopiesItWhole) {
  auto at = [](Verdict verdict, const char* title) {
    return DoctorStep{"id", title, verdict, std::string(title) + " found this.",
                      verdict == Verdict::ok ? "" : "Do this."};
  };
  struct Case {
    const char* name;
    std::optional<DoctorReport> report;
    QString summary;
  };
  const Case cases[] = {
      {"all ok", DoctorReport{{at(Verdict::ok, "Data folder"), at(Verdict::ok, "Printer")}},
       texts::DIAGNOSIS_HEALTHY},
      {"one failure and what it kept from being checked",
       DoctorReport{{at(Verdict::ok, "Data folder"), at(Verdict::failed, "Vorlantix address"),
                     at(Verdict::skipped, "Vorlantix TLS")}},
       texts::DIAGNOSIS_ONE},
      {"a warning and a failure",
       DoctorReport{{at(Verdict::warning, "Saved connection"), at(Verdict::failed, "Printer"),
                     at(Verdict::skipped, "Clock")}},
       QString(texts::DIAGNOSIS_SOME).arg(2)},
      {"nothing failed, one step not checked",
       DoctorReport{{at(Verdict::ok, "Data folder"), at(Verdict::skipped, "Free space")}},
       texts::DIAGNOSIS_UNCHECKED},
      {"no report", std::nullopt, texts::DIAGNOSIS_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosisDialog view(nullptr, c.report);
    view.show();
    EXPECT_EQ(child<QLabel>(view, "diagnosisSummary")->text(), c.summary);
    auto* text = view.findChild<QPlainTextEdit*>("diagnosisReport");
    auto* copy = view.findChild<QPushButton*>("copyReport");
    if (!c.report) {
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(copy, nullptr);
      continue;
    }
    ASSERT_NE(text, nullptr);
    ASSERT_NE(copy, nullptr);
    const QString whole = QString::fromStdString(doctor_text(*c.report));
    const QStringList lines = text->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), static_cast<qsizetype>(c.report->steps.size()));
    for (std::size_t i = 0; i < c.report->steps.size(); ++i) {
      EXPECT_TRUE(lines[static_cast<qsizetype>(i)].contains(
          QString::fromStdString(c.report->steps[i].title)));
    }
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_TRUE(text->textInteractionFlags().testFlags(Qt::TextSelectableByMouse |
                                                       Qt::TextSelectableByKeyboard));
    EXPECT_EQ(text->accessibleName(), texts::A11Y_REPORT);
    EXPECT_EQ(copy->accessibleDescription(), texts::A11Y_COPY_REPORT);
    // Tab goes from the report to Copy, then Close.
    auto next_tab = [&](QWidget* from) {
      QWidget* at = from->nextInFocusChain();
      while (at != from && !(at->isVisibleTo(&view) && (at->focusPolicy() & Qt::TabFocus)))
        at = at->nextInFocusChain();
      return at;
    };
    EXPECT_EQ(next_tab(text), copy);
    EXPECT_EQ(next_tab(copy), view.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close));

    QTextCursor part = text->textCursor();
    part.setPosition(2);
    part.setPosition(7, QTextCursor::KeepAnchor);
    text->setTextCursor(part);
    QGuiApplication::clipboard()->setText("before");
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    copy->click();
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    // The version and the moment, the summary, then the whole report.
    const QString copied = QGuiApplication::clipboard()->text();
    const QString from = copied.section('\n', 0, 0);
    const QString prefix = QString(texts::REPORT_FROM).arg(QString::fromUtf8(VERSION), "");
    ASSERT_TRUE(from.startsWith(prefix)) << from.toStdString();
    const QDateTime at = QDateTime::fromString(from.mid(prefix.size()), Qt::ISODate);
    EXPECT_TRUE(at.isValid() && at >= before && at <= after) << from.toStdString();
    EXPECT_EQ(copied.section('\n', 1, 1), c.summary);
    EXPECT_EQ(copied.section('\n', 2), QString("\n") + whole);
    EXPECT_EQ(copy->text(), texts::REPORT_COPIED);
  }
}

TEST(ConnectorWindow, StopWhileConnectIsPairingStartsNoAgent) {
  fakes::FakeCloud cloud(TOKEN);
  cloud.start();
  Json record = paired_record("octoprint", cloud);

  // The gate is shared with the pairing call, which holds its own copy of the pointer.
  auto gate = std::make_shared<Gate>();
  std::atomic<int> pairings{0};
  WindowServices services = WindowServices::real();
  services.make_agent = &quick_agent;
  services.pair = [&, gate](auto&&...) {
    ++pairings;
    gate->wait();
    return connection_record(record);
  };
  Harness h(services);
  h.paste(code_for(code_record("octoprint")));
  h.button("connect")->click();
  // Stop is clicked only once the pairing call has begun. Otherwise the test could pass because
  // the pairing never started.
  ASSERT_TRUE(QTest::qWaitFor([&] { return pairings == 1; }, 10000));
  h.button("stop")->click();
  gate->open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return h.button("connect")->isEnabled(); }, 10000));
  QTest::qWait(300);  // an agent launched anyway would poll at once, then every 50 ms
  // The pairing did return a good record after Stop. No poll shows that the record was not turned
  // into an agent.
  EXPECT_TRUE(cloud.calls("poll").empty());
  EXPECT_EQ(h.window->status(), texts::STOPPED);

  // The withdrawn start leaves the way open for the next Connect.
  h.paste(code_for(code_record("octoprint")));
  h.button("connect")->click();
  EXPECT_TRUE(cloud.wait_for("poll", 1));
  h.button("stop")->click();
}

TEST(ConnectorWindow, ConnectFailuresShowOneSentence) {
  WindowServices services = WindowServices::real();
  services.pair = [](const PairRequest& request, auto&&...) -> ConnectionRecord {
    // The window passes the text of the field on even though it does not decode, so the replaced
    // call can choose its failure by it. This message holds a token and an address and must give
    // way to the general sentence; the ConnectorError below is shown word for word.
    if (request.code == "plain") throw std::runtime_error("token abc at 192.168.1.5 refused");
    throw ConnectorError("Pairing code is incomplete.");
  };
  Harness h(services);
  h.paste("plain");
  h.button("connect")->click();
  EXPECT_TRUE(h.wait_status(texts::COULD_NOT_CONNECT));
  // Qt ignores click() on a disabled button, so without this wait the second attempt could be
  // lost.
  ASSERT_TRUE(QTest::qWaitFor([&] { return h.button("connect")->isEnabled(); }, 5000));
  h.paste("other");
  h.button("connect")->click();
  EXPECT_TRUE(h.wait_status("Pairing code is incomplete."));
  EXPECT_TRUE(QTest::qWaitFor([&] { return h.button("connect")->isEnabled(); }, 5000));
  EXPECT_EQ(h.button("connect")->text(), texts::CONNECT_BUTTON);
}

// After Connect the focus is where the user left it, or after a failure on
// the field to fix; never on Stop, where a key press would stop the
// connector.
TEST(ConnectorWindow, ConnectLeavesTheFocusWhereTheUserWasOrOnTheFieldToFix) {
  struct Case {
    const char* name;
    std::string kind;  // "": a code that does not decode
    std::optional<PairingStage> failed;
    const char* focus;
  };
  // The stage alone does not decide the field. At the stage code, text that does not decode sends
  // the focus to the code, but a code that decodes leaves the address as the thing to fix. For
  // bambu-connect the address field is hidden, so the focus stays on Connect.
  const std::vector<Case> cases = {
      {"paired", "octoprint", std::nullopt, "connect"},
      {"code refused", "", PairingStage::code, "code"},
      {"address refused", "octoprint", PairingStage::code, "address"},
      {"printer not reached", "octoprint", PairingStage::printer, "address"},
      {"code refused by the service", "octoprint", PairingStage::pairing, "code"},
      {"settings not saved", "octoprint", PairingStage::settings, "connect"},
      {"no Bambu Connect app", "bambu-connect", PairingStage::printer, "connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeCloud cloud(TOKEN);
    cloud.start();
    Json record = paired_record("octoprint", cloud);
    WindowServices services = WindowServices::real();
    services.make_agent = &quick_agent;
    services.pair = [&](auto&&...) {
      if (c.failed) throw PairingError({"Pairing failed.", LineClass::note}, *c.failed);
      return connection_record(record);
    };
    Harness h(services);
    h.paste(c.kind.empty() ? "hello" : code_for(code_record(c.kind)));
    h.entry("address")->setText("192.168.1.50");
    // A simulated mouse click moves the focus as a real one does; click() would leave it where it
    // was, and the test would start from the wrong place.
    QTest::mouseClick(h.button("connect"), Qt::LeftButton);  // the focus goes to Connect
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.button("connect")->isEnabled(); }, 10000));
    // Names the widget that has the focus within this window, or would get it when the window
    // becomes active, so the test does not need the window to be in front.
    QWidget* focus = h.window->focusWidget();
    EXPECT_EQ(focus ? focus->objectName() : "none", c.focus);
    h.window->link()->stop();
  }
}

TEST(ConnectorWindow, KobraPairingIsAskedFirstAndAllowedOnlyWhenConfirmed) {
  std::atomic<int> pairings{0};
  std::atomic<bool> allowed{false};
  WindowServices services = WindowServices::real();
  services.pair = [&](const PairRequest&, bool, const std::filesystem::path&, const LogSink&,
                      const LanConsent& lan) -> ConnectionRecord {
    // Records the consent that the window passes on, which must come from the answer to the
    // question and not be assumed.
    allowed = lan.given;
    ++pairings;
    throw ConnectorError("stop here");
  };
  Harness h(services);
  h.paste(code_for(code_record("anycubic-lan")));
  h.dialogs->answers = {false};
  h.button("connect")->click();
  // The question is answered within the click, so no wait is needed: after No, the pairing call
  // must not have been made at all.
  EXPECT_EQ(pairings, 0);
  EXPECT_TRUE(h.dialogs->asked.at(0).startsWith("Pair with Kobra X: Pair with this printer"));
  h.dialogs->answers = {true};
  h.button("connect")->click();
  EXPECT_TRUE(h.wait_status("stop here"));
  EXPECT_TRUE(allowed);
}

// The SHA-256 of a PEM certificate's DER bytes, in hex.
std::string der_sha256(const std::string& pem) {
  std::string body;
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);) {
    // Skips the BEGIN and END lines and joins the others, because a PEM body is the Base64 of the
    // DER bytes broken into lines. The hash is taken over the decoded bytes, as certificate
    // fingerprints are.
    if (line.rfind("-----", 0) != 0) body += line;
  }
  return fakes::sha256_hex(base64_decode(body).value_or(""));
}

std::string file_bytes(const std::filesystem::path& file) {
  // Binary mode keeps line ends as they are, so that two readings compare byte for byte on every
  // platform.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A Kobra X paired before whose pairing no longer holds (the printer was
// reset or replaced): Connect with a fresh code shows the certificate it has
// now beside the pinned one when they differ, and only Yes pairs it again,
// renewing the pin and the credentials so that its status reads again. No
// leaves every kept file as it was, and neither the printer nor the service
// hears a pairing request.
TEST(ConnectorWindow, PairingAKobraXAgainShowsBothCertificatesAndRenewsOnlyOnYes) {
  if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
  struct Case {
    const char* name;
    bool new_certificate;  // else the printer refuses the kept credentials
    bool yes;
  };
  const std::vector<Case> cases = {
      {"certificate changed, Yes", true, true},
      {"certificate changed, No", true, false},
      {"credentials refused, Yes", false, true},
  };
  fakes::TestSubnet subnet;
  fakes::TestAuthority earlier;  // the issuer of the certificate before the reset
  // Each case takes the next host number (50, 51, 52), so every rig has an address of its own in
  // the subnet.
  int host = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::KobraRig rig(subnet.address(host++));
    // The printer reports the state "free", which the window shows as idle in the status line
    // awaited after Yes.
    rig.firmware().set_report("status", Json::parse(R"({"data": {"state": "free"}})"));
    fakes::FakeCloud cloud("");  // the pairing makes the token
    cloud.start();
    Harness h(WindowServices::real(), true);

    // What the earlier pairing left: the connection record and the pairing store.
    Json record = paired_record("anycubic-lan", cloud);
    record["url"] = rig.url();
    save_config(record, h.folder.path());
    Json store = Json::object();
    store["url"] = rig.url();
    store["credentials"] = rig.credentials();
    // Sets up one cause at a time. With a new certificate the pinned one comes from another issuer
    // and differs from the rig's; otherwise the pin matches and only the password, changed below,
    // is out of date.
    const std::string pinned = c.new_certificate
                                   ? earlier.issue().cert_pem
                                   : rig.credentials()["serverCertificate"].get<std::string>();
    store["credentials"]["serverCertificate"] = pinned;
    if (!c.new_certificate) store["credentials"]["password"] = "outdated";
    const std::filesystem::path kept = h.folder.path() / kobra::PAIRING_STORE_FOLDER;
    save_config(store, kept);
    // Both files are read after they were saved and before Connect, so any write made on the way
    // to a No would show in the comparison.
    const std::string settings_before = file_bytes(h.folder.path() / SETTINGS_FILE);
    const std::string store_before = file_bytes(kept / SETTINGS_FILE);

    h.paste(code_for(code_record("anycubic-lan", cloud.origin())));
    h.entry("address")->setText(QString::fromStdString(rig.host()));
    h.dialogs->answers = {c.yes};
    h.button("connect")->click();
    // The question depends on what the printer presents now, so it comes some time after the
    // click, unlike a question asked at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !h.dialogs->asked.isEmpty(); }, 20000));
    const QString asked = h.dialogs->asked[0];
    if (c.new_certificate) {
      EXPECT_TRUE(asked.contains("Continue only if the printer was reset or replaced"))
          << asked.toStdString();
      // Spaces are removed and case is ignored, so the fingerprints may be shown in groups and in
      // either case.
      QString digits = QString(asked).remove(' ');
      auto at = [&](const std::string& pem) {
        return digits.indexOf(QString::fromStdString(der_sha256(pem)), 0, Qt::CaseInsensitive);
      };
      EXPECT_GE(at(pinned), 0) << asked.toStdString();
      // indexOf gives -1 for a missing text. As the pinned digest is at 0 or later, a greater
      // position proves both that the new one is present and that it stands after the pinned one.
      EXPECT_GT(at(rig.server_certificate().cert_pem), at(pinned)) << asked.toStdString();
    } else {
      // With an unchanged certificate there is nothing to compare, so the usual pairing question
      // is asked.
      EXPECT_EQ(asked, QString(texts::KOBRA_PAIR_TITLE) + ": " + texts::KOBRA_PAIR_QUESTION);
    }

    if (c.yes) {
      EXPECT_TRUE(QTest::qWaitFor(
          [&] { return h.window->status().startsWith("Connected · Kobra X beta · idle"); }, 30000))
          << h.window->status().toStdString();
      auto renewed = load_config(kept);
      ASSERT_TRUE(renewed);
      // Comparing all the credentials covers the certificate and the password at once, so each
      // case shows that its own outdated part was renewed.
      EXPECT_EQ(json_text((*renewed)["credentials"]), json_text(rig.credentials()));
      EXPECT_EQ(cloud.calls("pair").size(), 1u);
      h.button("stop")->click();
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return h.button("connect")->isEnabled(); }, 10000));
      EXPECT_EQ(file_bytes(h.folder.path() / SETTINGS_FILE), settings_before);
      EXPECT_EQ(file_bytes(kept / SETTINGS_FILE), store_before);
      // The certificate may be looked at before the question is asked, but no HTTP request may
      // have reached the printer, nor any call the service.
      EXPECT_TRUE(rig.http().http().requests().empty());
      EXPECT_TRUE(cloud.calls().empty());
    }
  }
}

TEST(ConnectorWindow, CheckPrinterRunsTheReadOnlyCheckForAKobraX) {
  std::string seen;
  WindowServices services = WindowServices::real();
  services.check = [&](const std::string& base) {
    seen = base;
    if (base == "http://10.1.1.1:18910") throw std::runtime_error("raw failure");
    if (base == "http://10.1.1.2:18910") throw NotHttpReplyError(NOT_HTTP_REPLY);
    kobra::IdentityVerdict verdict;
    verdict.status = kobra::IdentityVerdict::Status::identified;
    verdict.message = "Kobra X found.";
    return verdict;
  };
  Harness h(services);
  h.paste(code_for(code_record("anycubic-lan")));
  h.entry("address")->setText("8.8.8.8");
  h.button("check")->click();
  EXPECT_TRUE(
      h.wait_status("Use an address on your home network. Public and link-local "
                    "addresses are not supported."));
  h.entry("address")->setText("192.168.1.60");
  QTest::mouseClick(h.button("check"), Qt::LeftButton);
  EXPECT_TRUE(h.wait_status("Kobra X found."));
  EXPECT_EQ(seen, "http://192.168.1.60:18910");
  EXPECT_TRUE(QTest::qWaitFor([&] { return h.button("check")->isEnabled(); }, 5000));
  EXPECT_EQ(h.button("check")->text(), texts::CHECK_BUTTON);
  EXPECT_EQ(h.window->focusWidget(), h.button("check")) << "not on Connect";
  h.entry("address")->setText("10.1.1.1");
  h.button("check")->click();
  EXPECT_TRUE(h.wait_status(texts::CHECK_FAILED));
  // A port that answers without HTTP is said so, not lumped with other failures.
  EXPECT_TRUE(QTest::qWaitFor([&] { return h.button("check")->isEnabled(); }, 5000));
  h.entry("address")->setText("10.1.1.2");
  h.button("check")->click();
  EXPECT_TRUE(h.wait_status(qtext(NOT_HTTP_REPLY)));
}

// Pairing clears the code; Check then checks the paired printer, and its
// answer says what pairing brings.
TEST(ConnectorWindow, AfterAKobraXPairingCheckChecksThePairedPrinter) {
  fakes::FakeCloud cloud(TOKEN);
  cloud.start();
  Json record = paired_record("anycubic-lan", cloud);
  record["url"] = "http://192.168.1.60:18910";
  std::string seen;
  WindowServices services = WindowServices::real();
  services.make_agent = &quick_agent;
  services.pair = [&](auto&&...) { return connection_record(record); };
  services.check = [&](const std::string& base) {
    seen = base;
    return kobra::check_kobra(base, [](const std::string&, const FetchOptions&) {
      return Json{{"modelId", "20030"}, {"modelName", "Anycubic Kobra X"}};
    });
  };
  Harness h(services);
  h.paste(code_for(code_record("anycubic-lan")));
  h.entry("address")->setText("192.168.1.60");
  h.dialogs->answers = {true};
  h.button("connect")->click();
  ASSERT_TRUE(cloud.wait_for("poll", 1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return h.button("connect")->isEnabled(); }, 10000));
  EXPECT_EQ(h.entry("code")->text(), "");
  h.button("stop")->click();  // the agent's lines would cover the check's
  ASSERT_TRUE(h.button("check")->isEnabled());
  h.button("check")->click();
  EXPECT_TRUE(h.wait_status(qtext(kobra::IDENTIFIED_MESSAGE)));
  EXPECT_EQ(seen, "http://192.168.1.60:18910");
  EXPECT_TRUE(h.window->status().contains("pairing enables live status"));
}

TEST(ConnectorWindow, ClosingDuringAConnectLeavesTheWorkerToFinishSilently) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  WindowServices services = WindowServices::real();
  services.pair = [gate, finished](const PairRequest&, bool, const std::filesystem::path&,
                                   const LogSink& progress, const LanConsent&) -> ConnectionRecord {
    gate->wait();
    progress({"late progress line", LineClass::working});
    *finished = true;
    throw ConnectorError("late failure");
  };
  auto h = std::make_unique<Harness>(services);
  h->paste(code_for(code_record("octoprint")));
  h->button("connect")->click();
  auto link = h->window->link();
  h->window->close();
  h->window.reset();  // the widget is gone
  gate->open();
  EXPECT_TRUE(QTest::qWaitFor([&] { return finished->load() && !link->busy(); }, 10000));
  QTest::qWait(50);  // let anything wrongly posted arrive; ASan reports a touch of a dead widget
  EXPECT_TRUE(link->closing);
}

}  // namespace
}  // namespace vx

namespace vx {
namespace {

using namespace vx::test;

// A screen reader finds a name for every control and its role; Tab walks the
// controls in the order a person fills the window in; Enter in a field
// connects.
TEST(ConnectorWindow, AScreenReaderAndAKeyboardCanPair) {
  std::atomic<int> pairings{0};
  WindowServices services = WindowServices::real();
  services.pair = [&](auto&&...) -> ConnectionRecord {
    ++pairings;
    throw ConnectorError("Pairing refused.");
  };
  Harness h(services);
  h.paste(code_for(code_record("prusalink")));
  QTest::qWait(50);

  // Every control a person uses has a name and the role it is.
  int controls = 0;
  for (const AccessibleElement& e : accessible_elements(*h.window)) {
    switch (e.role) {
      case QAccessible::EditableText:
      case QAccessible::PushButton:
      case QAccessible::CheckBox:
      case QAccessible::ComboBox:
      case QAccessible::ProgressBar:
        ++controls;
        EXPECT_FALSE(e.name.isEmpty()) << e.object->objectName().toStdString();
        break;
      default:
        break;
    }
  }
  EXPECT_GE(controls, 12);
  const QString tree = accessibility_tree(*h.window).join('\n');
  for (const QString& line :
       {QString("EditableText: %1 (%2)").arg(texts::KEY_LABEL, texts::A11Y_KEY),
        QString("StaticText: %1 (%2)").arg(texts::STATUS_INITIAL, texts::A11Y_STATUS),
        QString("Button: %1").arg(texts::CONNECT_BUTTON),
        QString("Button: %1 (%2)").arg(texts::DIAGNOSE_BUTTON, texts::A11Y_DIAGNOSE)}) {
    EXPECT_TRUE(tree.contains(line)) << line.toStdString() << " in\n" << tree.toStdString();
  }

  // The Tab chain, from the code onwards, over what can take the focus now.
  QStringList chain;
  QWidget* at = h.entry("code");
  do {
    if (at->isVisibleTo(h.window.get()) && at->isEnabled() && (at->focusPolicy() & Qt::TabFocus)) {
      chain << at->objectName();
    }
    at = at->nextInFocusChain();
  } while (at != h.entry("code"));
  QStringList expected{"code",       "address", "key",  "username", "subnet",   "find",
                       "candidates", "connect", "stop", "recent",   "diagnose", "startAtLogin"};
  if (child<QWidget>(*h.window, "notificationArea")->isEnabled()) expected << "notificationArea";
  EXPECT_EQ(chain, expected);

  // Enter in the key field connects.
  h.entry("key")->setFocus();
  QTest::keyClick(h.entry("key"), Qt::Key_Return);
  EXPECT_TRUE(QTest::qWaitFor([&] { return pairings == 1; }, 10000));
  EXPECT_TRUE(h.wait_status("Pairing refused."));
}

// The status and job lines change where the focus is not: each new line is
// handed to screen readers once, and a poll that finds all as it was says
// nothing.
TEST(ConnectorWindow, ScreenReadersHearEachNewStatusAndJobLineOnce) {
  Harness h;
  QSignalSpy heard(h.window.get(), &ConnectorWindow::announced);
  const QTime at(14, 5);
  h.window->set_status(qtext(LINE_READY), LineClass::connected);
  h.window->set_status(qtext(LINE_READY), LineClass::connected);
  h.window->set_job_line(qtext(LINE_UPLOADED), LineClass::job, at);
  h.window->set_status(qtext(LINE_READY), LineClass::connected);
  h.window->set_job_line(qtext(LINE_UPLOADED), LineClass::job, at);
  h.window->set_status(qtext(LINE_BUSY), LineClass::connected);
  h.window->set_job_line("", LineClass::job, at);
  QStringList said;
  for (const QList<QVariant>& args : heard) said << args.at(0).toString();
  EXPECT_EQ(said, (QStringList{qtext(LINE_READY), QString("14:05 · ") + qtext(LINE_UPLOADED),
                               qtext(LINE_BUSY)}));
}

}  // namespace
}  // namespace vx
