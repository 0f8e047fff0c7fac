#include "saved_connection.h"

#include "core/pairing.h"
#include "core/settings.h"

namespace vx {

std::filesystem::path data_folder(bool development) {
  return development ? DATA_DIR / "local-testing" : DATA_DIR;
}

std::optional<Json> load_saved_connection(const std::filesystem::path& directory,
                                          bool development) {
  auto record = load_config(directory);
  if (!record) return std::nullopt;
  check_saved_record(*record, development);
  (*record)["development"] = development;
  (*record)["dataDir"] = directory.string();
  return record;
}

bool pairing_unconfirmed(const Json& record) {
  auto secret = record.find("secret");
  return secret != record.end() && secret->is_string() && !secret->get<std::string>().empty();
}

void finish_saved_pairing(Json& record, Agent& agent, const std::filesystem::path& directory) {
  if (!pairing_unconfirmed(record)) return;
  Json values = Json::object();
  values["secret"] = record["secret"];
  agent.cloud("pair", values);
  record.erase("secret");
  save_config(record, directory);
}

}  // namespace vx
