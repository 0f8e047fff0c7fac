// What the program does before anything else, so that the process that will
// hold the service token, the printer keys and the Kobra X key reads no
// configuration and loads no code from a folder other accounts can write, and
// leaves no copy of its memory in a crash dump.
#pragma once

#include "texts/sentence.h"

namespace vx {

// The first act of main, before any library starts and before any thread:
// OpenSSL starts without reading a configuration file (OpenSSL takes its
// first start's choice for the whole process, so the later requests of curl
// and libmosquitto to read one do nothing), then the platform's part
// (guard_platform). When a step fails the program ends at once with status 1
// and GUARD_FAILED on standard error: it does not run unguarded.
void guard_process();

// The platform's part of guard_process, one file per platform
// (process_guard_posix.cpp, process_guard_windows.cpp): false when a step
// that must hold failed.
bool guard_platform();

inline constexpr Sentence GUARD_FAILED{SentenceId::program_guard_failed};

}  // namespace vx
