// A program that starts the libraries the way the connector and its
// libraries do, with or without the program's first act, and says what
// OpenSSL made of it. The guard's tests run it against planted
// configurations.
//
//   guard_probe guarded|unguarded [--load NAME]   then prints
//     min-version N       the lowest TLS version of a new TLS context
//                         (0: none set, so no configuration set one)
//     dumpable N          (Linux) whether the process may be dumped
//     core-limit S H      (Linux) its core file limits
//     loaded-by-name N    (with --load) whether LoadLibrary found NAME
//   guard_probe folders   prints OpenSSL's configuration, modules and
//                         engines folders, one a line
#include "program/process_guard.h"

#include <curl/curl.h>
#include <mosquitto.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

namespace {

// OpenSSL_version(OPENSSL_DIR) says 'OPENSSLDIR: "..."'.
std::string quoted_part(const char* text) {
  std::string s = text != nullptr ? text : "";
  auto first = s.find('"');
  auto last = s.rfind('"');
  if (first == std::string::npos || last == first) return s;
  return s.substr(first + 1, last - first - 1);
}

int print_folders() {
  std::printf("%s\n", quoted_part(OpenSSL_version(OPENSSL_DIR)).c_str());
  const char* modules = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
  const char* engines = OPENSSL_info(OPENSSL_INFO_ENGINES_DIR);
  std::printf("%s\n%s\n", modules != nullptr ? modules : "", engines != nullptr ? engines : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "folders") == 0) return print_folders();
  if (argc < 2 ||
      (std::strcmp(argv[1], "guarded") != 0 && std::strcmp(argv[1], "unguarded") != 0)) {
    std::fprintf(stderr, "usage: guard_probe guarded|unguarded [--load NAME] | folders\n");
    return 2;
  }
  if (std::strcmp(argv[1], "guarded") == 0) vx::guard_process();

  // libmosquitto asks for the configuration by name before it makes a TLS
  // context of its own; no-autoload builds of OpenSSL still read it then.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (CURL* curl = curl_easy_init()) {
    curl_easy_setopt(curl, CURLOPT_URL, "https://127.0.0.1:1/");
    curl_easy_cleanup(curl);
  }
  mosquitto_lib_init();
  if (mosquitto* client = mosquitto_new(nullptr, true, nullptr)) mosquitto_destroy(client);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::printf("min-version %ld\n", ctx != nullptr ? SSL_CTX_get_min_proto_version(ctx) : -1L);
  SSL_CTX_free(ctx);

#ifdef _WIN32
  if (argc == 4 && std::strcmp(argv[2], "--load") == 0) {
    HMODULE module = LoadLibraryA(argv[3]);
    std::printf("loaded-by-name %d\n", module != nullptr ? 1 : 0);
  }
#else
  rlimit core{};
  getrlimit(RLIMIT_CORE, &core);
  std::printf("dumpable %d\n", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
  std::printf("core-limit %llu %llu\n", static_cast<unsigned long long>(core.rlim_cur),
              static_cast<unsigned long long>(core.rlim_max));
#endif
  return 0;
}
