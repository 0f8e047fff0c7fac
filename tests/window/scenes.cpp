// Screenshots of the window at the moments a user meets: the real window,
// agent, HTTP client and journal, resuming a saved OctoPrint connection to
// the fake service, storage and OctoPrint on loopback (development mode).
// Run on an X display (tools/screenshot.sh --scenes does):
//
//   window_scenes OUT_DIR
//
// Saves, each a grab of the whole screen:
//   resumed.png      the connection resumed at start, with its printer shown
//   accessibility.txt  what a screen reader finds in that window
//   transfer.png     an upload's download in progress at 5 MB/s (held at 40 %)
//   job-connection.png  the job line after that download broke off
//   last-job.png     the last job's line after an upload
//   job-mismatch.png the job line after a file that did not match its checksum
//   recent-jobs.png  the Recent jobs view after uploads, a start, a refusal
//                    and a job whose outcome is unknown
//   diagnose.png     the Diagnose report while the connection runs
//   tray-tooltip.png with a notification area: the icon's tooltip (the
//                    status line)
//   tray-menu.png    the icon's menu
//   tray-notice.png  the notice when the window first closes into it
//   job-stopped.png  the job line after Stop during a download
//   diagnose-printer-off.png  the Diagnose report once the printer is
//                    switched off, with what to do
//   key-request.png  OctoPrint asked for a key, waiting for the user to allow
//                    it in OctoPrint's page
//   key-granted.png  the same once OctoPrint granted the key
//   find-names.png   Find printer's list: announced printers by name beside
//                    their addresses, and this computer's own subnet offered
//   printer-moved.png  the status line once the switched-off printer was
//                    found at another address and followed there
#include "accessibility_tree.h"
#include "window/connector_window.h"
#include "window/startup.h"
#include "window/tray.h"
#include "window/window_texts.h"
#include "window_support.h"

#include "agent/agent.h"
#include "agent/journal.h"
#include "core/printer_kinds.h"
#include "core/settings.h"
#include "core/text.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_storage.h"

#include <atomic>
#include <fstream>
#include <iterator>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QToolTip>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace {

using namespace vx;
namespace fs = std::filesystem;

const std::string TOKEN(64, 'd');
const std::string LOCAL_FILE = "/api/printer-connections/local-file";

void fail(const char* what) {
  std::fprintf(stderr, "window_scenes: %s\n", what);
  std::exit(1);
}

// The screen as the user sees it, at the display's own pixels.
QPixmap screen_shot() {
  QScreen* screen = QGuiApplication::primaryScreen();
#ifdef _WIN32
  // Under Wine a screen grab comes back at the scaled-down logical size, so
  // the windows are drawn again at the display's pixels, dialogs on top,
  // on a canvas just large enough for them.
  const qreal ratio = screen->devicePixelRatio();
  QList<QWidget*> shown;
  QRect area;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible()) continue;
    shown << w;
    area = area.united(w->geometry());
  }
  std::stable_partition(shown.begin(), shown.end(),
                        [](QWidget* w) { return qobject_cast<QDialog*>(w) == nullptr; });
  QPixmap canvas(area.size() * ratio);
  canvas.setDevicePixelRatio(ratio);
  canvas.fill(Qt::black);
  {
    QPainter painter(&canvas);
    for (QWidget* w : shown)
      painter.drawPixmap(w->geometry().topLeft() - area.topLeft(), w->grab());
  }
  return canvas;
#else
  return screen->grabWindow(0);
#endif
}

void shoot(const fs::path& file) {
  QTest::qWait(400);  // let the window paint what it was told
  QPixmap screen = screen_shot();
  if (!screen.save(QString::fromStdString(file.string()), "PNG")) fail("could not save");
  std::printf("Saved %s\n", file.string().c_str());
}

template <typename F>
void wait_until(F done, const char* what) {
  // Generous: under Wine on a busy machine a 50 MB transfer takes its time.
  if (!QTest::qWaitFor(done, 180000)) fail(what);
}

std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 gen(7);
  for (auto& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

Json upload(int n, const fakes::FakeCloud& cloud, const std::string& bytes) {
  char id[40];
  // Ids as the service makes them: random, so their prefixes differ.
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", 0x9e3779b1u * static_cast<unsigned>(n),
                n);
  return {{"id", id},
          {"kind", "upload"},
          {"sha256", fakes::sha256_hex(bytes)},
          {"expires", "2999-01-01T00:00:00Z"},
          {"downloadUrl", cloud.origin() + LOCAL_FILE + "?f=" + std::to_string(n)},
          {"bytes", bytes.size()}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: window_scenes OUT_DIR");
  const fs::path out = argv[1];
  fs::create_directories(out);
  QApplication application(argc, argv);
  QApplication::setStyle("Fusion");

  fakes::FakeCloud cloud(TOKEN);
  fakes::FakeStorage storage(cloud.http(), LOCAL_FILE);
  cloud.start();
  fakes::FakeOctoPrint printer;
  printer.set_key("scene-key");

  fs::path home = fs::temp_directory_path() /
                  ("window-scenes-" + std::to_string(QCoreApplication::applicationPid()));
  fs::remove_all(home);
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home / "config").string()));
  const fs::path data = home / "data";
  Json record = {{"origin", cloud.origin()}, {"version", 1},
                 {"kind", "octoprint"},      {"id", "0123abcd-4567-89ef-0123-456789abcdef"},
                 {"token", TOKEN},           {"url", printer.origin()},
                 {"apiKey", "scene-key"}};
  save_config(record, data);

  // The real services, with polls a second apart instead of 15 s. The
  // search for a moved printer finds, once one is set, a second OctoPrint
  // on loopback (announcements need the test namespace; the scenes run on
  // loopback), and is asked after two silent checks.
  auto moved_to = std::make_shared<std::atomic<fakes::FakeOctoPrint*>>(nullptr);
  WindowServices services = WindowServices::real();
  services.make_agent = [moved_to](const ConnectionRecord& config, const LogSink& log,
                                   const fs::path& dir, const ProgressSink& progress) {
    AgentSeams seams{.wait = std::chrono::seconds(1), .progress = progress};
    seams.follow = FollowSeams{.after_failures = 2,
                               .every = std::chrono::milliseconds(0),
                               .search = [moved_to](const ConnectionRecord&) {
                                 MoveSearchResult found;
                                 if (fakes::FakeOctoPrint* p = moved_to->load()) {
                                   found.moved_to = p->origin();
                                   found.shown = p->http().host();
                                 }
                                 return found;
                               }};
    return std::make_shared<Agent>(config, log, dir, seams);
  };
  ConnectorWindow window(data, true, std::make_shared<Dialogs>(), services);
  window.move(0, 0);
  restore_saved_connection(window, data, true);
  window.show();
  wait_until([&] { return window.status() == LINE_READY; }, "the connection did not resume");
  shoot(out / "resumed.png");
  {
    // What a screen reader finds in the resumed window.
    std::FILE* tree = std::fopen((out / "accessibility.txt").string().c_str(), "w");
    if (tree == nullptr) fail("could not save the accessibility tree");
    for (const QString& line : vx::test::accessibility_tree(window)) {
      std::fprintf(tree, "%s\n", line.toUtf8().constData());
    }
    std::fclose(tree);
  }

  const std::string big = random_bytes(50 * 1000 * 1000);
  storage.set_content(big);
  storage.stall_after(big.size() * 2 / 5);
  storage.pace(5 * 1000 * 1000);
  cloud.add_job(upload(1, cloud, big));
  // The window takes the progress as it comes, as it would on a desktop.
  wait_until([&] { return storage.wait_stalled(std::chrono::milliseconds(1)); },
             "the transfer did not start");
  auto* bar = window.findChild<QWidget*>("progress");
  wait_until([&] { return bar->isVisible(); }, "no progress shown");
  shoot(out / "transfer.png");
  // The download breaks off and the storage will not hand the file out again.
  storage.set_status(503);
  storage.release();

  auto* job = window.findChild<QLabel*>("job");
  wait_until([&] { return job->text().endsWith(qtext(LINE_NOT_SENT)); },
             "the held transfer went on");
  shoot(out / "job-connection.png");
  storage.pace(0);
  storage.set_status(200);
  storage.stall_after(std::string::npos);
  cloud.add_job(upload(2, cloud, big));
  wait_until([&] { return job->text().endsWith(qtext(LINE_UPLOADED)); }, "the upload did not end");
  shoot(out / "last-job.png");

  // A start of that upload, a job whose file does not match its digest, and
  // an upload the printer never confirms.
  const Json parent = upload(2, cloud, big)["id"];
  wait_until(
      [&] {
        const auto results = cloud.calls("result");
        return !results.empty() && results.back()["jobId"] == parent;
      },
      "the upload's outcome did not reach the service");
  Json start = upload(3, cloud, big);
  start["kind"] = "start";
  start["parentId"] = parent;
  start["path"] = cloud.calls("result").back()["path"];
  start.erase("downloadUrl");
  cloud.add_job(start);
  wait_until([&] { return job->text().endsWith(qtext(LINE_STARTED)); }, "the start did not end");
  const std::string small = random_bytes(1500);
  storage.set_content(small);
  Json mismatch = upload(4, cloud, small);
  mismatch["sha256"] = std::string(64, '0');
  cloud.add_job(mismatch);
  wait_until([&] { return job->text().endsWith(qtext(LINE_NOT_SENT_MISMATCH)); },
             "the refusal did not end");
  shoot(out / "job-mismatch.png");
  // The printer fails the upload and then cannot say what it holds either.
  const Json unconfirmed = upload(5, cloud, small);
  printer.override_reply("/api/files/local", 500);
  printer.override_reply("/api/files/local/" + unconfirmed["id"].get<std::string>() + ".gcode",
                         500);
  cloud.add_job(unconfirmed);
  wait_until([&] { return job->text().endsWith(qtext(LINE_MAYBE_SENT)); }, "no unknown outcome");

  window.findChild<QPushButton*>("recent")->click();
  QDialog* view = nullptr;
  wait_until(
      [&] {
        view = window.findChild<QDialog*>("recentJobs");
        return view != nullptr && view->isVisible();
      },
      "the recent-jobs view did not open");
  view->move(20, 260);
  shoot(out / "recent-jobs.png");
  view->close();

  // The real self-check, reading the running agent's results for the
  // service's steps and reaching the fake printer on loopback.
  auto diagnose = [&](const char* shot) {
    window.findChild<QPushButton*>("diagnose")->click();
    QDialog* diagnosis = nullptr;
    wait_until(
        [&] {
          diagnosis = window.findChild<QDialog*>("diagnosis");
          return diagnosis != nullptr && diagnosis->isVisible();
        },
        "the diagnosis did not open");
    diagnosis->move(20, 260);
    shoot(out / shot);
    // Closed, it is deleted: the next one is found afresh.
    diagnosis->close();
    QTest::qWait(50);
  };
  diagnose("diagnose.png");

  // A power cut damaged the journal's first page: the window says so, jobs
  // wait, and Diagnose offers the way out, which keeps the old file.
  {
    const fs::path journal = data / JOURNAL_FILE;
    std::string bytes;
    {
      std::ifstream in(journal, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (std::size_t i = 0; i < 100 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37);
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << bytes;
  }
  wait_until([&] { return window.status() == JOURNAL_DAMAGED; }, "the damage was not named");
  cloud.add_job(upload(6, cloud, small));
  wait_until([&] { return job->text().endsWith(qtext(LINE_NOT_RUN_NO_JOURNAL)); },
             "the job came in unnamed");
  shoot(out / "journal-damaged.png");
  window.findChild<QPushButton*>("diagnose")->click();
  QDialog* repair = nullptr;
  wait_until(
      [&] {
        repair = window.findChild<QDialog*>("diagnosis");
        return repair != nullptr && repair->isVisible() &&
               repair->findChild<QPushButton*>("newJobHistory") != nullptr;
      },
      "the diagnosis offered no way out");
  repair->move(20, 260);
  shoot(out / "journal-diagnose.png");
  repair->findChild<QPushButton*>("newJobHistory")->click();
  QTest::qWait(50);
  shoot(out / "journal-set-aside.png");
  repair->close();
  QTest::qWait(50);
  wait_until([&] { return window.status() == LINE_READY; }, "the jobs did not come back");

  // With a notification area (screenshot.sh starts one): the icon's menu,
  // then the notice when the window is closed into it.
#ifdef _WIN32
  // The Windows scenes run under Wine, whose notification area gives the
  // icon no place to show the menu and tooltip by.
  const bool tray_scenes = false;
#else
  const bool tray_scenes = QSystemTrayIcon::isSystemTrayAvailable();
#endif
  if (tray_scenes) {
    window.findChild<QCheckBox*>("notificationArea")->click();
    TrayIcon* tray = window.tray();
    wait_until([&] { return tray->geometry().isValid(); }, "the icon did not appear");
    QTest::qWait(300);
    QRect icon = tray->geometry();
    // The tooltip as the host shows it on hover; then the menu.
    QToolTip::showText(QPoint(icon.left() - 170, icon.bottom() + 6), tray->tool_tip());
    shoot(out / "tray-tooltip.png");
    QToolTip::hideText();
    tray->menu()->popup(QPoint(icon.left(), icon.bottom() + 2));
    shoot(out / "tray-menu.png");
    tray->menu()->hide();
    window.close();
    shoot(out / "tray-notice.png");
  } else {
    std::printf("No notification area to show: no tray scenes\n");
  }

  // Stop during a download: the job line says who stopped it.
  window.show_window();
  storage.set_content(big);
  storage.stall_after(big.size() / 5);
  cloud.add_job(upload(6, cloud, big));
  if (!storage.wait_stalled()) fail("the last transfer did not start");
  window.findChild<QPushButton*>("stop")->click();
  storage.release();
  wait_until([&] { return job->text().endsWith(qtext(LINE_NOT_SENT_STOPPED)); },
             "the stop was not told");
  shoot(out / "job-stopped.png");

  // The printer switched off: the report says where the trouble is and
  // what to do.
  printer.http().stop();
  diagnose("diagnose-printer-off.png");

  // The printer comes back at another address and proves itself there.
  fakes::FakeOctoPrint moved;
  moved.set_key("scene-key");
  moved_to->store(&moved);
  const QString followed = QString::fromStdString(fill(LINE_PRINTER_MOVED, {moved.http().host()}));
  // The connection stopped above starts again, as at the next start.
  restore_saved_connection(window, data, true);
  // The window shows the connection at its new address, as saved.
  const QString there = QString::fromStdString(moved.origin());
  wait_until(
      [&] {
        return window.status() == followed &&
               window.findChild<QLineEdit*>("address")->text() == there;
      },
      "the move was not followed");
  shoot(out / "printer-moved.png");
  moved_to->store(nullptr);

  // OctoPrint asked for a key: the window while the request waits for the
  // user in OctoPrint's page, then once OctoPrint granted it.
  window.hide();
  {
    fakes::FakeOctoPrint asked;
    asked.set_app_keys(fakes::FakeOctoPrint::AppKeys::pending);
    ConnectorWindow keys(home / "keys", true, std::make_shared<Dialogs>(), WindowServices::real());
    keys.move(0, 0);
    keys.show();
    keys.findChild<QLineEdit*>("code")->setText(
        QString::fromStdString(test::code_for(test::code_record("octoprint"))));
    keys.findChild<QLineEdit*>("address")->setText(QString::fromStdString(asked.origin()));
    keys.findChild<QPushButton*>("askKey")->click();
    wait_until([&] { return keys.status() == texts::APP_KEY_WAITING; }, "the request did not wait");
    shoot(out / "key-request.png");
    asked.set_app_keys(fakes::FakeOctoPrint::AppKeys::grant, 0);
    wait_until([&] { return keys.status() == texts::KEY_GRANTED; }, "the key was not granted");
    shoot(out / "key-granted.png");
  }

  // Every kind's fields at the sizes a person sees: the smallest, the first,
  // and the whole screen (maximised; on a display without a window manager,
  // resized to it).
  {
    ConnectorWindow fresh(home / "fresh", true, std::make_shared<Dialogs>(),
                          WindowServices::real());
    fresh.move(0, 0);
    fresh.show();
    const QSize whole = QGuiApplication::primaryScreen()->availableGeometry().size();
    const std::pair<const char*, QSize> sizes[] = {
        {"minimum", fresh.minimumSize()}, {"initial", QSize(650, 830)}, {"maximised", whole}};
    for (const PrinterKind& row : PRINTER_KINDS) {
      fresh.findChild<QLineEdit*>("code")->setText(
          QString::fromStdString(test::code_for(test::code_record(row.name))));
      for (const auto& [name, size] : sizes) {
        fresh.resize(size);
        shoot(out / (std::string("kind-") + row.name + "-" + name + ".png"));
      }
    }
  }

  // Find printer: the printers that announced themselves, listed by name
  // beside their addresses, one the subnet scan found, and this computer's
  // own home subnet offered beside the field that names another.
  {
    WindowServices services = WindowServices::real();
    services.own_subnet = [] { return std::optional<Subnet>(Subnet{0xC0A8B200ul, 24}); };
    services.discover = [](std::string_view, std::string_view kind, auto&&) {
      auto named = [](const char* name, const char* host, int port) {
        FoundPrinter p;
        p.kind = "octoprint";
        p.host = host;
        p.port = port;
        p.address = "http://" + std::string(host) + ":" + std::to_string(port);
        p.name = name;
        return p;
      };
      return merged_printers({named("octopi", "192.168.178.23", 80),
                              named("OctoPrint instance on ender3", "192.168.178.31", 5000)},
                             {"http://192.168.178.23:80", "http://192.168.178.40:80"}, kind);
    };
    auto dialogs = std::make_shared<test::AnsweredDialogs>();
    dialogs->answers = {true};
    ConnectorWindow finder(home / "finder", true, dialogs, services);
    finder.move(0, 0);
    finder.show();
    finder.findChild<QLineEdit*>("code")->setText(
        QString::fromStdString(test::code_for(test::code_record("octoprint"))));
    finder.findChild<QPushButton*>("find")->click();
    wait_until([&] { return finder.status() == QString(texts::FOUND).arg(3); },
               "the search did not list its printers");
    auto* list = finder.findChild<QComboBox*>("candidates");
    list->setCurrentIndex(0);
    Q_EMIT list->activated(0);
    list->showPopup();
    shoot(out / "find-names.png");
    list->hidePopup();
  }

  fs::remove_all(home);
  std::fflush(nullptr);
  std::_Exit(0);
}
