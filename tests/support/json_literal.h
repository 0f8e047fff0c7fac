// JSON literals in tests: J(R"({"code": 200})").
#pragma once

#include "core/json.h"

#include <string>

namespace vx::test {

inline Json J(const std::string& text) {
  return Json::parse(text);
}

}  // namespace vx::test
