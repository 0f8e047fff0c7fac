#include "failure.h"

#include "errors.h"

#include <cstdlib>
#include <iostream>
#include <regex>

namespace vx {

FailureInfo failure_info(const std::exception_ptr& error) noexcept {
  FailureInfo info;
  if (!error) return info;
  try {
    try {
      std::rethrow_exception(error);
    } catch (const HttpStatusError& e) {
      info.code = e.code();
      info.http_status = e.status();
    } catch (const Failure& e) {
      info.code = e.code();
      if (auto line_class = e.sentence_class()) info.sentence = StatusLine{e.what(), *line_class};
      info.sentence_id = e.sentence();
    }
  } catch (...) {
    // Not one of ours (or no memory left to copy its sentence): unexpected.
  }
  return info;
}

bool tracing() {
  const char* value = std::getenv("VX_TRACE");
  return value != nullptr && std::string_view(value) == "1";
}

std::string redacted(std::string_view text) {
  static const std::regex address(
      // scheme://anything, then an IPv6 address in brackets, an IPv4
      // address with or without a port, a host name of two labels or more
      R"([A-Za-z][A-Za-z0-9+.-]*://\S*|\[[0-9A-Fa-f:.]+\](:\d+)?|\b\d{1,3}(\.\d{1,3}){3}(:\d+)?\b|\b([A-Za-z0-9-]+\.)+[A-Za-z][A-Za-z0-9-]+\b)");
  static const std::regex secret(R"([A-Za-z0-9_+/=-]{20,})");
  std::string out = std::regex_replace(std::string(text), address, "<address>");
  out = std::regex_replace(out, secret, "<secret>");
  if (out.size() > 300) out = out.substr(0, 300) + "…";
  return out;
}

void trace_failure(std::string_view where, const std::exception_ptr& error) noexcept {
  if (!tracing() || !error) return;
  try {
    std::string text;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "(not a standard exception)";
    }
    std::cerr << "vx-trace " << where << ": " << failure_name(failure_info(error).code) << ": "
              << redacted(text) << std::endl;
  } catch (...) {
    // A trace that cannot be written is lost; it never ends the caller.
  }
}

}  // namespace vx
