// What the Kobra X tests share.
#pragma once

#include "kobra/kobra_trust.h"
#include "support/failures.h"
#include "support/json_literal.h"

#include <chrono>

namespace vx::kobra {

using namespace std::chrono_literals;

// Credentials as a test writes them (in their stored form, so that a test
// can change any member by name) turned into what the adapter takes.
inline Credentials held(const Json& stored) {
  return credentials_from_json(stored);
}

using test::failure_of;
using test::J;

}  // namespace vx::kobra
