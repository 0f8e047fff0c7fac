// The pairing code the user pastes, and the check that a saved connection
// record still passes as one.
#pragma once

#include "texts/sentence.h"

#include "json.h"

#include <string>
#include <string_view>

namespace vx {

inline constexpr const char* CODE_PREFIX = "VX1.";
inline constexpr std::size_t CODE_LIMIT = 4000;

// What is wrong with a pairing code that cannot be read.
inline constexpr Sentence CODE_NOT_COPIED{SentenceId::core_code_not_copied};
inline constexpr Sentence CODE_NOT_ASCII{SentenceId::core_code_not_ascii};
inline constexpr Sentence CODE_NOT_BASE64{SentenceId::core_code_not_base64};
inline constexpr Sentence CODE_BAD_LENGTH{SentenceId::core_code_bad_length};
inline constexpr Sentence CODE_NOT_FOR_VORLANTIX{SentenceId::core_code_not_for_vorlantix};
inline constexpr Sentence CODE_INCOMPLETE{SentenceId::core_code_incomplete};

// The service's two fixed HTTPS origins (build settings).
const std::string& service_origin();
const std::string& service_origin_www();

// Decodes a pairing code (white space already trimmed) and tests it. Returns
// the decoded object, the first form of a connection record.
Json pairing_code(std::string_view value, bool development = false);

// Succeeds or fails exactly as pairing_code would for the code that the saved
// record encodes to; changes nothing.
void check_saved_record(const Json& record, bool development);

// base64url without "=" padding, and its reverse (which accepts padding and
// the standard alphabet too). The decoder fails with a ConnectorError.
std::string base64url_encode(std::string_view bytes);
std::string base64url_decode(std::string_view text);

}  // namespace vx
