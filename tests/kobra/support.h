// What the Kobra X tests share.
#pragma once

#include "support/failures.h"
#include "support/json_literal.h"

namespace vx::kobra {

using test::failure_of;
using test::J;

}  // namespace vx::kobra
