#include "process_guard.h"

#include <windows.h>

namespace vx {
namespace {

// A crash ends the process where it happened: Windows Error Reporting, which
// would otherwise write or send a dump of the memory, is never reached.
LONG WINAPI end_on_crash(EXCEPTION_POINTERS* exception) {
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

bool guard_platform() {
  // A DLL loaded by name after the start comes from the program's own folder
  // or System32, never from the working directory or a folder on PATH.
  if (SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                               LOAD_LIBRARY_SEARCH_SYSTEM32) == 0) {
    return false;
  }
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
               SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(end_on_crash);
  // Failures that skip the filter (a fail-fast) still reach Error Reporting:
  // its report then carries no heap, where the secrets are. Best effort:
  // looked up in kernel32 because MinGW's werapi.h does not compile, and
  // Wine reports nothing anyway.
  using SetFlags = HRESULT(WINAPI*)(DWORD);
  constexpr DWORD WER_FAULT_REPORTING_FLAG_NOHEAP = 1;
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    if (auto set_flags = reinterpret_cast<SetFlags>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "WerSetFlags")))) {
      set_flags(WER_FAULT_REPORTING_FLAG_NOHEAP);
    }
  }
  return true;
}

}  // namespace vx
