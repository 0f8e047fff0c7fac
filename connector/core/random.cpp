/*
 * Draws bytes from OpenSSL and converts between bytes and text. new_token passes secure_random's
 * bytes to hex, so a failing source throws before a token exists. base64_decode stands alone and
 * checks the text itself before OpenSSL decodes it.
 */
#include "random.h"

#include "errors.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>

namespace vx {

std::string secure_random(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw StorageError("No secure random source is available.");
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a negative char would shift to a negative index; 0xAF gives digits[10] and
  // digits[15], "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // EVP_DecodeBlock takes its length as an int, hence the upper bound.
  if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT32_MAX))
    return std::nullopt;
  // At most two are counted: in "A===" the third "=" then fails the alphabet check.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // OpenSSL's decoder would skip white space and read "=" anywhere; only the
  // alphabet may stand before the padding.
  bool alphabet =
      std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
      });
  if (!alphabet) return std::nullopt;
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // "TWE=" gives n = 3 and padding 1, leaving the two bytes "Ma"; the check keeps the subtraction
  // below from wrapping.
  if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
  // The decoder counts the padding as zero bytes.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string new_token() {
  return hex(secure_random(32));
}

}  // namespace vx
