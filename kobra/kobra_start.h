// The Kobra X's built-in spools, read through a control exchange, and the
// print start of a sliced file with its colours mapped to them. Callers
// include this unit for the control exchange (kobra_exchange) and the slice
// check (kobra_slice) as well.
//
// Thread-safety: no shared state; every function may run on any thread.
#pragma once

#include "core/json.h"
#include "kobra/kobra_exchange.h"
#include "kobra/kobra_slice.h"
#include "kobra/kobra_status.h"

#include <array>

namespace vx::kobra {

inline constexpr const char* SPOOLS_UNAVAILABLE = "Built-in spool information is unavailable.";
inline constexpr const char* EXTERNAL_UNIT =
    "Use the built-in four-spool system without an external ACE unit.";
inline constexpr const char* INVALID_SPOOLS = "Invalid built-in spool information.";
inline constexpr const char* INVALID_SPOOL_INDEX = "Invalid built-in spool index.";
inline constexpr const char* DUPLICATE_SPOOL_INDEX = "Duplicate spool index.";
inline constexpr const char* CHOOSE_PLA_SLOT = "Choose a loaded built-in PLA slot (1-4).";

// {"observedAt": ms, "slots": [{"slot", "loaded", "material", "color"}...]}
// from the reply to "multiColorBox"/"getInfo"; nothing else of the reply.
Json spool_snapshot(const Json& reply);

// Red, green, blue and 255 of a loaded PLA spool in built-in slot `slot`
// (an integer 1 to 4).
std::array<int, 4> builtin_slot(const Json& reply, const Json& slot);

}  // namespace vx::kobra
