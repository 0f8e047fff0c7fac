// What the window tests share: codes of each kind, dialogs answered in
// advance, a printer gateway that is always ready, a scratch data folder, a
// window on it, and a gate that holds a slow service until the test opens it.
#pragma once

#include "support/temp_folder.h"

#include "agent/agent.h"
#include "core/pairing.h"
#include "window/connector_window.h"

#include <gtest/gtest.h>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << text.toStdString();
}

namespace vx::test {

inline const std::string ID = "0123abcd-4567-89ef-0123-456789abcdef";

inline Json code_record(const std::string& kind, const std::string& origin = service_origin()) {
  Json r = Json::object();
  r["origin"] = origin;
  r["version"] = 1;
  r["kind"] = kind;
  r["secret"] = std::string(64, 'a');
  r["id"] = ID;
  return r;
}

// A saved OctoPrint connection to a development service at `origin`, paired
// to the end (no secret left), as the program resumes it. Its printer is a
// closed port on loopback: a real agent's checks never leave the machine.
inline Json resumable_record(const std::string& origin) {
  Json r = code_record("octoprint", origin);
  r.erase("secret");
  r["url"] = "http://127.0.0.1:9";
  r["apiKey"] = "key";
  r["token"] = std::string(64, 'd');
  r["development"] = true;
  return r;
}

inline std::string code_for(const Json& record) {
  return "VX1." + base64url_encode(json_text(record));
}

class AnsweredDialogs : public Dialogs {
 public:
  bool ask_yes_no(QWidget*, const QString& title, const QString& text) override {
    asked.push_back(title + ": " + text);
    bool answer = answers.empty() ? false : answers.front();
    if (!answers.empty()) answers.pop_front();
    return answer;
  }
  void inform(QWidget*, const QString& title, const QString& text) override {
    informed.push_back(title + ": " + text);
  }
  std::deque<bool> answers;
  QStringList asked;
  QStringList informed;
};

class ReadyGateway : public Gateway {
 public:
  StatusPair status() override { return {PrinterState::ready, "OctoPrint"}; }
  UploadReceipt do_upload(const std::filesystem::path&, const std::string& name,
                          const SendingMark& sending) override {
    if (sending) sending();
    return {name, std::nullopt};
  }
  std::optional<std::string> do_start(const std::string&, const StartOptions&,
                                      const SendingMark& sending) override {
    if (sending) sending();
    return std::nullopt;
  }
};

// Agents with an always-ready printer and a short poll wait.
inline std::shared_ptr<Agent> quick_agent(const ConnectionRecord& config, const LogSink& log,
                                          const std::filesystem::path& dir,
                                          const ProgressSink& progress = {}) {
  return std::make_shared<Agent>(
      config, log, dir,
      AgentSeams{
          .make_gateway = [](const ConnectionRecord&) { return std::make_unique<ReadyGateway>(); },
          .wait = std::chrono::milliseconds(50),
          .progress = progress,
          .resume_pause = std::chrono::milliseconds(50)});
}

// A folder of the test's own, with a sealing key of its own.
class ScratchFolder : public TempFolder {
 public:
  ScratchFolder() : TempFolder("vx-window") { use_own_user_key(); }
};

template <typename T>
T* child(QWidget& window, const char* name) {
  T* found = window.findChild<T*>(name);
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// A window on a scratch folder whose dialogs the test answers, shown.
struct Harness {
  explicit Harness(WindowServices services = WindowServices::real(), bool development = false)
      : dialogs(std::make_shared<AnsweredDialogs>()) {
    // The window looks at this computer's interfaces; the test chooses what
    // it finds there, so the window looks the same on every machine.
    services.own_subnet = [own = own_subnet] { return *own; };
    window = std::make_unique<ConnectorWindow>(folder.path(), development, dialogs, services);
    window->show();
  }
  QLineEdit* entry(const char* name) { return child<QLineEdit>(*window, name); }
  QPushButton* button(const char* name) { return child<QPushButton>(*window, name); }
  bool shown(const char* name) { return !child<QWidget>(*window, name)->isHidden(); }
  bool group_shown(QLineEdit* entry) { return !entry->parentWidget()->isHidden(); }
  void paste(const std::string& code) { entry("code")->setText(QString::fromStdString(code)); }
  bool wait_status(const QString& text) {
    return QTest::qWaitFor([&] { return window->status() == text; }, 10000);
  }

  std::shared_ptr<std::optional<Subnet>> own_subnet = std::make_shared<std::optional<Subnet>>();
  ScratchFolder folder;
  std::shared_ptr<AnsweredDialogs> dialogs;
  std::unique_ptr<ConnectorWindow> window;
};

// A gate that a slow service waits on until the test opens it.
struct Gate {
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return opened; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
};

}  // namespace vx::test
