// Small text rules every layer shares.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vx {

// Without ASCII white space (space, tab, line breaks, vertical tab, form
// feed) at both ends.
std::string trim(std::string_view text);

// ASCII letters in lower case; other bytes unchanged.
std::string lower(std::string_view text);

// Equal ignoring ASCII letter case.
bool iequals(std::string_view a, std::string_view b);

// True for the name the connector gives a job's file on a printer: the job
// id (36 characters, each a lower-case hex digit or "-") and `suffix`.
bool is_job_file_name(std::string_view name, std::string_view suffix);

// `text` with %1, %2, ... %9 replaced by `args` in their order; a number
// without an argument stays as it is.
std::string fill(const std::string& text, std::initializer_list<std::string_view> args);

// Appends the UTF-8 bytes of the code point `code` (at most U+10FFFF, not a
// surrogate: the caller checks).
void append_utf8(std::string& out, std::uint32_t code);

// The number of characters (not bytes) of UTF-8 text.
std::size_t utf8_length(std::string_view text);

// Characters [from, from + count) of UTF-8 text, as bytes; shorter at the
// end of the text, empty past it.
std::string utf8_slice(std::string_view text, std::size_t from, std::size_t count);

}  // namespace vx
