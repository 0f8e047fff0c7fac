// Reading a failure by its code (failure_code.h), and the developer trace.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include "failure_code.h"
#include "status_line.h"
#include "texts/sentence.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// What a caught failure says, read once where it is caught.
struct FailureInfo {
  FailureCode code = FailureCode::unexpected;
  std::optional<long> http_status;  // for any answer outside 2xx
  // The failure's own sentence and class, when it carries one (a
  // ConnectorError, the journal's); nothing for any other, whose text is
  // technical.
  std::optional<StatusLine> sentence;
  // That sentence's id, when it is one of the catalogue's.
  std::optional<Sentence> sentence_id;
};

// Reads `error`; anything that is not one of the connector's failures is
// `unexpected`. Never throws.
FailureInfo failure_info(const std::exception_ptr& error) noexcept;

// True when VX_TRACE=1 is set: each failure a boundary turns into a fixed
// sentence is then written to standard error (never to a file).
bool tracing();

// With tracing on, writes "vx-trace <where>: <code>: <text>" to standard
// error, the failure's own text made safe by `redacted`. Never throws.
void trace_failure(std::string_view where, const std::exception_ptr& error) noexcept;

// `text` with what a trace must not show replaced: addresses (with a
// scheme, IP addresses, host names) by "<address>", and long runs of
// letters and digits that may be tokens, keys or digests by "<secret>";
// at most 300 characters.
std::string redacted(std::string_view text);

}  // namespace vx
