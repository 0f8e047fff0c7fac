/*
 * Asks the printer for its status over one MQTT session and boils the reports down to a flat JSON
 * object of known readings. The session hands each message to a SnapshotCollector, which extracts
 * values through telemetry and merges them, so the result may be pieced together from several
 * messages. read_status and read_upload_info share read_snapshot and differ in the time window and
 * in whether the upload URL is wanted. Unusable messages are skipped silently, while a window
 * without a single reading is an error.
 */
#include "kobra/kobra_status.h"

#include "core/clock.h"
#include "core/text.h"
#include "kobra/kobra_services.h"
#include "kobra/kobra_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vx::kobra {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Each rule gives the reading's name, its source names in order of preference, and the inclusive
// range a value must lie in.
const std::vector<NumberRule> NUMBERS = {
    {"nozzleC", {"curr_nozzle_temp", "nozzleTemp"}, 0, 500},
    {"bedC", {"curr_hotbed_temp", "curr_bed_temp", "bedTemp"}, 0, 500},
    {"nozzleTargetC", {"target_nozzle_temp"}, 0, 500},
    {"bedTargetC", {"target_hotbed_temp", "target_bed_temp"}, 0, 500},
    {"progressPercent", {"progress", "print_progress"}, 0, 100},
};

namespace {

const char* const STATE_SOURCES[] = {"state", "print_state", "work_state"};
const char* const JOB_STATES[] = {"free", "idle",     "printing", "paused",
                                  "busy", "finished", "stopped",  "error"};
// "tempature" matches the query name read_snapshot sends; the spelling is part of the lookup.
const char* const NESTED[] = {"data", "info", "status", "tempature"};

// Two decimal places from the double's exact value, ties to even: glibc's
// printf rounds the exact binary value correctly.
double round2(double value) {
  // The table's ranges keep values at 500 or less, so the buffer has ample room. 215.128 becomes
  // 215.13.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return std::strtod(buffer, nullptr);
}

void search(const Json& value, int depth, Json& result) {
  // The payload itself is depth 0, so nesting is followed down to depth 5 and the recursion stays
  // bounded.
  if (depth > 5 || !value.is_object()) return;
  for (const NumberRule& rule : NUMBERS) {
    for (const char* source : rule.sources) {
      auto it = value.find(source);
      if (it == value.end() || !it->is_number()) continue;
      double number = it->get<double>();
      // A value out of range does not end the rule: the next source name gets its turn, and the
      // first usable one wins. Integers are kept as they are; only floats are rounded.
      if (!std::isfinite(number) || number < rule.low || number > rule.high) continue;
      result[rule.reading] = it->is_number_float() ? Json(round2(number)) : *it;
      break;
    }
  }
  // There is no break, so a later name overrides an earlier one: state "busy" with print_state
  // "paused" gives "paused". Unknown words change nothing.
  for (const char* source : STATE_SOURCES) {
    auto it = value.find(source);
    if (it == value.end() || !it->is_string()) continue;
    const std::string& state = it->get_ref<const std::string&>();
    for (const char* accepted : JOB_STATES) {
      if (state == accepted) result["jobState"] = state == "free" ? "idle" : state;
    }
  }
  // Nested objects are searched last and write to the same result, so an inner value replaces an
  // outer one.
  for (const char* member : NESTED) {
    auto it = value.find(member);
    if (it != value.end()) search(*it, depth + 1, result);
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Json telemetry(const Json& payload) {
  Json result = Json::object();
  search(payload, 0, result);
  return result;
}

void SnapshotCollector::consider(std::string_view topic, std::string_view payload, bool retained) {
  // A retained message may describe a state long past, so it must not count as a fresh reading.
  if (retained || payload.size() > MAX_PAYLOAD) return;
  Json value;
  try {
    value = parse_json(payload);
  } catch (const std::exception&) {
    return;
  }
  Json found = telemetry(value);
  // The early returns in this block drop the whole message, including the readings just found,
  // because merging comes last.
  if (want_upload_url_ && ends_with(topic, "/info/report") && value.is_object()) {
    Json data = Json::object();
    if (auto it = value.find("data"); it != value.end() && is_set(*it)) {
      if (!it->is_object()) return;
      data = *it;
    }
    Json urls = Json::object();
    if (auto it = data.find("urls"); it != data.end()) {
      if (!it->is_object()) return;
      urls = *it;
    }
    if (auto it = urls.find("fileUploadurl");
        it != urls.end() && it->is_string() &&
        utf8_length(it->get_ref<const std::string&>()) <= 2048) {
      upload_url_ = it->get<std::string>();
    }
  }
  // Newer values replace older ones key by key; readings this message lacks stay.
  for (auto& [key, v] : found.items()) readings_[key] = v;
}

StatusSnapshot read_snapshot(const std::string& url, const Credentials& credentials,
                             std::chrono::milliseconds window, bool want_upload_url,
                             const SessionLimits& limits) {
  std::string host = host_for(url);
  PinnedContext context = tls_context(credentials);
  const std::string& device = credentials.device_id;
  // Declared before the session because the callback refers to it, so it outlives the session.
  SnapshotCollector collector(want_upload_url);
  MqttSession session("vorlantix-readonly-" + uuid4_hex(), credentials, context,
                      [&](std::string_view topic, std::string_view payload, bool retained) {
                        collector.consider(topic, payload, retained);
                      });
  try {
    switch (session.open(host, MQTT_PORT, report_filter(device), limits)) {
      case MqttSession::Outcome::subscribed:
        break;
      case MqttSession::Outcome::pin_mismatch:
        throw StalePairingError(CERTIFICATE_CHANGED, LineClass::needs_user);
      case MqttSession::Outcome::tls_failed:
        throw KobraStatusError(TLS_FAILED, LineClass::trouble);
      case MqttSession::Outcome::refused:
        throw StalePairingError(STATUS_NOT_AUTHORIZED, LineClass::trouble);
      case MqttSession::Outcome::connect_failed:
        throw KobraStatusError(STATUS_CONNECTION_FAILED);
    }
    // Sent only after the subscription stands, so that the answers are not missed.
    std::vector<const char*> queries = {"status", "tempature"};
    if (want_upload_url) queries.push_back("info");
    for (const char* query : queries) {
      session.publish(query_topic(device, query),
                      json_text(query_envelope(query, epoch_ms(wall_now()), uuid4())));
    }
    // A connection lost while collecting ends the window early; what arrived
    // until then still counts.
    session.pump(Clock::now() + std::clamp(window,
                                           std::chrono::milliseconds(std::chrono::seconds(1)),
                                           std::chrono::milliseconds(std::chrono::seconds(8))));
  } catch (const KobraStatusError&) {
    // Keeps the specific error and its type; any other standard exception becomes a general
    // connection failure below.
    throw;
  } catch (const std::exception&) {
    throw KobraStatusError(STATUS_CONNECTION_FAILED);
  }
  Json reading = collector.readings();
  // Must come before observedAt is added, which would make the object non-empty. An upload URL
  // without any reading fails here too.
  if (reading.empty()) throw KobraStatusError(NO_FRESH_READINGS);
  reading["observedAt"] = epoch_ms(wall_now());
  return StatusSnapshot{reading, collector.upload_url()};
}

Json read_status(const std::string& url, const Credentials& credentials,
                 std::chrono::milliseconds window, const SessionLimits& limits) {
  return read_snapshot(url, credentials, window, false, limits).reading;
}

StatusSnapshot read_upload_info(const std::string& url, const Credentials& credentials,
                                const SessionLimits& limits) {
  return read_snapshot(url, credentials, STATUS_WINDOW, true, limits);
}

}  // namespace vx::kobra
