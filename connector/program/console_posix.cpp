#include "console.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iterator>

namespace vx::console {

namespace {

// The terminal's settings from before the echo went off, for the signal
// handler too: it may only make async-signal-safe calls, which tcsetattr
// is.
struct termios saved;
volatile std::sig_atomic_t hidden = 0;
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previous[sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0]];

void restore_and_end(int signal) {
  if (hidden != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  // Then the signal does what it would have done.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(signal, &plain, nullptr);
  ::raise(signal);
}

}  // namespace

// Terminals take UTF-8 as it is.
void prepare(bool) {}

void show_typing(bool shown) {
  if (!shown) {
    if (hidden != 0 || ::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved) != 0) {
      return;
    }
    struct sigaction handler {};
    handler.sa_handler = restore_and_end;
    ::sigemptyset(&handler.sa_mask);
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
      ::sigaction(ENDING_SIGNALS[i], &handler, &previous[i]);
    }
    struct termios quiet = saved;
    // The line still ends with Enter, which shows no more than the rest.
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    // Marked first: a signal right after the change must find it.
    hidden = 1;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) return;
    hidden = 0;
  } else if (hidden != 0) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    hidden = 0;
  } else {
    return;
  }
  for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
    ::sigaction(ENDING_SIGNALS[i], &previous[i], nullptr);
  }
}

void release() {}

}  // namespace vx::console
