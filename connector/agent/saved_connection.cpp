#include "saved_connection.h"

#include "core/errors.h"
#include "core/pairing.h"
#include "core/settings.h"

namespace vx {

namespace {

std::optional<Json> load_checked(const std::filesystem::path& directory, bool development,
                                 SealedFile file) {
  auto record = load_config(directory, file);
  if (!record) return std::nullopt;
  check_saved_record(*record, development);
  (*record)["development"] = development;
  (*record)["dataDir"] = directory.string();
  return record;
}

}  // namespace

std::optional<Json> load_saved_connection(const std::filesystem::path& directory,
                                          bool development) {
  try {
    if (auto pending = load_checked(directory, development, PENDING_PAIRING)) return pending;
  } catch (...) {
    // A pending pairing that cannot be read is no connection; the saved one
    // still is.
  }
  return load_checked(directory, development, SETTINGS);
}

bool pairing_unconfirmed(const Json& record) {
  auto secret = record.find("secret");
  return secret != record.end() && secret->is_string() && !secret->get<std::string>().empty();
}

void confirm_pairing(Agent& agent, const std::string& secret,
                     const std::filesystem::path& directory) {
  Json values = Json::object();
  values["secret"] = secret;
  try {
    agent.cloud("pair", values);
  } catch (const HttpStatusError& e) {
    if (e.status() == 401) remove_config(directory, PENDING_PAIRING);
    throw;
  }
}

std::optional<Json> finish_saved_pairing(Json& record, Agent& agent,
                                         const std::filesystem::path& directory, bool development) {
  if (!pairing_unconfirmed(record)) return std::nullopt;
  std::error_code ignored;
  const bool pending = std::filesystem::exists(directory / PENDING_PAIRING.name, ignored);
  try {
    confirm_pairing(agent, record["secret"].get<std::string>(), directory);
  } catch (...) {
    if (!pending) throw;
    // The earlier connection goes on while the new one is not confirmed.
    auto earlier = load_checked(directory, development, SETTINGS);
    if (!earlier || pairing_unconfirmed(*earlier)) throw;
    return earlier;
  }
  record.erase("secret");
  save_config(record, directory);
  if (pending) remove_config(directory, PENDING_PAIRING);
  return std::nullopt;
}

}  // namespace vx
