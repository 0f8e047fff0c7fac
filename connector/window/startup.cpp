#include "startup.h"

#include "window_texts.h"

#include "agent/folder_claim.h"
#include "agent/saved_connection.h"

#include <QFileSystemWatcher>
#include <QMessageBox>

#include <fstream>
#include <thread>

namespace vx {

namespace {

// On a background thread: finish a pairing the service never confirmed (or
// whose confirmation was not saved), then start the agent.
void resume(const std::shared_ptr<WindowLink>& link, WindowLink::Claim claim,
            ConnectionRecord record, bool development) {
  try {
    if (record.unconfirmed()) {
      // Made first, as the launch below would: a record no gateway can be
      // made for is not confirmed either.
      link->services.make_agent(record, link->log_sink(claim), link->directory,
                                link->progress_sink());
      if (auto earlier = finish_saved_pairing(record, link->directory, development)) {
        record = std::move(*earlier);
      }
    }
    link->launch(claim, record);
  } catch (...) {
    link->log(claim, {RESUME_FAILED, LineClass::trouble});
  }
  link->end_claim(claim);
}

QString text_field(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

}  // namespace

Resume resume_saved_connection(ConnectorWindow& window, WindowLink::Claim claim,
                               const std::filesystem::path& directory, bool development) {
  const auto& link = window.link();
  ConnectionRecord record;
  try {
    auto saved = load_saved_connection(directory, development);
    if (!saved) return Resume::none;
    record = std::move(*saved);
    QString address = text_field(record.url);
    QString key = text_field(record.api_key);
    QString username = text_field(record.username);
    window.set_address(address);
    window.set_key(key);
    window.set_username(username);
    window.show_connection(record);
  } catch (...) {
    link->end_claim(claim);
    window.set_status(SAVED_NOT_LOADED, LineClass::trouble);
    return Resume::not_loaded;
  }
  window.set_status(texts::RESUMING, LineClass::working);
  std::jthread([link, claim, record, development] {
    resume(link, claim, record, development);
  }).detach();
  return Resume::resuming;
}

bool restore_saved_connection(ConnectorWindow& window, const std::filesystem::path& directory,
                              bool development) {
  // Claimed here, on the UI thread, so that Connect and Stop see the resume
  // from the first moment.
  WindowLink::Claim claim = window.link()->claim_launch();
  Resume resume = resume_saved_connection(window, claim, directory, development);
  if (resume == Resume::none) window.link()->end_claim(claim);
  return resume == Resume::resuming;
}

void request_show(const std::filesystem::path& directory) {
  std::ofstream(directory / SHOW_REQUEST).flush();
}

void show_already_running(const char* sentence) {
  QMessageBox::warning(nullptr, texts::TITLE, sentence);
}

void answer_show_requests(ConnectorWindow& window, const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::remove(directory / SHOW_REQUEST, ec);  // one left from before
  auto* watcher = new QFileSystemWatcher(&window);
  watcher->addPath(QString::fromStdString(directory.string()));
  QObject::connect(watcher, &QFileSystemWatcher::directoryChanged, &window,
                   [&window, request = directory / SHOW_REQUEST] {
                     std::error_code gone;
                     if (std::filesystem::remove(request, gone)) window.show_window();
                   });
}

}  // namespace vx
