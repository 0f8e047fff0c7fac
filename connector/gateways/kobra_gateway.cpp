#include "core/errors.h"
#include "gateway_kinds.h"
#include "kobra/kobra_lan.h"
#include "kobra/kobra_start.h"
#include "kobra/kobra_status.h"

namespace vx {

std::optional<Json> KobraGateway::pairing() const {
  return kobra::stored_pairing(record_.directory, record_.url);
}

StatusPair KobraGateway::status() {
  telemetry_.reset();
  auto store = pairing();
  if (!store) {
    kobra::kobra_identity(request("/info"));
    return {"identified", record_.kind->device};
  }
  const Json& credentials = (*store)["credentials"];
  Json reading = kobra::read_status(record_.url, credentials);
  auto job_state = reading.find("jobState");
  bool idle = job_state != reading.end() && *job_state == "idle";
  if (idle) {
    if (!spools_ || clock_() - spools_at_ > SPOOL_CACHE_MS) {
      try {
        spools_ = kobra::spool_snapshot(
            kobra::exchange(record_.url, credentials, "multiColorBox", "getInfo"));
        spools_at_ = clock_();
      } catch (...) {
        // The reading goes out without spools; the next idle check asks again.
        spools_.reset();
      }
    }
    if (spools_) reading["builtInSpools"] = *spools_;
  }
  telemetry_ = std::move(reading);
  return {idle ? "ready" : "busy", record_.kind->device};
}

// The Kobra X upload and print start are not built yet: their jobs fail
// without sending anything to the printer.
std::string KobraGateway::upload(const std::filesystem::path&, const std::string&) {
  throw PlainFailure("The Kobra X gateway is not available in this build.");
}

std::optional<std::string> KobraGateway::start(const std::string&, const StartOptions&) {
  throw PlainFailure("The Kobra X gateway is not available in this build.");
}

}  // namespace vx
