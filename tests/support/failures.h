// How the tests look at failures: the sentence a user would see, an HTTP
// status, or a plain failure that carries no sentence.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace vx::test {

// The failure's text, or "(no failure)".
template <class F>
std::string failure_of(F&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// Runs `action` and expects a ConnectorError with exactly `sentence`.
void expect_sentence(const std::function<void()>& action, const std::string& sentence);
// Runs `action` and expects an HttpStatusError with `status`.
void expect_status(const std::function<void()>& action, long status);
// Runs `action` and expects a failure that is not a ConnectorError.
void expect_plain_failure(const std::function<void()>& action);

}  // namespace vx::test
