/*
 * Creates a folder under a random name, fills it on request and deletes the whole tree at the end.
 * The constructor either leaves path_ naming a folder it has just created or throws, so the other
 * methods use path_ unchecked.
 */
#include "support/temp_folder.h"

#include "core/random.h"
#include "support/environment.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vx::test {

TempFolder::TempFolder(const std::string& label) {
#ifdef _WIN32
  // No mkdtemp: a random name, created only if it does not exist yet. The
  // folder is private through the user's own temporary folder.
  for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / (label + "-" + hex(secure_random(6)));
    std::error_code error;
    // An existing name gives false here, so a folder made by someone else is not adopted and the
    // loop draws another name.
    if (std::filesystem::create_directory(candidate, error)) path_ = candidate;
  }
  if (path_.empty()) throw std::runtime_error("no temporary folder");
#else
  std::string pattern = (std::filesystem::temp_directory_path() / (label + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so path_ can be taken from the pattern only after this
  // call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  path_ = pattern;
#endif
}

TempFolder::~TempFolder() {
  // With an error_code a failed removal is dropped instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempFolder::use_own_user_key(const std::string& user) const {
  set_environment("XDG_CONFIG_HOME", (path_ / ("config" + user)).string());
}

std::filesystem::path TempFolder::random_file(const std::string& name, std::size_t size,
                                              std::string* bytes) const {
  std::string content = secure_random(size);
  // Overwrites the start with 0, 1, 2 and so on: a size of 300 holds every byte value, a size of 3
  // just 0, 1, 2.
  for (std::size_t i = 0; i < 256 && i < size; ++i) content[i] = static_cast<char>(i);
  auto file = path_ / name;
  std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
  if (bytes) *bytes = std::move(content);
  return file;
}

}  // namespace vx::test
