// Where the command-line modes' text goes, and in which encoding.
//
// The connector writes UTF-8 ("Connected · printer ready", "…"). A Windows
// console shows bytes in its own code page, so on Windows text for a console
// is handed to it as UTF-16 instead; pipes and files get the UTF-8 bytes. On
// other systems nothing changes.
//
// The window build for Windows is a GUI program, so that a start from the
// Start menu opens no console; when it is given a command-line mode from a
// console anyway, it writes to the console it was started from. Its console
// twin, vorlantix-connector-cli.exe, is the one to run from a console: the
// console waits for it and gets its exit status.
#pragma once

namespace vx::console {

// Call before anything is written. `attach_to_parent`: take the console of
// the process that started this one, when this one has no standard output
// of its own (a GUI program started from a console).
void prepare(bool attach_to_parent);

// Detaches this process from any console it was started with (Windows),
// so that no event of that console reaches it; nothing elsewhere.
void release();

// Stops (false) or resumes (true) the terminal that standard input reads
// from showing what is typed, for a key or password typed there; nothing
// when standard input is not a terminal. While it is off, an end of the
// program by Ctrl-C or a signal still gives the terminal its echo back.
void show_typing(bool shown);

}  // namespace vx::console
