// JSON text in the connector's form, the strict reader, and the rules for
// reading reply members. Every layer uses these and nothing else.
#pragma once

#include "texts/sentence.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vx {

using Json = nlohmann::ordered_json;

// Writes JSON text in the connector's form: members in order, ", " between
// members and items, ": " after keys, every non-ASCII character as a \u escape
// (surrogate pairs above U+FFFF), integers as integers, other numbers in
// shortest round-trip form with at least one digit after the point. Any
// depth is written: the walk keeps its own stack, not the call stack.
// A string that is not UTF-8 fails with a ConnectorError.
std::string json_text(const Json& value);

// The decoder's wording: where the bytes stop being UTF-8 (%1, from 0), and
// where JSON text stops being JSON.
inline constexpr Sentence NOT_UTF8{SentenceId::core_not_utf8};
inline constexpr Sentence JSON_INVALID_AT{SentenceId::core_json_invalid_at};
inline constexpr Sentence JSON_UNREADABLE{SentenceId::core_json_unreadable};

// Throws ConnectorError with the decoder's wording unless `bytes` is UTF-8.
void require_utf8(std::string_view bytes);

// The deepest nesting of arrays and objects parse_json accepts.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// Reads JSON text: bytes that are not UTF-8 fail with a ConnectorError in the
// decoder's wording, then text that is not JSON, or nested more deeply than
// MAX_JSON_DEPTH, with MalformedJsonError; no other failure passes, and no
// message quotes the text.
Json parse_json(std::string_view bytes);

// True when `value` is a JSON number of that value; true and false count as 1
// and 0.
bool equals_number(const Json& value, double number);

// True only for a JSON integer: never true/false, never 1.0 or 1e0.
bool is_integer(const Json& value);

// Present and not null, false, zero, "", [] or {}.
bool is_set(const Json* value);
bool is_set(const Json& value);

// Follows a dotted member path ("state.flags") through a reply. An absent
// member on the way counts as an empty object, an absent member at the end as
// absent (nullptr). A reply, or a member on the way, that is present but not a
// JSON object (null included) fails with a PlainFailure.
const Json* reply_member(const Json& reply, std::string_view path);

}  // namespace vx
