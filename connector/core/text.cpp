/*
 * Works on text byte by byte: filling numbered places, trimming, ASCII case, file-name checks and
 * UTF-8. The functions keep no state. The UTF-8 readers expect well-formed input and find
 * characters by their first bytes alone.
 */
#include "text.h"

#include <algorithm>
#include <cctype>

namespace vx {

std::string fill(const std::string& text, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // One digit is read, so "%12" is argument 1 followed by "2". Inserted arguments are not
    // scanned again: a "%2" inside one stays as it is.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      const auto n = static_cast<std::size_t>(text[i + 1] - '1');
      if (n < args.size()) {
        out += *(args.begin() + n);
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string trim(std::string_view text) {
  const char* space = " \t\r\n\f\v";
  auto begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(space) - begin + 1));
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return lower(a) == lower(b);
}

bool is_job_file_name(std::string_view name, std::string_view suffix) {
  // The length test comes first: it guarantees 36 bytes or more, without which substr(36) would
  // throw.
  if (name.size() != 36 + suffix.size() || name.substr(36) != suffix) return false;
  return std::all_of(name.begin(), name.begin() + 36, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Continuation bytes have the form 10xxxxxx; counting the others counts characters. "é" is C3
    // A9 and counts once.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string utf8_slice(std::string_view text, std::size_t from, std::size_t count) {
  std::size_t index = 0;
  std::size_t begin = text.size(), end = text.size();
  // The loop runs one past the last byte so that the end of the text counts as a boundary. In
  // "aéb" boundaries lie at bytes 0, 1, 3 and 4, so from 1, count 1 gives bytes 1 to 3, the "é".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool boundary = i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (!boundary) continue;
    if (index == from) begin = i;
    if (index == from + count) {
      end = i;
      break;
    }
    ++index;
  }
  if (begin > end) return {};
  return std::string(text.substr(begin, end - begin));
}

// The first byte tells the length and each later byte carries six bits. U+20AC takes the
// three-byte branch: E2, 82, AC.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace vx
