// Environment variables set and cleared the same way on every platform.
#pragma once

#include <cstdlib>
#include <string>

namespace vx::test {

inline void set_environment(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

// An empty value removes the variable on Windows.
inline void clear_environment(const std::string& name) {
#ifdef _WIN32
  _putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace vx::test
