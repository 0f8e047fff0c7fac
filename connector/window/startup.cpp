#include "startup.h"

#include "window_texts.h"

#include "agent/folder_claim.h"
#include "agent/saved_connection.h"
#include "core/platform.h"

#include <QFileSystemWatcher>
#include <QMessageBox>

#include <fstream>

namespace vx {

namespace {

QString text_field(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

}  // namespace

Resume resume_saved_connection(ConnectorWindow& window, ActionHold& start,
                               const std::filesystem::path& directory, bool development) {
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
    start.release();
    window.set_status(qtext(SAVED_NOT_LOADED), LineClass::trouble);
    return Resume::not_loaded;
  }
  window.set_status(texts::RESUMING, LineClass::working);
  const WindowLink::Claim claim = start.claim();
  window.link()->run(
      std::move(start),
      [record, claim, development](WindowLink& link) {
        // Finish a pairing the service never confirmed (or whose
        // confirmation was not saved), then start the agent.
        ConnectionRecord resumed = record;
        if (resumed.unconfirmed()) {
          // Made first, as the launch below would: a record no gateway can
          // be made for is not confirmed either.
          link.services.make_agent(resumed, link.log_sink(claim), link.directory,
                                   link.progress_sink());
          if (auto earlier = finish_saved_pairing(resumed, link.directory, development)) {
            resumed = std::move(*earlier);
          }
        }
        link.launch(claim, resumed);
      },
      [claim](ConnectorWindow& w, Finished<> resumed) {
        if (resumed.failure) w.show_start_line(claim, {RESUME_FAILED, LineClass::trouble});
      });
  return Resume::resuming;
}

bool restore_saved_connection(ConnectorWindow& window, const std::filesystem::path& directory,
                              bool development) {
  // Claimed here, on the UI thread, so that Connect and Stop see the resume
  // from the first moment.
  ActionHold start = window.link()->hold_start();
  return resume_saved_connection(window, start, directory, development) == Resume::resuming;
}

void request_show(const std::filesystem::path& directory) {
  // Only the file's existence counts, so nothing is written; the temporary stream closes at the
  // end of the statement.
  std::ofstream(directory / SHOW_REQUEST).flush();
}

void show_already_running(const char* sentence) {
  QMessageBox::warning(nullptr, texts::TITLE, sentence);
}

void answer_show_requests(ConnectorWindow& window, const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::remove(directory / SHOW_REQUEST, ec);  // one left from before
  auto* watcher = new QFileSystemWatcher(&window);
  watcher->addPath(QString::fromStdString(platform::path_text(directory)));
  QObject::connect(watcher, &QFileSystemWatcher::directoryChanged, &window,
                   [&window, request = directory / SHOW_REQUEST] {
                     std::error_code gone;
                     if (std::filesystem::remove(request, gone)) window.show_window();
                   });
}

}  // namespace vx
