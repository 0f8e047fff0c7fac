// The printer interface: the connector's adapter to the one local printer
// service that a connection record names, with the operations status,
// upload, start and the check of a file before its start. Each printer kind
// has a class of its own that implements it (gateway_kinds.h); make_gateway
// is the one place that chooses the class from the record's kind.
//
// Thread-safety: one thread at a time uses a gateway (the agent's thread, or
// the pairing worker for its single check); it takes no locks.
#pragma once

#include "core/clock.h"
#include "core/connection_record.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/printer_kinds.h"
#include "core/states.h"
#include "core/status_line.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vx {

// A state of the firmware behind a printer's service that keeps the printer
// from work: Klipper's own states other than "ready", as Moonraker reports
// them. The service still answers as its kind meanwhile.
enum class FirmwareState {
  startup,       // Klipper is starting
  shutdown,      // an emergency stop, or a fault Klipper stopped on
  error,         // Klipper could not start (its configuration, the board)
  disconnected,  // Klipper is not running or not connected to Moonraker
};

// A gateway's state and device label, and, when the firmware is what keeps
// the printer busy, its state (only Moonraker reports one).
struct StatusPair {
  PrinterState state = PrinterState::error;
  std::string device;
  std::optional<FirmwareState> firmware = {};
  bool operator==(const StatusPair&) const = default;
};

// The printer's service answered the request by which it says what it is
// with an error status: what answers is not known yet.
class IdentityStatusError : public HttpStatusError {
 public:
  explicit IdentityStatusError(long status)
      : HttpStatusError(status, FailureCode::identity_status) {}
};

// The printer refused a request because it is busy with another (PrusaLink
// takes one upload at a time; OctoPrint refuses a start while it prints):
// nothing was stored or started.
class PrinterBusyError : public HttpStatusError {
 public:
  explicit PrinterBusyError(long status) : HttpStatusError(status, FailureCode::printer_busy) {}
};

// What only the Kobra X start uses; absent unless given.
struct StartOptions {
  std::optional<Json> slots;          // built-in slot numbers for the sliced colours
  std::optional<std::string> sha256;  // the digest the start job declares
  std::optional<ExpiryTime> expires;  // job expiry
};

// What an upload or a start tells its caller as it runs: the moment its one
// request that may change the printer is about to leave (called as
// `sending()`, once, after every read-only step), and then how many bytes of
// the file have gone out (`sending.sent(bytes)`, as they go). Either part may
// be empty. A failure the mark throws passes out of the operation, and then
// nothing more is sent.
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

// The printer does not hold the file a start names with the size of its
// verified upload (it is gone, or another file took its name): nothing may
// be started. Its sentence is kobra::FILE_NOT_IDENTIFIED.
class FileNotIdentifiedError : public ConnectorError {
 public:
  FileNotIdentifiedError();
};

// What an upload left on the printer: the printer's path for the file and,
// when the printer's answer says so, the size it stored it with. A printer
// may rewrite a slice as it takes it (Moonraker's object processing), and
// then lists that size rather than the one sent.
struct UploadReceipt {
  std::string path;
  std::optional<std::int64_t> stated_bytes;
};

// A file the printer lists, as a read-only question finds it.
struct ListedFile {
  std::string path;
  std::optional<std::int64_t> bytes;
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
  UploadReceipt upload(const std::filesystem::path& file, const std::string& name,
                       const SendingMark& sending = {}) {
    return do_upload(file, name, sending);
  }

  // Starts a print of a file uploaded before. Returns the printer's answer
  // where the kind has one (Kobra X: the file name), else nothing. `sending`
  // is called once, right before the start request leaves, after the
  // read-only checks that come first (readiness, and on a Kobra X the spools,
  // the file and the idle state): a failure before it means nothing was
  // started.
  std::optional<std::string> start(const std::string& path, const StartOptions& options = {},
                                   const SendingMark& sending = {}) {
    return do_start(path, options, sending);
  }

  // Read-only, and asked right before a start: does the printer hold the
  // file `path` with exactly `bytes`, the size of the verified upload? A
  // file replaced on the printer since its upload must not be started. Fails
  // with FileNotIdentifiedError when the printer has no such file, lists another size, or `bytes`
  // is unknown; without sending anything in the last case. Any other failure (the network, another
  // refusal) passes out as it is. The default accepts every file: the Kobra X confirms the file
  // inside its own start, from its upload record, and Bambu Connect never starts.
  virtual void confirm_file(const std::string& path, std::optional<std::int64_t> bytes);

  // Read-only: how many bytes the printer's storage for uploads has free,
  // where the printer says; nothing where it does not. Fails as status does.
  virtual std::optional<std::int64_t> free_space() { return std::nullopt; }

  // Whether the printer can be asked what it holds and what it prints
  // (listed_upload, printing_file): what settles an upload or a start whose
  // own answer never came.
  virtual bool can_be_asked() const { return false; }
  // Read-only: the file the printer lists under the upload name `name`
  // (as upload gave it), or nothing when the printer answers that it has
  // none. Fails when the printer gives no clear answer, and on a kind that
  // cannot be asked.
  virtual std::optional<ListedFile> listed_upload(const std::string& name);
  // Read-only: the printer path of the file the printer's job is printing,
  // paused in, or has just finished; nothing when its job names none of
  // these. Fails as listed_upload does.
  virtual std::optional<std::string> printing_file();

  // The telemetry reading of the last status check: only a Kobra X with a
  // LAN pairing has one, and only while its last check succeeded.
  virtual std::optional<Json> telemetry() const { return std::nullopt; }

 private:
  // Each kind's upload and start. The calls above hold the defaults, so that
  // they are the same whichever class a caller names: a default argument of
  // a virtual function is taken from the caller's static type, and an
  // override may drop it.
  virtual UploadReceipt do_upload(const std::filesystem::path& file, const std::string& name,
                                  const SendingMark& sending) = 0;
  virtual std::optional<std::string> do_start(const std::string& path, const StartOptions& options,
                                              const SendingMark& sending) = 0;
};

// What a gateway is made from: the connection record's members, checked.
struct GatewayRecord {
  const PrinterKind* kind = nullptr;
  std::string url;                  // the service address by local_url; empty without an address
  std::string key;                  // API key, or the PrusaLink password with a username
  std::string username;             // PrusaLink only
  std::filesystem::path directory;  // the record's dataDir, else the data folder
  // The wait for each answer of a request (connect, and each wait for data)
  // and for the answer to an upload; nothing: the kind's own.
  std::optional<std::chrono::milliseconds> answer_wait;
  std::optional<std::chrono::milliseconds> upload_wait;
};

// Checks a connection record's printer address: one local_url refuses is
// its ConnectorError. Sends nothing.
GatewayRecord gateway_record(const ConnectionRecord& record);

// How one status check of a gateway came out, named as a person checking the
// printer would name it. A failure's own text never travels with it: it may
// quote a reply or an address.
enum class StatusOutcome {
  ready,           // answered as its kind and can take work
  busy,            // answered as its kind; printing, paused or otherwise not ready
  identified,      // a Kobra X that answered its identity check only
  login_refused,   // answered 401 or 403: the key or login is wrong
  not_this_kind,   // answered, but not as the printer kind the record names
  identity_error,  // answered its identity request with a server error (5xx)
  stale_pairing,   // a Kobra X whose pairing no longer holds
  timed_out,       // took the connection, then no answer in time
  dropped,         // broke the connection off before its answer (a reset)
  unreachable,     // no answer: the connection refused or failed
  refused,         // identified, then answered its status request with an error status
  failed,          // anything else
};

struct StatusCheck {
  StatusOutcome outcome = StatusOutcome::failed;
  StatusPair pair;                  // the state "error" unless the check succeeded
  std::optional<StatusLine> stale;  // with stale_pairing: the line that says what to do
  std::optional<long> http_status;  // with login_refused and refused
};

// Asks `gateway` for its status once and names how it came out; never
// fails.
StatusCheck check_status(Gateway& gateway);

// The gateway of the record's printer kind. Fails as gateway_record does.
// `clock` is the wall clock the gateway reads (the Kobra X spool cache).
std::unique_ptr<Gateway> make_gateway(const ConnectionRecord& record,
                                      const WallClock& clock = wall_now);
// The same from members already checked (gateway_record), for a caller
// that sets the waits.
std::unique_ptr<Gateway> make_gateway(GatewayRecord checked, const WallClock& clock = wall_now);

}  // namespace vx
