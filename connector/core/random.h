// Secure random bytes and digests, from OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace vx {

// `count` bytes from the operating system's secure source. Fails with
// StorageError when none can be had.
std::string secure_random(std::size_t count);

// Lower-case hex digits of `bytes`.
std::string hex(std::string_view bytes);

// A fresh bearer token: 32 secure random bytes as 64 lower-case hex digits.
std::string new_token();

}  // namespace vx
