// The running connection: one Agent per connection record. Its run loop
// reports the printer's state to the Vorlantix service, delivers the outcome
// of the last job, and carries out the jobs the service hands out, each at
// most once (see journal.h).
//
// Thread-safety: `run` runs on the agent's own thread; `stop` is the only
// member other threads may touch (set it to end the loop; a running wait ends
// at once). The gateway, its telemetry and the pending result belong to the
// agent thread alone. `log` is called on the agent thread. An agent made only
// to send "pair" with `cloud` is used on the thread that made it.
// Keep the agent alive (e.g. through a shared_ptr captured by its thread)
// until `run` has returned: a stopped agent may still be finishing a job.
#pragma once

#include "stop_flag.h"

#include "core/json.h"
#include "core/settings.h"
#include "gateways/gateway.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vx {

// The status-line sink: one operation taking one text.
using LogSink = std::function<void(const std::string&)>;

// Writes the line to standard output.
void print_line(const std::string& line);

// What the agent needs of a printer gateway. The connector's Gateway serves
// it through gateway_port(); tests hand in their own.
class GatewayPort {
 public:
  virtual ~GatewayPort() = default;
  virtual StatusPair status() = 0;
  virtual std::string upload(const std::filesystem::path& file, const std::string& name) = 0;
  virtual std::optional<std::string> start(const std::string& path,
                                           const StartOptions& options) = 0;
  // The Kobra X telemetry reading of the last status check, or nothing.
  virtual std::optional<Json>& telemetry() = 0;
};

using GatewayFactory = std::function<std::unique_ptr<GatewayPort>(const Json& record)>;

// The connector's Gateway for `record`; fails as Gateway's construction does.
std::unique_ptr<GatewayPort> gateway_port(const Json& record);

// Status-line texts of the loop and of job execution.
inline constexpr const char* LINE_READY = "Connected · printer ready";
inline constexpr const char* LINE_BAMBU_READY =
    "Bambu Connect available · printer selection happens in the app";
inline constexpr const char* LINE_BUSY = "Connected · printer busy";
inline constexpr const char* LINE_IDENTIFIED = "Kobra X found · connection check only";
inline constexpr const char* LINE_ERROR = "Check the printer address, API key, and local network.";
inline constexpr const char* LINE_REMOVED =
    "Connection removed or expired. Pair again from My 3D Printers.";
inline constexpr const char* LINE_UNAVAILABLE =
    "Vorlantix is temporarily unavailable. Waiting to reconnect.";
inline constexpr const char* LINE_INTERRUPTED =
    "Connection interrupted. Waiting to reconnect. Print requests are never replayed.";
inline constexpr const char* LINE_UPLOADED = "File uploaded. Printing has not started.";
inline constexpr const char* LINE_STARTED = "Start accepted. Watch the printer for its actual status.";
inline constexpr const char* LINE_BAMBU_SENT =
    "Sent to Bambu Connect. Confirm the file appears and review before printing.";
inline constexpr const char* LINE_NOT_SENT =
    "Transfer stopped before sending. Check the connection and try again.";
inline constexpr const char* LINE_MAYBE_SENT =
    "Check the printer before retrying. A request may have reached it.";

// Sentences of the checks of job execution; they never leave `execute`.
inline constexpr const char* EXPIRED_OR_STOPPED = "Request expired or connector stopped.";
inline constexpr const char* UNEXPECTED_STORAGE = "Unexpected transfer storage address.";
inline constexpr const char* INVALID_SIZE = "Invalid file size.";
inline constexpr const char* EXCEEDED_SIZE = "Downloaded file exceeded its declared size.";
inline constexpr const char* VERIFICATION_FAILED =
    "File verification failed; nothing was sent to the printer.";
inline constexpr const char* NOT_READY_OR_EXPIRED = "Printer is not ready or the transfer expired.";
inline constexpr const char* NO_MATCHING_UPLOAD = "This connector has no matching verified upload.";
inline constexpr const char* NOT_READY = "Printer is not ready.";
inline constexpr const char* UNSUPPORTED_REQUEST = "Unsupported request.";

inline constexpr const char* AGENT_PATH = "/api/printer-connections/agent";
inline constexpr const char* LOCAL_FILE_PATH = "/api/printer-connections/local-file?";
inline constexpr const char* STORAGE_PATH = "/storage/v1/object/sign/printer-transfers/";
inline constexpr const char* KOBRA_START_CAPABILITY = "kobra-pla-4-v1";
inline constexpr std::chrono::seconds POLL_WAIT{15};
inline constexpr double DOWNLOAD_TIMEOUT = 60;

// The host-name suffix every transfer storage address must end with.
const std::string& storage_host_suffix();

// True when `address` may be downloaded for `record`: a signed transfer
// storage address, or in development mode a local file address of the
// record's own local origin.
bool download_address_allowed(const std::string& address, const Json& record);

// An ISO-8601 date and time with a UTC offset ("Z" or ±HH:MM) as seconds since
// the epoch; a text without an offset, or one that does not parse, fails
// with a PlainFailure.
double parse_expiry(const std::string& text);

// "Connected · Kobra X beta · <job state> · Nozzle <n> °C · Bed <b> °C".
std::string telemetry_line(const Json& reading);

// What `execute` returns: status "succeeded", "failed" or "unknown", and the
// printer path (a text) or null.
struct Outcome {
  std::string status;
  Json path;
};

class Agent {
 public:
  // Makes the gateway for `config` (its failure fails the construction) and
  // creates `directory` with any missing parents. `wait` is the pause between
  // polls when no job came.
  explicit Agent(Json config, LogSink log = print_line, std::filesystem::path directory = DATA_DIR,
                 GatewayFactory make_gateway = gateway_port,
                 std::chrono::milliseconds wait = POLL_WAIT);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One call of the service's agent endpoint: body `id`, `action`, then the
  // members of `values` in their order. Returns the parsed reply; fails as
  // fetch_json does.
  Json cloud(const std::string& action, const Json& values = Json::object());

  // The poll loop, until the stop flag is set or the service answers 401.
  void run();

  // Carries out one job at most once and returns its outcome. Only a job
  // without `id`, `kind` or `sha256`, or a journal failure, passes out.
  Outcome execute(const Json& job);

  // Writes the job's file to `destination`, verifying size and digest, or
  // fails.
  void download(const Json& job, const std::filesystem::path& destination);

  const Json config;
  const LogSink log;
  const std::filesystem::path directory;
  const std::unique_ptr<GatewayPort> gateway;
  StopFlag stop;
  const std::filesystem::path journal;

 private:
  bool cycle(std::optional<Json>& pending);

  std::chrono::milliseconds wait_;
};

}  // namespace vx
