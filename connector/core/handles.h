// One way to own a handle of a C library (curl, OpenSSL, stdio, SQLite,
// libmosquitto, libzip): a std::unique_ptr whose deleter calls the library's
// own release function. Such an owner cannot be copied, can be moved, and
// releases its handle exactly once on every path, including a failure
// halfway through building the thing that holds it.
//
//   using Statement = Handle<sqlite3_stmt, sqlite3_finalize>;
//   Statement statement(raw);
//
// The owners of core's own libraries are named here; the layers that link
// SQLite, libmosquitto and libzip name theirs the same way where they use
// them.
#pragma once

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace vx {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* handle) const noexcept {
    if (handle != nullptr) Release(handle);
  }
};

template <class T, auto Release>
using Handle = std::unique_ptr<T, Releaser<Release>>;

using CurlEasy = Handle<CURL, curl_easy_cleanup>;
using CurlList = Handle<curl_slist, curl_slist_free_all>;
using File = Handle<std::FILE, std::fclose>;
using SslContext = Handle<SSL_CTX, SSL_CTX_free>;
using Ssl = Handle<SSL, SSL_free>;
using Bio = Handle<BIO, BIO_free>;
using Certificate = Handle<X509, X509_free>;
using PrivateKey = Handle<EVP_PKEY, EVP_PKEY_free>;
using CipherContext = Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// fopen for a file of any name: on Windows through the wide-character call,
// since the narrow one reads the name in the ANSI code page.
inline File open_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  const std::string narrow(mode);
  const std::wstring wide(narrow.begin(), narrow.end());
  return File(_wfopen(path.c_str(), wide.c_str()));
#else
  return File(std::fopen(path.c_str(), mode));
#endif
}

}  // namespace vx
