/*
 * Resumes the connection a pairing stored, from two records in one folder: the pending one is
 * tried first, then the saved one. load_saved_connection picks and checks the record;
 * finish_saved_pairing confirms it if it still holds its secret, and saves it without. Until that
 * succeeds, an earlier confirmed record can run in its place.
 */
#include "saved_connection.h"

#include "core/errors.h"
#include "core/pairing.h"
#include "core/platform.h"
#include "core/settings.h"

namespace vx {

namespace {

std::optional<ConnectionRecord> load_checked(const std::filesystem::path& directory,
                                             bool development, SealedFile file) {
  auto stored = load_config(directory, file);
  if (!stored) return std::nullopt;
  check_saved_record(*stored, development);
  ConnectionRecord record = connection_record(*stored);
  record.development = development;
  record.data_dir = platform::path_text(directory);
  return record;
}

}  // namespace

std::optional<ConnectionRecord> load_saved_connection(const std::filesystem::path& directory,
                                                      bool development) {
  try {
    if (auto pending = load_checked(directory, development, PENDING_PAIRING)) return pending;
  } catch (...) {
    // A pending pairing that cannot be read is no connection; the saved one
    // still is.
  }
  return load_checked(directory, development, SETTINGS);
}

void confirm_pairing(const ServiceClient& service, const std::string& secret,
                     const std::filesystem::path& directory) {
  try {
    service.pair(secret);
  } catch (const HttpStatusError& e) {
    if (e.status() == 401) remove_config(directory, PENDING_PAIRING);
    throw;
  }
}

std::optional<ConnectionRecord> finish_saved_pairing(ConnectionRecord& record,
                                                     const std::filesystem::path& directory,
                                                     bool development) {
  if (!record.unconfirmed()) return std::nullopt;
  std::error_code ignored;
  // Asked before the call: confirm_pairing removes this file on a 401, and the handler must still
  // know that it was there.
  const bool pending = std::filesystem::exists(directory / PENDING_PAIRING.name, ignored);
  try {
    confirm_pairing(ServiceClient(record), *record.secret, directory);
  } catch (...) {
    if (!pending) throw;
    // The earlier connection goes on while the new one is not confirmed.
    auto earlier = load_checked(directory, development, SETTINGS);
    if (!earlier || earlier->unconfirmed()) throw;
    return earlier;
  }
  record.secret.reset();
  // Saving comes before removing: a stop between the two leaves both records, and the next start
  // confirms the pending one again. The other order could leave neither.
  save_config(to_json(record), directory);
  if (pending) remove_config(directory, PENDING_PAIRING);
  return std::nullopt;
}

}  // namespace vx
