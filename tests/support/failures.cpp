/*
 * Runs an action and turns its outcome into a GoogleTest result. Mismatches are reported with
 * non-fatal macros, so the calling test goes on afterwards. Something thrown that does not derive
 * from std::exception passes through to the caller.
 */
#include "support/failures.h"

#include "core/errors.h"

#include <gtest/gtest.h>

namespace vx::test {

void expect_sentence(const std::function<void()>& action, const std::string& sentence) {
  try {
    action();
    ADD_FAILURE() << "expected the failure \"" << sentence << "\"";
  } catch (const ConnectorError& error) {
    // The std::string on the right makes this compare text, not pointers, and the whole text must
    // match.
    EXPECT_EQ(error.what(), sentence);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "expected \"" << sentence << "\", got a non-ConnectorError: " << error.what();
  }
}

void expect_status(const std::function<void()>& action, long status) {
  try {
    action();
    ADD_FAILURE() << "expected HTTP status " << status;
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.status(), status);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "expected HTTP status " << status << ", got: " << error.what();
  }
}

// HttpStatusError and NetworkError are rejected too. Their handlers stand before std::exception
// because the first matching handler wins; reaching the empty last one is the pass.
void expect_plain_failure(const std::function<void()>& action) {
  try {
    action();
    ADD_FAILURE() << "expected a plain failure";
  } catch (const ConnectorError& error) {
    ADD_FAILURE() << "expected a plain failure, got the sentence: " << error.what();
  } catch (const HttpStatusError& error) {
    ADD_FAILURE() << "expected a plain failure, got: " << error.what();
  } catch (const NetworkError& error) {
    ADD_FAILURE() << "expected a plain failure, got: " << error.what();
  } catch (const std::exception&) {
  }
}

}  // namespace vx::test
