// The connector's adapter to the one local printer service that a connection
// record names: status, upload and start, chosen by printer kind.
//
// Thread-safety: one thread at a time uses a gateway (the agent's thread, or
// the pairing worker for its single check); it takes no locks.
#pragma once

#include "core/http.h"
#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>

namespace vx {

// A gateway's state ("ready", "busy", "identified") and device label.
struct StatusPair {
  std::string state;
  std::string device;
  bool operator==(const StatusPair&) const = default;
};

// What only the Kobra X start uses; absent unless given.
struct StartOptions {
  std::optional<Json> slots;           // built-in slot numbers for the sliced colours
  std::optional<std::string> sha256;   // the digest the start job declares
  std::optional<double> expires;       // job expiry, seconds since the epoch with a fraction
};

class Gateway {
 public:
  // From a connection record. Fails with the ConnectorError of local_url when
  // the stored address is not acceptable; sends nothing.
  explicit Gateway(const Json& record);

  // GET (no data) or POST (data) of `path` appended to `url`; the parsed reply.
  Json request(const std::string& path, const std::optional<Json>& data = std::nullopt);

  // Is the service there, the expected kind, and can its printer take work now.
  StatusPair status();

  // Sends a verified file under `name` without starting it; returns the
  // printer's path for it.
  std::string upload(const std::filesystem::path& file, const std::string& name);

  // Starts a print of a file uploaded before. Returns the printer's answer
  // where the kind has one (Kobra X: the file name), else nothing.
  std::optional<std::string> start(const std::string& path, const StartOptions& options = {});

  const std::string kind;
  const std::string url;
  const std::string key;
  const std::string username;
  const std::filesystem::path directory;

  // The Kobra X telemetry reading of the last successful status check, and
  // the Kobra X spool cache; absent for every other kind.
  std::optional<Json> telemetry;
  std::optional<Json> spools;

};

}  // namespace vx
