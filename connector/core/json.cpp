#include "json.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "errors.h"
#include "text.h"

namespace vx {
namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`,
// or returns -1 without advancing when the bytes are not valid UTF-8.
long decode_utf8(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int extra;
  long cp;
  long min;
  if ((c & 0xE0) == 0xC0) {
    extra = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + extra >= s.size()) return -1;
  for (int k = 1; k <= extra; ++k) {
    unsigned char n = byte(i + k);
    if ((n & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (n & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += extra + 1;
  return cp;
}

// One UTF-16 code unit as \uXXXX: four lower-case hex digits, whatever the
// width of int (a formatted print of an unsigned could need eight).
void append_escape(std::string& out, std::uint16_t unit) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += HEX[(unit >> shift) & 0xF];
  }
}

void write_string(std::string& out, const std::string& s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    long cp = decode_utf8(s, i);
    if (cp < 0) {
      throw ConnectorError(fill(NOT_UTF8, {std::to_string(at)}));
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (cp >= 0x20 && cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {  // a control character or beyond ASCII
          append_escape(out, static_cast<std::uint16_t>(cp));
        } else {
          long v = cp - 0x10000;
          append_escape(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
          append_escape(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
  }
  out += '"';
}

// Walks with a stack of its own rather than the call stack: json_text writes
// values of any origin, and its depth must not decide whether it can.
void write_value(std::string& out, const Json& root) {
  // Each open array or object with the next of its items to write.
  std::vector<std::pair<const Json*, Json::const_iterator>> open;
  const Json* next = &root;
  while (true) {
    if (next != nullptr) {
      if (next->is_structured()) {
        out += next->is_object() ? '{' : '[';
        open.emplace_back(next, next->cbegin());
      } else if (next->is_string()) {
        write_string(out, next->get_ref<const std::string&>());
      } else {
        // Numbers, booleans and null: the library writes integers as
        // integers and floats in shortest round-trip form with ".0" where
        // needed.
        out += next->dump();
      }
      next = nullptr;
    }
    if (open.empty()) return;
    auto& [container, item] = open.back();
    if (item == container->cend()) {
      out += container->is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (item != container->cbegin()) out += ", ";
    if (container->is_object()) {
      write_string(out, item.key());
      out += ": ";
    }
    next = &*item;
    ++item;
  }
}

}  // namespace

std::string json_text(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

void require_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t at = i;
    if (decode_utf8(bytes, i) < 0) {
      throw ConnectorError(fill(NOT_UTF8, {std::to_string(at)}));
    }
  }
}

namespace {

// The deepest array or object nesting of the text, counted outside strings;
// stops counting once `limit` is passed.
std::size_t nesting(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Json parse_json(std::string_view bytes) {
  require_utf8(bytes);
  // Every walk over a reply (writing it back as text, searching it) may then
  // rely on a shallow tree: a device on the network cannot exhaust the stack.
  if (nesting(bytes, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) {
    throw MalformedJsonError("JSON text is nested more deeply than " +
                             std::to_string(MAX_JSON_DEPTH) + " levels.");
  }
  try {
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::parse_error& e) {
    // The library's own message quotes the last token it read, which may be a
    // piece of a secret or a reply: keep only where the text went wrong.
    throw MalformedJsonError(fill(JSON_INVALID_AT, {std::to_string(e.byte)}));
  } catch (const Json::exception&) {
    // A number out of range, for one; its message quotes the text too.
    throw MalformedJsonError(JSON_UNREADABLE);
  }
}

bool equals_number(const Json& value, double number) {
  if (value.is_boolean()) return (value.get<bool>() ? 1.0 : 0.0) == number;
  if (value.is_number_integer()) {
    return value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>()) == number
                                      : static_cast<double>(value.get<std::int64_t>()) == number;
  }
  if (value.is_number_float()) return value.get<double>() == number;
  return false;
}

bool is_integer(const Json& value) {
  return value.is_number_integer();
}

bool is_set(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

bool is_set(const Json* value) {
  return value != nullptr && is_set(*value);
}

const Json* reply_member(const Json& reply, std::string_view path) {
  if (!reply.is_object()) throw PlainFailure("Reply is not a JSON object.");
  const Json* node = &reply;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string key(path.substr(start, dot == std::string_view::npos ? path.npos : dot - start));
    auto it = node->find(key);
    if (it == node->end()) return nullptr;  // absent on the way reads as {}: absent at the end
    if (dot == std::string_view::npos) return &*it;
    if (!it->is_object()) throw PlainFailure("Reply member is not a JSON object.");
    node = &*it;
    start = dot + 1;
  }
}

}  // namespace vx
