// The failure codes every failure carries, and the developer trace.
#include "core/failure.h"
#include "core/errors.h"
#include "kobra/kobra_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace vx {
namespace {

// Throws what the callable returns and keeps it as an exception_ptr, which holds the object alive
// after the handler ends. The thrown type is the callable's return type, so a lambda has to return
// the concrete error and not a base of it. Catching everything lets even the plain int 42 through.
std::exception_ptr thrown(auto make) {
  try {
    throw make();
  } catch (...) {
    return std::current_exception();
  }
}

// Each kind of failure is read by its code; only a failure that carries a
// sentence hands one up, and an HTTP status comes with its number.
TEST(Failure, EachKindIsReadByItsCode) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    FailureCode code;
    bool sentence;
  };
  // The checks after the loop pick rows 6 (status), 10 (refusal) and 12 (stale) by index, so a new
  // row belongs at the end. The key and stale rows are built from the same KEY_NOT_PRIVATE, yet
  // only the stale one is to hand up a sentence.
  const Case cases[] = {
      {"network", thrown([] { return NetworkError("refused"); }), FailureCode::network, false},
      {"timed out", thrown([] { return TimedOutError("t"); }), FailureCode::timed_out, false},
      {"dropped", thrown([] { return ConnectionDroppedError("d"); }), FailureCode::dropped, false},
      {"too slow", thrown([] { return TooSlowError(); }), FailureCode::too_slow, false},
      {"not http", thrown([] { return NotHttpReplyError("n"); }), FailureCode::not_http, false},
      {"stopped", thrown([] { return StoppedError(); }), FailureCode::stopped, false},
      {"status", thrown([] { return HttpStatusError(503); }), FailureCode::http_status, false},
      {"storage", thrown([] { return StorageError("disk"); }), FailureCode::storage, false},
      {"key", thrown([] { return UnsafeKeyError(KEY_NOT_PRIVATE); }), FailureCode::key_not_private,
       false},
      {"plain", thrown([] { return PlainFailure("member"); }), FailureCode::other, false},
      {"refusal", thrown([] { return ConnectorError("Printer is not ready."); }),
       FailureCode::refused, true},
      {"not json", thrown([] { return MalformedJsonError("parse"); }), FailureCode::not_json, true},
      {"stale", thrown([] { return StalePairingError(KEY_NOT_PRIVATE, LineClass::needs_user); }),
       FailureCode::stale_pairing, true},
      {"foreign", thrown([] { return std::runtime_error("x"); }), FailureCode::unexpected, false},
      {"not an exception", thrown([] { return 42; }), FailureCode::unexpected, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FailureInfo info = failure_info(c.error);
    EXPECT_EQ(info.code, c.code);
    EXPECT_EQ(info.sentence.has_value(), c.sentence);
    EXPECT_EQ(info.http_status.has_value(), c.code == FailureCode::http_status);
  }
  EXPECT_EQ(failure_info(cases[6].error).http_status, 503);
  // A sentence of the catalogue comes up with its id too.
  EXPECT_EQ(failure_info(cases[12].error).sentence,
            (StatusLine{KEY_NOT_PRIVATE, LineClass::needs_user}));
  EXPECT_EQ(failure_info(cases[12].error).sentence_id, KEY_NOT_PRIVATE);
  // This refusal was made from free text, so it has a sentence but no id to go with it.
  EXPECT_FALSE(failure_info(cases[10].error).sentence_id);
  // A null pointer holds no exception to rethrow, and still has to give a code.
  EXPECT_EQ(failure_info(nullptr).code, FailureCode::unexpected);
}

// A trace never shows an address, a token or a key, whatever the failure's
// own text held.
TEST(Failure, TheTraceShowsNoAddressOrSecret) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // A URL is replaced whole, so the token in its query goes with it and leaves no mark of its own.
  // The port after a bracketed IPv6 address goes too, but "port 7125" as separate words stays, as
  // does the colon after 10.0.0.9. The rows that come back unchanged guard against hiding too
  // much: "404", "e.g." and "Wi-Fi" are neither addresses nor secrets.
  const Case cases[] = {
      {"Failed to connect to 192.168.1.40 port 7125", "Failed to connect to <address> port 7125"},
      {"GET https://x.supabase.co/storage/v1/object?token=abc failed", "GET <address> failed"},
      {"resolve printer.local", "resolve <address>"},
      {"peer [fe80::1]:8883 reset", "peer <address> reset"},
      {"Bearer aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Bearer <secret>"},
      {"HTTP status 404", "HTTP status 404"},
      {"Timeout was reached", "Timeout was reached"},
      {"No answer from 10.0.0.9: try again.", "No answer from <address>: try again."},
      {"Resolving timed out, e.g. on Wi-Fi", "Resolving timed out, e.g. on Wi-Fi"},
  };
  for (const Case& c : cases) EXPECT_EQ(redacted(c.text), c.shown) << c.text;
  // The text has 1002 characters and may come back as at most 310, which bounds the length of a
  // trace line.
  EXPECT_LE(redacted(std::string(1000, 'a') + " x").size(), 310u);
}

TEST(Failure, TheTraceGoesToStandardErrorOnlyWhenAskedFor) {
  const std::exception_ptr error = thrown([] { return TimedOutError("to 10.0.0.9 timed out"); });
  std::ostringstream captured;
  // std::cerr writes into captured from here until the old buffer is put back. That has to happen
  // before captured is destroyed, or std::cerr would keep a dangling pointer. For the same reason
  // no ASSERT stands in between, since it would return early; the checks wait until after the
  // restore.
  std::streambuf* before = std::cerr.rdbuf(captured.rdbuf());
#ifdef _WIN32
  // On Windows an empty value removes the variable, so this matches unsetenv below.
  _putenv_s("VX_TRACE", "");
#else
  unsetenv("VX_TRACE");
#endif
  trace_failure("job", error);
  // A copy taken before the second call, because captured goes on growing.
  const std::string off = captured.str();
#ifdef _WIN32
  _putenv_s("VX_TRACE", "1");
#else
  setenv("VX_TRACE", "1", 1);
#endif
  // The same call in the same process now has to write, so the variable cannot be read once and
  // remembered from the first call.
  trace_failure("job", error);
#ifdef _WIN32
  // Removed again so that later tests in this process do not trace.
  _putenv_s("VX_TRACE", "");
#else
  unsetenv("VX_TRACE");
#endif
  std::cerr.rdbuf(before);
  EXPECT_EQ(off, "");
  EXPECT_EQ(captured.str(), "vx-trace job: timed_out: to <address> timed out\n");
}

}  // namespace
}  // namespace vx
