#include "console.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>

namespace vx::console {

namespace {

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode) != 0;
}

// Number of bytes at the end of `text` that begin a UTF-8 sequence not yet
// complete: they wait for the next write.
std::size_t incomplete_tail(const std::string& text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto byte = static_cast<unsigned char>(text[n - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = 1;
    if ((byte & 0xE0) == 0xC0)
      length = 2;
    else if ((byte & 0xF0) == 0xE0)
      length = 3;
    else if ((byte & 0xF8) == 0xF0)
      length = 4;
    return length > back ? back : 0;
  }
  return 0;
}

// A stream buffer that hands UTF-8 text to a console as UTF-16, whole
// characters at a time, whatever the console's code page.
class WideConsoleBuffer : public std::streambuf {
 public:
  explicit WideConsoleBuffer(HANDLE console) : console_(console) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override {
    pending_.append(pbase(), pptr());
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    const std::size_t keep = incomplete_tail(pending_);
    const int length = static_cast<int>(pending_.size() - keep);
    if (length == 0) return 0;
    const int wide_length = MultiByteToWideChar(CP_UTF8, 0, pending_.data(), length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, pending_.data(), length, wide.data(), wide_length);
    pending_.erase(0, static_cast<std::size_t>(length));
    DWORD written = 0;
    return WriteConsoleW(console_, wide.data(), static_cast<DWORD>(wide.size()), &written,
                         nullptr) != 0
               ? 0
               : -1;
  }

 private:
  HANDLE console_;
  std::array<char, 1024> buffer_{};
  std::string pending_;
};

// Points the standard output handle `which` and the C runtime's `stream` at
// the console this process attached to.
void reopen(DWORD which, const wchar_t* name, std::FILE* stream) {
  HANDLE handle =
      CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  SetStdHandle(which, handle);
  std::FILE* ignored = nullptr;
  _wfreopen_s(&ignored, name, L"w", stream);
}

// The console's input mode from before the echo went off, for the control
// handler too: Ctrl-C ends the program on a thread of its own.
DWORD saved_input_mode = 0;
std::atomic<bool> typing_hidden{false};

BOOL WINAPI restore_typing(DWORD) {
  if (typing_hidden.exchange(false)) {
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_input_mode);
  }
  return FALSE;  // then the event ends the program as it would have
}

}  // namespace

void show_typing(bool shown) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!is_console(in) || GetConsoleMode(in, &mode) == 0) return;
  if (!shown) {
    if (typing_hidden.load()) return;
    saved_input_mode = mode;
    SetConsoleCtrlHandler(restore_typing, TRUE);
    typing_hidden = true;
    if (SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0) return;
    typing_hidden = false;
  } else if (typing_hidden.exchange(false)) {
    SetConsoleMode(in, saved_input_mode);
  } else {
    return;
  }
  SetConsoleCtrlHandler(restore_typing, FALSE);
}

void prepare(bool attach_to_parent) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const bool has_output = out != nullptr && out != INVALID_HANDLE_VALUE;
  if (attach_to_parent && !has_output && AttachConsole(ATTACH_PARENT_PROCESS) != 0) {
    reopen(STD_OUTPUT_HANDLE, L"CONOUT$", stdout);
    reopen(STD_ERROR_HANDLE, L"CONOUT$", stderr);
    // The console prompt was printed before this program's first line.
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  // Buffers that are never destroyed: the streams write through them until
  // the very end, after every static object is gone.
  static WideConsoleBuffer* out_buffer = nullptr;
  static WideConsoleBuffer* err_buffer = nullptr;
  if (HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE); is_console(h) && out_buffer == nullptr) {
    out_buffer = new WideConsoleBuffer(h);
    std::cout.rdbuf(out_buffer);
    // The program may end without unwinding (a quick exit), so nothing may
    // wait in the buffer.
    std::cout.setf(std::ios::unitbuf);
  }
  if (HANDLE h = GetStdHandle(STD_ERROR_HANDLE); is_console(h) && err_buffer == nullptr) {
    err_buffer = new WideConsoleBuffer(h);
    std::cerr.rdbuf(err_buffer);
    std::cerr.setf(std::ios::unitbuf);
  }
}

void release() {
  FreeConsole();
}

}  // namespace vx::console
