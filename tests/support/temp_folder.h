// A fresh private folder for one test, removed with everything in it when
// the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace vx::test {

class TempFolder {
 public:
  // Made under the system's temporary folder, mode 0700, its name starting
  // with `label`.
  explicit TempFolder(const std::string& label = "vx-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Points XDG_CONFIG_HOME into this folder, so that the settings sealed
  // during the test use a user key of their own ("config" + `user`).
  void use_own_user_key(const std::string& user = "") const;

  // Writes `size` random bytes (every byte value occurs when there is room)
  // to `name` in the folder; the bytes go to `bytes` when asked for.
  std::filesystem::path random_file(const std::string& name, std::size_t size,
                                    std::string* bytes = nullptr) const;

 private:
  std::filesystem::path path_;
};

}  // namespace vx::test
