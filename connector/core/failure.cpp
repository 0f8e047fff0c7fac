#include "failure.h"

#include "errors.h"

#include <cstdlib>
#include <iostream>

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

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool in_word(char c) {
  return is_letter(c) || is_digit(c) || c == '_' || c == '+' || c == '/' || c == '=' || c == '.' ||
         c == ':' || c == '-' || c == '%' || c == '?' || c == '&' || c == '@';
}

// Four dotted numbers, with a port or not.
bool ipv4_like(std::string_view word) {
  if (auto colon = word.find(':'); colon != std::string_view::npos) word = word.substr(0, colon);
  int dots = 0;
  for (char c : word) {
    if (c == '.') {
      ++dots;
    } else if (!is_digit(c)) {
      return false;
    }
  }
  return dots == 3;
}

// Two labels or more, the last beginning with a letter and two long at
// least: "printer.local", "x.supabase.co".
bool host_like(std::string_view word) {
  if (auto colon = word.find(':'); colon != std::string_view::npos) word = word.substr(0, colon);
  const auto dot = word.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || word.size() - dot < 3) return false;
  if (!is_letter(word[dot + 1])) return false;
  for (char c : word) {
    if (!is_letter(c) && !is_digit(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// Long enough to be a token, a key or a digest.
bool secret_like(std::string_view word) {
  std::size_t run = 0;
  for (char c : word) {
    const bool part =
        is_letter(c) || is_digit(c) || c == '_' || c == '+' || c == '/' || c == '=' || c == '-';
    run = part ? run + 1 : 0;
    if (run >= 20) return true;
  }
  return false;
}

}  // namespace

std::string redacted(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '[') {
      // An IPv6 address in brackets, with a port or not.
      const auto close = text.find(']', i);
      if (close != std::string_view::npos &&
          text.substr(i + 1, close - i - 1).find_first_not_of("0123456789abcdefABCDEF:.") ==
              std::string_view::npos) {
        i = close + 1;
        if (i < text.size() && text[i] == ':') {
          ++i;
          while (i < text.size() && is_digit(text[i])) ++i;
        }
        out += "<address>";
        continue;
      }
    }
    if (!in_word(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && in_word(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    // An address with a scheme runs to the next space.
    if (const auto scheme = word.find("://"); scheme != std::string_view::npos && scheme > 0) {
      while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
      out += "<address>";
      i = end;
      continue;
    }
    // The punctuation that ends a sentence or a clause is not the word's.
    std::string_view tail;
    while (!word.empty() && (word.back() == '.' || word.back() == ':' || word.back() == '?')) {
      tail = text.substr(i + word.size() - 1, tail.size() + 1);
      word.remove_suffix(1);
    }
    if (ipv4_like(word) || host_like(word)) {
      out += "<address>";
    } else if (secret_like(word)) {
      out += "<secret>";
    } else {
      out += word;
    }
    out += tail;
    i = end;
  }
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
