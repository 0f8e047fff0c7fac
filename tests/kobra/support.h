// What the Kobra X tests share.
#pragma once

#include "core/json.h"

#include <exception>
#include <string>

namespace vx::kobra {

inline Json J(const std::string& text) { return Json::parse(text); }

// The failure's text, or "(no failure)".
template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace vx::kobra
