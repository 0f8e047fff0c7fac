// The Kobra X's read-only status: one short MQTT session over the pinned
// channel publishes the status queries, collects the printer's reports for a
// fixed window and keeps only the allow-listed readings (`telemetry`).
//
// Callers include this unit for the printer's pairing and trust as well
// (kobra_pairing, kobra_trust), which every status session builds on.
//
// Thread-safety: no shared state between calls; each call may run on any
// thread and blocks it for the session's bounded waits.
#pragma once

#include "texts/sentence.h"

#include "core/errors.h"
#include "core/json.h"
#include "kobra/kobra_lan.h"
#include "kobra/kobra_pairing.h"
#include "kobra/kobra_services.h"
#include "kobra/kobra_trust.h"
#include "kobra_errors.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::kobra {

inline constexpr Sentence STATUS_CONNECTION_FAILED{SentenceId::kobra_status_connection_failed};
inline constexpr Sentence STATUS_NOT_AUTHORIZED{SentenceId::kobra_status_not_authorized};
inline constexpr Sentence NO_FRESH_READINGS{SentenceId::kobra_no_fresh_readings};

// How long a status session collects reports unless told otherwise.
inline constexpr std::chrono::seconds STATUS_WINDOW{5};

// The allow-listed readings, in order.
struct NumberRule {
  const char* reading;
  std::vector<const char*> sources;
  double low;
  double high;
};
extern const std::vector<NumberRule> NUMBERS;

// Only the allow-listed readings of any report (nozzleC, bedC,
// nozzleTargetC, bedTargetC, progressPercent, jobState), searched down to
// five nested "data", "info", "status" or "tempature" members; the last
// value found wins. Never fails.
Json telemetry(const Json& payload);

struct StatusSnapshot {
  Json reading;                           // the telemetry reading with observedAt
  std::optional<std::string> upload_url;  // never shown or logged
};

// What a session's message handler keeps; separate from the session so that
// its rules can be checked without a printer.
class SnapshotCollector {
 public:
  explicit SnapshotCollector(bool want_upload_url) : want_upload_url_(want_upload_url) {}
  void consider(std::string_view topic, std::string_view payload, bool retained);
  const Json& readings() const { return readings_; }
  const std::optional<std::string>& upload_url() const { return upload_url_; }

 private:
  bool want_upload_url_;
  Json readings_ = Json::object();
  std::optional<std::string> upload_url_;
};

// One read-only session: connect, subscribe to every report of the printer,
// publish the "status" and "tempature" queries (and "info" when the upload
// address is wanted), collect for `window`, held to 1 to 8 seconds.
// Failures are KobraStatusError with one of the sentences above (a
// StalePairingError for another certificate than the pin and for a refused
// log-in or subscription), except the preparation's (address, pin text,
// client certificate), which pass as they are.
StatusSnapshot read_snapshot(const std::string& url, const Credentials& credentials,
                             std::chrono::milliseconds window = STATUS_WINDOW,
                             bool want_upload_url = false, const SessionLimits& limits = {});

// The telemetry reading of one session.
Json read_status(const std::string& url, const Credentials& credentials,
                 std::chrono::milliseconds window = STATUS_WINDOW,
                 const SessionLimits& limits = {});

// The status snapshot of one STATUS_WINDOW session with the upload address wanted.
StatusSnapshot read_upload_info(const std::string& url, const Credentials& credentials,
                                const SessionLimits& limits = {});

}  // namespace vx::kobra
