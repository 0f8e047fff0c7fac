// Job expiry times (core/clock parse_expiry): only a PlainFailure for text
// that is not an ISO-8601 time with an offset, and a finite time otherwise.
#include "fuzz_support.h"

#include "core/clock.h"
#include "core/errors.h"

#include <cmath>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(vx::fuzz::text(data, size));
  try {
    double seconds = vx::parse_expiry(text).time_since_epoch().count();
    if (!std::isfinite(seconds)) std::abort();
  } catch (const vx::PlainFailure&) {
  }
  return 0;
}
