// JSON text nested far deeper than the connector reads, as a faulty or
// hostile device on the network might send it.
#pragma once

#include <cstddef>
#include <string>

namespace vx::test {

// Deep enough that a walk taking one call per level runs out of stack.
inline constexpr std::size_t DEEP = 100000;

// "[[[...inner...]]]", `levels` arrays deep.
inline std::string nested_arrays(std::size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// {"key": {"key": ...inner...}}, `levels` objects deep.
inline std::string nested_objects(std::size_t levels, const std::string& key = "a",
                                  const std::string& inner = "1") {
  const std::string open = "{\"" + key + "\": ";
  std::string text;
  text.reserve(levels * (open.size() + 1) + inner.size());
  for (std::size_t i = 0; i < levels; ++i) text += open;
  return text + inner + std::string(levels, '}');
}

}  // namespace vx::test
