// The "anycubic-lan" status branch: live telemetry for a printer this
// connector holds a LAN pairing for, an identity check for any other.
#include "core/settings.h"
#include "core/text.h"
#include "gateway_kinds.h"
#include "kobra/kobra_lan.h"
#include "kobra/kobra_start.h"
#include "kobra/kobra_status.h"

#include <chrono>

namespace vx {
namespace {

inline constexpr const char* KOBRA_DEVICE = "Anycubic Kobra X";
// The spool query is an exchange of its own: at most one per this long while
// the printer stays idle, although the agent checks every 15 seconds.
inline constexpr long long SPOOL_CACHE_MS = 30000;

bool spools_fresh(const std::optional<Json>& spools) {
  if (!spools || !spools->is_object()) return false;
  auto observed = spools->find("observedAt");
  if (observed == spools->end() || !observed->is_number()) return false;
  return now_ms() - observed->get<long long>() <= SPOOL_CACHE_MS;
}

}  // namespace

std::optional<Json> kobra_pairing(const Gateway& gateway) {
  auto store = load_config(gateway.directory / kobra::PAIRING_STORE_FOLDER);
  if (!store || !store->is_object() || store->empty()) return std::nullopt;
  auto url = store->find("url");
  if (url == store->end() || !url->is_string() || url->get<std::string>() != gateway.url) {
    return std::nullopt;
  }
  return store;
}

StatusPair kobra_status_branch(Gateway& gateway) {
  gateway.telemetry.reset();
  auto store = kobra_pairing(gateway);
  if (!store) {
    kobra::kobra_identity(gateway.request("/info"));
    return {"identified", KOBRA_DEVICE};
  }
  const Json& credentials = (*store)["credentials"];
  Json reading = kobra::read_status(gateway.url, credentials);
  gateway.telemetry = reading;
  auto job_state = reading.find("jobState");
  bool idle = job_state != reading.end() && *job_state == "idle";
  if (idle) {
    if (!spools_fresh(gateway.spools)) {
      try {
        gateway.spools =
            kobra::spool_snapshot(kobra::exchange(gateway.url, credentials, "multiColorBox", "getInfo"));
      } catch (...) {
        // The reading goes out without spools; the next idle check asks again.
        gateway.spools.reset();
      }
    }
    if (gateway.spools) (*gateway.telemetry)["builtInSpools"] = *gateway.spools;
  }
  return {idle ? "ready" : "busy", KOBRA_DEVICE};
}

}  // namespace vx
