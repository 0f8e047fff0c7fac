// The printer interface: the connector's adapter to the one local printer
// service that a connection record names, with the operations status,
// upload and start. Each printer kind has a class of its own that implements
// it (gateway_kinds.h); make_gateway is the one place that chooses the class
// from the record's kind.
//
// Thread-safety: one thread at a time uses a gateway (the agent's thread, or
// the pairing worker for its single check); it takes no locks.
#pragma once

#include "core/clock.h"
#include "core/connection_record.h"
#include "core/json.h"
#include "core/printer_kinds.h"
#include "core/states.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vx {

// A gateway's state and device label.
struct StatusPair {
  PrinterState state = PrinterState::error;
  std::string device;
  bool operator==(const StatusPair&) const = default;
};

// What only the Kobra X start uses; absent unless given.
struct StartOptions {
  std::optional<Json> slots;          // built-in slot numbers for the sliced colours
  std::optional<std::string> sha256;  // the digest the start job declares
  std::optional<ExpiryTime> expires;  // job expiry
};

// What an upload tells its caller as it runs: the moment its request may
// reach the printer (called as `sending()`, once), and then how many bytes of
// the file have gone out (`sending.sent(bytes)`, as they go). Either part may
// be empty.
struct SendingMark {
  SendingMark() = default;
  // A plain callback converts; the constraint keeps copies and moves of a
  // SendingMark on their own constructors.
  // NOLINTBEGIN(bugprone-forwarding-reference-overload)
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, SendingMark> && std::is_invocable_v<F&>)
      SendingMark(F&& mark)
      : mark(std::forward<F>(mark)) {}
  // NOLINTEND(bugprone-forwarding-reference-overload)
  SendingMark(std::function<void()> mark, std::function<void(std::int64_t)> progress)
      : mark(std::move(mark)), progress(std::move(progress)) {}

  explicit operator bool() const { return static_cast<bool>(mark); }
  void operator()() const {
    if (mark) mark();
  }
  void sent(std::int64_t bytes) const {
    if (progress) progress(bytes);
  }

  std::function<void()> mark;
  std::function<void(std::int64_t)> progress;
};

class Gateway {
 public:
  virtual ~Gateway() = default;

  // Is the service there, the expected kind, and can its printer take work
  // now.
  virtual StatusPair status() = 0;

  // Sends a verified file under `name` without starting it; returns the
  // printer's path for it. `sending` is called once, at the moment a request
  // that may reach the printer is about to leave: a failure before it means
  // nothing reached the printer.
  virtual std::string upload(const std::filesystem::path& file, const std::string& name,
                             const SendingMark& sending = {}) = 0;

  // Starts a print of a file uploaded before. Returns the printer's answer
  // where the kind has one (Kobra X: the file name), else nothing.
  virtual std::optional<std::string> start(const std::string& path,
                                           const StartOptions& options = {}) = 0;

  // The telemetry reading of the last status check: only a Kobra X with a
  // LAN pairing has one, and only while its last check succeeded.
  virtual std::optional<Json> telemetry() const { return std::nullopt; }
};

// What a gateway is made from: the connection record's members, checked.
struct GatewayRecord {
  const PrinterKind* kind = nullptr;
  std::string url;                  // the service address by local_url; empty without an address
  std::string key;                  // API key, or the PrusaLink password with a username
  std::string username;             // PrusaLink only
  std::filesystem::path directory;  // the record's dataDir, else the data folder
};

// Checks a connection record's printer address: one local_url refuses is
// its ConnectorError. Sends nothing.
GatewayRecord gateway_record(const ConnectionRecord& record);

// The gateway of the record's printer kind. Fails as gateway_record does.
// `clock` is the wall clock the gateway reads (the Kobra X spool cache).
std::unique_ptr<Gateway> make_gateway(const ConnectionRecord& record,
                                      const WallClock& clock = wall_now);

}  // namespace vx
