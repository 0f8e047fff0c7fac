// The JSON reader (core/json parse_json) and what every layer does with
// what it read: writing it back (json_text) and the reply-member helpers.
//
// Beyond crashes it holds the reader to its promises: only ConnectorError
// (MalformedJsonError included) for bad text, never a tree deeper than
// MAX_JSON_DEPTH, and text written back by json_text reads back as the same
// value and writes as the same text.
#include "fuzz_support.h"

#include "core/errors.h"
#include "core/json.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

using vx::Json;

std::size_t depth(const Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    auto [node, level] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, level + 1);
    for (const Json& child : *node) pending.emplace_back(&child, level + 1);
  }
  return deepest;
}

const char* const PATHS[] = {"state.flags.ready",
                             "result.status.webhooks.state",
                             "files.local.path",
                             "item.path",
                             "printer.state",
                             "storage_list",
                             "a",
                             "a.b.c.d.e.f.g.h",
                             ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vx::fuzz::text(data, size);
  Json value;
  try {
    value = vx::parse_json(input);
  } catch (const vx::ConnectorError&) {
    return 0;
  }
  if (depth(value) > vx::MAX_JSON_DEPTH) std::abort();

  const std::string text = vx::json_text(value);
  const Json again = vx::parse_json(text);
  if (again != value || vx::json_text(again) != text) std::abort();

  (void)vx::is_set(value);
  (void)vx::is_integer(value);
  (void)vx::equals_number(value, 1);
  (void)vx::equals_number(value, 0);
  for (const char* path : PATHS) {
    try {
      (void)vx::is_set(vx::reply_member(value, path));
    } catch (const vx::PlainFailure&) {
    }
  }
  if (value.is_object()) {
    // Every top-level key as a path, dots and all.
    for (auto it = value.begin(); it != value.end(); ++it) {
      try {
        (void)vx::reply_member(value, it.key());
      } catch (const vx::PlainFailure&) {
      }
    }
  }
  return 0;
}
