// Secure random bytes, hex digits and strict base64, from OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vx {

// `count` bytes from the operating system's secure source. Fails with
// StorageError when none can be had.
std::string secure_random(std::size_t count);

// Lower-case hex digits of `bytes`.
std::string hex(std::string_view bytes);

// Standard base64 (RFC 4648 alphabet) with exactly the padding its length
// needs and nothing else: no white space, no line breaks. nullopt for any
// other text.
std::optional<std::string> base64_decode(std::string_view text);

// A fresh bearer token: 32 secure random bytes as 64 lower-case hex digits.
std::string new_token();

}  // namespace vx
