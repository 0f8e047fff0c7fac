// What every platform shares of platform.h: the text of files people save.
#include "platform.h"
#include "text.h"

#include <cstdint>
#include <stdexcept>

namespace vx::platform {
namespace {

// UTF-16 after its mark, in the byte order the mark gave.
std::string from_utf16(std::string_view bytes, bool big_endian) {
  const char* const BROKEN = "The file's UTF-16 text does not decode.";
  // An even length also keeps unit() in range, since it reads the byte after `at`; a file with
  // nothing after its mark gives empty text.
  if (bytes.size() % 2 != 0) throw std::runtime_error(BROKEN);
  auto unit = [&](std::size_t at) {
    // Through unsigned char, as a signed char of 0x80 or more would spread its sign bits over the
    // unit.
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<std::uint32_t>(big_endian ? (first << 8) | second : (second << 8) | first);
  };
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 2) {
    std::uint32_t code = unit(at);
    if (code >= 0xDC00 && code <= 0xDFFF) throw std::runtime_error(BROKEN);
    if (code >= 0xD800 && code <= 0xDBFF) {
      // Moves on to the pair's second unit; the loop's own step then passes it.
      at += 2;
      if (at >= bytes.size()) throw std::runtime_error(BROKEN);
      const std::uint32_t low = unit(at);
      if (low < 0xDC00 || low > 0xDFFF) throw std::runtime_error(BROKEN);
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code);
  }
  return out;
}

}  // namespace

std::string text_from_file(std::string_view bytes) {
  constexpr std::string_view UTF8_MARK = "\xEF\xBB\xBF";
  constexpr std::string_view UTF16_LE_MARK = "\xFF\xFE";
  constexpr std::string_view UTF16_BE_MARK = "\xFE\xFF";
  if (bytes.starts_with(UTF8_MARK)) return std::string(bytes.substr(UTF8_MARK.size()));
  // The mark is cut off first, so it does not become a character of the text: FF FE 41 00 gives
  // "A".
  if (bytes.starts_with(UTF16_LE_MARK)) return from_utf16(bytes.substr(2), false);
  if (bytes.starts_with(UTF16_BE_MARK)) return from_utf16(bytes.substr(2), true);
  return std::string(bytes);
}

}  // namespace vx::platform
