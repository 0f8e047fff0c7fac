// Settings sealing and private files on Linux and other POSIX systems.
//
// The sealing key is 32 random bytes in "seal.key" of a private folder in the
// user's configuration area (XDG_CONFIG_HOME, else ~/.config), outside the
// data folder, so a copied settings file does not open elsewhere. Sealed
// form: "VXS1", a 12-byte nonce, the AES-256-GCM ciphertext, the 16-byte tag;
// the marker is authenticated too.
#include "platform.h"

#include "folder_lock.h"

#include "errors.h"
#include "handles.h"
#include "random.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vx::platform {
namespace {

namespace fs = std::filesystem;

const char* const SEAL_FAILED = "The connector settings could not be secured for this user.";
constexpr char MARKER[] = "VXS1";
constexpr std::size_t MARKER_BYTES = 4, NONCE_BYTES = 12, TAG_BYTES = 16, KEY_BYTES = 32;

[[noreturn]] void fail_errno(const std::string& what) {
  throw StorageError(what + ": " + std::strerror(errno));
}

// The account's home folder: HOME when it names one, else the account
// database's; empty when neither does. Never relative, so that nothing of
// the connector ends up in whatever folder it was started in.
fs::path home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return home;
  if (const passwd* account = ::getpwuid(::geteuid());
      account && account->pw_dir && account->pw_dir[0] == '/') {
    return account->pw_dir;
  }
  return {};
}

fs::path key_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const fs::path home = home_folder();
    if (home.empty()) throw StorageError(SEAL_FAILED);
    base = home / ".config";
  }
  return base / "vorlantix-connector";
}

// A key another account may read or replace no longer seals anything for
// this user alone: it is refused, with what to mend.
void check_key_access(const fs::path& folder, int fd) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    throw UnsafeKeyError(KEY_NOT_PRIVATE);
  }
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    throw UnsafeKeyError(KEY_NOT_PRIVATE);
  }
}

std::string read_key(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  check_key_access(file.parent_path(), fd);
  std::string key(KEY_BYTES + 1, '\0');
  ssize_t n = ::read(fd, key.data(), key.size());
  if (n != static_cast<ssize_t>(KEY_BYTES)) throw StorageError(SEAL_FAILED);
  key.resize(KEY_BYTES);
  return key;
}

// The user's key; made on first use when `create` is set. Creation links a
// fully written temporary file into place, so two processes starting at once
// agree on one key.
std::string user_key(bool create) {
  fs::path folder = key_folder();
  fs::path file = folder / "seal.key";
  std::string key = read_key(file);
  if (!key.empty() || !create) {
    if (key.empty()) throw StorageError(SEAL_FAILED);
    return key;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw StorageError(SEAL_FAILED);
  if (::chmod(folder.c_str(), 0700) != 0) throw StorageError(SEAL_FAILED);
  key = secure_random(KEY_BYTES);
  fs::path temp = folder / ("seal.key." + hex(secure_random(8)));
  write_private_file(temp, key);
  int linked = ::link(temp.c_str(), file.c_str());
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (link_errno != EEXIST) throw StorageError(SEAL_FAILED);
    key = read_key(file);
    if (key.empty()) throw StorageError(SEAL_FAILED);
  }
  return key;
}

CipherContext new_context() {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw StorageError(SEAL_FAILED);
  return ctx;
}

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string seal(const std::string& data) {
  std::string key = user_key(true);
  std::string nonce = secure_random(NONCE_BYTES);
  auto ctx = new_context();
  std::string out = std::string(MARKER, MARKER_BYTES) + nonce;
  std::size_t head = out.size();
  out.resize(head + data.size() + TAG_BYTES);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + head;
  int n = 0, tail = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(out), MARKER_BYTES) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &n, bytes(data), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, dst + data.size()) != 1) {
    throw StorageError(SEAL_FAILED);
  }
  return out;
}

std::string unseal(const std::string& data) {
  if (data.size() < MARKER_BYTES + NONCE_BYTES + TAG_BYTES ||
      data.compare(0, MARKER_BYTES, MARKER) != 0) {
    throw StorageError(SEAL_FAILED);
  }
  std::string key = user_key(false);
  std::string nonce = data.substr(MARKER_BYTES, NONCE_BYTES);
  std::size_t body = data.size() - MARKER_BYTES - NONCE_BYTES - TAG_BYTES;
  std::string tag = data.substr(data.size() - TAG_BYTES);
  std::string out(body, '\0');
  auto ctx = new_context();
  int n = 0, tail = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(data), MARKER_BYTES) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        bytes(data) + MARKER_BYTES + NONCE_BYTES, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES,
                          const_cast<char*>(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) !=
          1) {
    throw StorageError(SEAL_FAILED);
  }
  return out;
}

namespace {

// Writes `data` as the whole of `path` and flushes it to the disk; with
// `owner_only` the file is 0600 even when it was there before.
void write_synced(const fs::path& path, const std::string& data, bool owner_only) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  owner_only ? 0600 : 0666);
  if (fd < 0) fail_errno("Could not write " + path.filename().string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (owner_only && ::fchmod(fd, 0600) != 0) {
    fail_errno("Could not protect " + path.filename().string());
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("Could not write " + path.filename().string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail_errno("Could not write " + path.filename().string());
}

}  // namespace

void write_private_file(const fs::path& path, const std::string& data) {
  write_synced(path, data, true);
}

void write_file(const fs::path& path, const std::string& data) {
  write_synced(path, data, false);
}

void restrict_to_owner(const fs::path& path) {
  // Non-blocking, so that a pipe put in the file's place cannot hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) ::fchmod(fd, 0600);
  ::close(fd);
}

void make_private_folder(const fs::path& folder) {
  if (::chmod(folder.c_str(), 0700) != 0) fail_errno("Could not protect the settings folder");
}

void replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail_errno("Could not save the settings");
  // Make the rename itself durable.
  int dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

fs::path app_data_base() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && *local != '\0') return fs::absolute(fs::path(local));
  const fs::path home = home_folder();
  // No home at all: a folder of its own for this account, never the
  // working directory.
  if (home.empty())
    return fs::path("/var/tmp") / ("vorlantix-connector-" + std::to_string(::geteuid()));
  return home / ".local" / "share";
}

std::vector<std::string> command_line(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

FolderOwnership folder_ownership(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    return errno == ENOENT ? FolderOwnership::own : FolderOwnership::not_a_folder;
  }
  if (!S_ISDIR(info.st_mode)) return FolderOwnership::not_a_folder;
  if (info.st_uid != ::geteuid()) return FolderOwnership::foreign;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return FolderOwnership::others_write;
  return FolderOwnership::own;
}

void create_own_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    create_own_folder(folder.parent_path());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    fail_errno("Could not create the data folder");
  }
}

}  // namespace vx::platform

namespace vx {

FolderLock::FolderLock(const std::filesystem::path& file) {
  // Never through a link, and never a pipe that would hold the open.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  // The lock goes with the process, also when it is killed.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    taken_ = errno == EWOULDBLOCK;
    ::close(fd);
    return;
  }
  handle_ = fd;
  held_ = true;
}

FolderLock::~FolderLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace vx
