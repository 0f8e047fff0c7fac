/*
 * Runs the OpenSSL step, then the platform step, and ends the process if either fails.
 */
#include "process_guard.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

namespace vx {

void guard_process() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1 || !guard_platform()) {
    std::fputs(GUARD_FAILED, stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
    // Runs no atexit handlers or static destructors.
    std::_Exit(1);
  }
}

}  // namespace vx
