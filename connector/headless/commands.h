// The window's actions as commands, for a computer without a desktop:
// pairing, the subnet search and the recent jobs. Each writes its results
// to `out`, its failures to `err` as the window's sentences, and returns the
// program's exit status.
//
// Secrets never come from the command line, where every user of the
// computer can read them: an API key or password comes from standard input
// or from a file.
//
// Thread-safety: each runs on the calling thread.
#pragma once

#include "texts/sentence.h"

#include "agent/pairing_procedure.h"

#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace vx {

inline constexpr Sentence SECRET_ON_COMMAND_LINE{SentenceId::headless_secret_on_command_line};
inline constexpr Sentence LAN_CONSENT_NEEDED{SentenceId::headless_lan_consent_needed};
inline constexpr Sentence CERTIFICATE_NOT_ACCEPTED{SentenceId::headless_certificate_not_accepted};
inline constexpr Sentence CODE_ON_COMMAND_LINE{SentenceId::headless_code_on_command_line};
inline constexpr Sentence SECRET_FILE_UNREADABLE{SentenceId::headless_secret_file_unreadable};
// What to type, when standard input is a terminal.
inline constexpr Sentence CODE_PROMPT{SentenceId::headless_code_prompt};
inline constexpr Sentence KEY_PROMPT{SentenceId::headless_key_prompt};
inline constexpr Sentence PASSWORD_PROMPT{SentenceId::headless_password_prompt};
inline constexpr Sentence PAIRED{SentenceId::headless_paired};
// --request-key: the key OctoPrint gave, and the requests it cannot serve.
inline constexpr Sentence KEY_GRANTED{SentenceId::headless_key_granted};
inline constexpr Sentence REQUEST_KEY_OCTOPRINT_ONLY{
    SentenceId::headless_request_key_octoprint_only};
inline constexpr Sentence REQUEST_KEY_WITH_SECRET{SentenceId::headless_request_key_with_secret};

// What --pair is given: the pairing as the window's fields give it, whose
// `key` is read from `secret_file` (never from the command line). The code
// and the secret come from standard input when `code` or `secret_file` is
// "-" (the code on the first line, the secret on the next), or when `code`
// is empty.
struct PairCommand : PairRequest {
  std::optional<std::string> secret_file;
  bool allow_lan_pairing = false;
  // The fingerprint of the new certificate of a Kobra X paired before, as
  // the terminal shows it (spaces optional, any case).
  std::optional<std::string> accept_certificate;
  // Asks the OctoPrint at `address` for a key (its Application Keys flow)
  // in place of reading one: the user allows the request in OctoPrint's page.
  bool request_key = false;
};

// Turns the terminal's showing of what is typed off (false) and on again
// (true); the program hands in its console's (program/console.h).
using TypingShown = std::function<void(bool shown)>;

// Pairs as the window's Connect does and saves the connection in
// `directory`. When `interactive` (standard input is a terminal), what to
// type is said on `out` before the code and the secret are read from `in`,
// and the secret is read with `show_typing` off; the Kobra X consent is
// asked there too, else it must be given by flag. An address whose host is
// a ".local" name is looked up first (resolve_local_name) and the address
// found is said on `out`. Exit status 0, 1 on a
// refused pairing, 2 on a request it cannot carry out, EXIT_ALREADY_RUNNING
// when another connector serves `directory` (nothing is touched then).
int run_pair(const PairCommand& command, bool development, const std::filesystem::path& directory,
             std::istream& in, bool interactive, std::ostream& out, std::ostream& err,
             const TypingShown& show_typing = {});

// The printers of `kind` (every searchable kind when empty) that announce
// themselves, then those on `subnet` (this computer's own home subnet when
// empty), one JSON object per line: {"kind": ..., "address": ...} with
// "name" when the printer said what it calls itself; for each kind the
// announced ones first, then the rest in address order. Exit status 0 (also
// when none is found), 1 for a refused subnet or kind.
int run_find_printers(const std::string& subnet, const std::string& kind, std::ostream& out,
                      std::ostream& err);

// The last jobs of the transfer journal in `directory`, newest first, one
// JSON object per line: "time" (local, or null), "id" (its first
// characters), "kind", "bytes" (or null) and "outcome", with "note" for an
// unknown one. No address, path or token. Exit status 0, 1 when the journal
// cannot be read.
int run_jobs(const std::filesystem::path& directory, std::ostream& out, std::ostream& err);

// --reset-journal: sets an unusable journal of `directory` aside, keeping
// the old file under a name of its own beside the new one (journal.h:
// set_journal_aside), once it holds the folder. A journal in order is kept,
// with exit status 1.
int run_reset_journal(const std::filesystem::path& directory, std::ostream& out, std::ostream& err);

}  // namespace vx
