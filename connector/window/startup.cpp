#include "startup.h"

#include "window_texts.h"

#include "core/pairing.h"
#include "core/settings.h"

#include <thread>

namespace vx {

std::filesystem::path data_folder(bool development) {
  return development ? DATA_DIR / "local-testing" : DATA_DIR;
}

namespace {

// On a background thread: finish a pairing the service never confirmed (or
// whose confirmation was not saved), then start the agent.
void resume(const std::shared_ptr<WindowLink>& link, WindowLink::Claim claim, Json record) {
  try {
    auto secret = record.find("secret");
    if (secret != record.end() && secret->is_string() && !secret->get<std::string>().empty()) {
      auto agent = link->services.make_agent(record, link->log_sink(claim), link->directory,
                                             link->progress_sink());
      Json values = Json::object();
      values["secret"] = *secret;
      agent->cloud("pair", values);
      record.erase("secret");
      save_config(record, link->directory);
    }
    link->launch(claim, record);
  } catch (...) {
    link->log(claim, texts::RESUME_FAILED);
  }
  link->end_claim(claim);
}

QString text_field(const Json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || it->is_null()) return {};
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

bool resume_saved_connection(ConnectorWindow& window, WindowLink::Claim claim,
                             const std::filesystem::path& directory, bool development) {
  const auto& link = window.link();
  Json record;
  try {
    auto saved = load_config(directory);
    if (!saved) return false;
    record = std::move(*saved);
    check_saved_record(record, development);
    record["development"] = development;
    record["dataDir"] = directory.string();
    QString address = text_field(record, "url");
    QString key = text_field(record, "apiKey");
    QString username = text_field(record, "username");
    window.set_address(address);
    window.set_key(key);
    window.set_username(username);
    window.show_connection(record);
  } catch (...) {
    link->end_claim(claim);
    window.set_status(texts::SAVED_NOT_LOADED);
    return true;
  }
  window.set_status(texts::RESUMING);
  std::jthread([link, claim, record] { resume(link, claim, record); }).detach();
  return true;
}

void restore_saved_connection(ConnectorWindow& window, const std::filesystem::path& directory,
                              bool development) {
  // Claimed here, on the UI thread, so that Connect and Stop see the resume
  // from the first moment.
  WindowLink::Claim claim = window.link()->claim_launch();
  if (!resume_saved_connection(window, claim, directory, development))
    window.link()->end_claim(claim);
}

}  // namespace vx
