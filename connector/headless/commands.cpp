#include "commands.h"

#include "agent/agent.h"
#include "agent/folder_claim.h"
#include "agent/journal.h"
#include "agent/pairing_procedure.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/failure.h"
#include "core/interfaces.h"
#include "core/json.h"
#include "core/pairing.h"
#include "core/platform.h"
#include "core/printer_kinds.h"
#include "core/states.h"
#include "core/text.h"
#include "gateways/discovery.h"
#include "gateways/printer_keys.h"
#include "headless.h"
#include "kobra/kobra_pairing.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>

namespace vx {
namespace {

// A key or password is a line of text; a file far longer than that is not
// one.
constexpr std::size_t SECRET_FILE_MAX_BYTES = 65536;

// The lambda takes unsigned char because isspace is undefined for negative values, which bytes
// above 127 can be as plain char. Text that is all blank is emptied by the first erase, and the
// second then does nothing.
std::string trimmed(std::string text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  return text;
}

// A fingerprint as typed: hex digits only, upper case.
std::string fingerprint_digits(const std::string& text) {
  // Separators drop out, so "ab:cd" and "AB CD" both give "ABCD" and compare equal.
  std::string digits;
  for (unsigned char c : text) {
    if (std::isxdigit(c)) digits += static_cast<char>(std::toupper(c));
  }
  return digits;
}

// Fills in the first occurrence only; text without the mark comes back unchanged.
std::string replaced(std::string text, const std::string& mark, const std::string& value) {
  auto at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), value);
  return text;
}

// End of input counts as a refusal, and so does any answer but these four spellings; "YES" is a
// no.
bool yes(std::istream& in) {
  std::string answer;
  if (!std::getline(in, answer)) return false;
  answer = trimmed(answer);
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

// The Kobra X consent, with the certificate shown when the address was
// paired before: nullopt when refused (the reason is on `err`).
std::optional<LanConsent> lan_consent(const PairCommand& request, const PrinterKind& kind,
                                      const std::filesystem::path& directory, std::istream& in,
                                      bool interactive, std::ostream& out, std::ostream& err) {
  // Stays empty when no pin was kept for this address, and then nothing can count as changed.
  std::optional<kobra::PinReview> review;
  if (auto kept = kept_lan_pin(request.address, kind.name, directory)) {
    review = kobra::review_pin(kept->url, kept->fingerprint);
  }
  bool changed = review && review->changed();
  // A fingerprint given with the command matters only when the certificate changed. It then
  // decides alone, before the interactive branch, so no question is asked even at a terminal.
  if (changed && request.accept_certificate) {
    if (fingerprint_digits(*request.accept_certificate) !=
        fingerprint_digits(review->current_fingerprint)) {
      err << CERTIFICATE_NOT_ACCEPTED << std::endl;
      return std::nullopt;
    }
    return LanConsent{true, review->current_certificate};
  }
  if (!interactive) {
    // Checked before the general LAN permission, so allow_lan_pairing by itself never accepts a
    // changed certificate.
    if (changed) {
      err << CERTIFICATE_NOT_ACCEPTED << std::endl;
      return std::nullopt;
    }
    if (!request.allow_lan_pairing) {
      err << LAN_CONSENT_NEEDED << std::endl;
      return std::nullopt;
    }
    return LanConsent{true, review ? std::optional(review->current_certificate) : std::nullopt};
  }
  out << KOBRA_PAIR_TITLE << "\n\n";
  if (changed) {
    out << replaced(replaced(KOBRA_CERTIFICATE_CHANGED, "%1", review->kept_fingerprint), "%2",
                    review->current_fingerprint)
        << "\n\n";
  }
  out << KOBRA_PAIR_QUESTION << "\n\nPair? [y/N] " << std::flush;
  if (!yes(in)) return std::nullopt;
  // The certificate just reviewed travels with the consent; without a kept pin there is none to
  // pass.
  return LanConsent{true, review ? std::optional(review->current_certificate) : std::nullopt};
}

// Journal text as a JSON string, or null when it is not UTF-8 (a journal
// written by another program, or damaged): JSON text cannot carry it, and
// one such row must not end the listing.
Json shown_text(const std::string& text) {
  try {
    require_utf8(text);
  } catch (const ConnectorError&) {
    return nullptr;
  }
  return text;
}

// The --jobs line of one job. The id is cut by characters, never inside
// one: a byte cut could leave half a character, which no JSON text holds.
Json job_line(const RecentJob& job) {
  Json line = Json::object();
  line["time"] = job.recorded_ms && *job.recorded_ms > 0
                     ? Json(local_time(WallTime(std::chrono::milliseconds(*job.recorded_ms))))
                     : Json(nullptr);
  line["id"] = shown_text(utf8_slice(job.id, 0, JOB_PREFIX));
  line["kind"] = shown_text(job.kind_word);
  line["bytes"] = job.bytes ? Json(*job.bytes) : Json(nullptr);
  line["outcome"] = wire_name(job.status);
  if (job.status == JobOutcome::unknown) line["note"] = LINE_MAYBE_SENT;
  return line;
}

}  // namespace

int run_pair(const PairCommand& command, bool development, const std::filesystem::path& directory,
             std::istream& in, bool interactive, std::ostream& out, std::ostream& err,
             const TypingShown& show_typing) {
  // Before the settings or the Kobra X pairing store are touched.
  ConnectorClaim claim(directory);
  if (claim.refused()) {
    err << claim.refusal() << std::endl;
    return claim.exit_status();
  }
  PairRequest request = command;
  std::string& code = request.code;
  code = trimmed(code);
  if (!code.empty() && code != "-") err << CODE_ON_COMMAND_LINE << std::endl;
  if (code.empty() || code == "-") {
    if (interactive) out << CODE_PROMPT << std::flush;
    std::getline(in, code);
    code = trimmed(code);
  }
  const PrinterKind* kind = nullptr;
  try {
    kind = connection_record(pairing_code(code, development)).kind;
  } catch (...) {
    // The pairing procedure gives the code's own sentence.
  }
  std::string& secret = request.key;
  secret.clear();
  if (command.request_key) {
    if (command.secret_file) {
      err << REQUEST_KEY_WITH_SECRET << std::endl;
      return 2;
    }
    if (kind != nullptr && kind->id != PrinterKindId::octoprint) {
      err << REQUEST_KEY_OCTOPRINT_ONLY << std::endl;
      return 2;
    }
    // A code that does not decode asks OctoPrint for nothing: the pairing
    // below gives the code's own sentence.
    if (kind != nullptr) {
      try {
        secret = request_app_key(request.address, [&out] { out << APP_KEY_WAITING << std::endl; });
      } catch (const ConnectorError& e) {
        err << e.what() << std::endl;
        return 1;
      } catch (...) {
        trace_failure("key request", std::current_exception());
        err << APP_KEY_FAILED << std::endl;
        return 1;
      }
      out << KEY_GRANTED << std::endl;
    }
  } else if (command.secret_file) {
    if (*command.secret_file == "-") {
      if (!interactive) {
        std::getline(in, secret);
      } else if (kind != nullptr && kind->takes_key) {
        // A code that does not decode fails first, before a secret is asked,
        // and a kind without a key is asked none.
        const bool password = kind->takes_username && !request.username.empty();
        // Off before the prompt shows: keys typed as soon as it does are
        // not shown either.
        if (show_typing) show_typing(false);
        out << (password ? PASSWORD_PROMPT : KEY_PROMPT) << std::flush;
        std::getline(in, secret);
        if (show_typing) show_typing(true);
        // The Enter that ended the line was not shown either.
        out << std::endl;
      }
    } else {
      // Its name is UTF-8 text, and its content may carry the byte-order
      // mark (or be the UTF-16) an editor saved it with.
      std::ifstream file(platform::path_from_text(*command.secret_file), std::ios::binary);
      std::string bytes(SECRET_FILE_MAX_BYTES + 1, '\0');
      file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      bytes.resize(static_cast<std::size_t>(file.gcount()));
      std::istringstream text;
      try {
        text.str(platform::text_from_file(bytes));
      } catch (const std::exception&) {
        bytes.clear();
      }
      if (!file.eof() || bytes.empty() || !std::getline(text, secret)) {
        err << SECRET_FILE_UNREADABLE << std::endl;
        return 2;
      }
    }
    // A line ending (also a Windows one) is not part of the secret.
    while (!secret.empty() && (secret.back() == '\r' || secret.back() == '\n')) secret.pop_back();
  }

  // A ".local" name is looked up by the connector's own multicast query,
  // never the system's resolver, and the pairing goes on with the address
  // it gave (the address rule still judges it).
  if (kind != nullptr && kind->has_address && has_local_name(request.address)) {
    try {
      LocalName found = resolve_local_name(request.address);
      out << fill(LOCAL_NAME_FOUND, {found.name, found.address}) << std::endl;
      request.address = found.typed;
      request.local_name = found.name;
    } catch (const ConnectorError& e) {
      err << e.what() << std::endl;
      return 1;
    }
  }

  LanConsent lan;
  if (kind != nullptr && kind->lan_pairing) {
    try {
      auto consent = lan_consent(command, *kind, directory, in, interactive, out, err);
      if (!consent) return 2;
      lan = *consent;
    } catch (...) {
      err << connection_error(std::current_exception(), PairingStage::printer, kind->name).text
          << std::endl;
      return 1;
    }
  }

  LogSink progress = [&out](const StatusLine& line) { out << line.text << std::endl; };
  try {
    pair_connector(request, development, directory, progress, lan);
  } catch (const ConnectorError& e) {
    err << e.what() << std::endl;
    return 1;
  }
  out << PAIRED << std::endl;
  return 0;
}

int run_find_printers(const std::string& subnet, const std::string& kind, std::ostream& out,
                      std::ostream& err) {
  std::vector<std::string> kinds;
  if (!kind.empty()) {
    kinds.push_back(kind);
  } else {
    for (const PrinterKind& row : PRINTER_KINDS) {
      if (row.probe_port != 0) kinds.emplace_back(row.name);
    }
  }
  try {
    // Without a subnet, the one this computer is on at home.
    std::string scope = subnet;
    if (scope.empty()) {
      std::optional<Subnet> own = own_home_subnet();
      if (!own) throw ConnectorError(HOME_SUBNET_ONLY);
      scope = own->text();
    }
    for (const FoundPrinter& found : find_printers(scope, kinds)) {
      Json line = Json::object();
      line["kind"] = found.kind;
      line["address"] = found.address;
      const std::string name = shown_name(found);
      if (!name.empty()) line["name"] = name;
      out << json_text(line) << std::endl;
    }
  } catch (const ConnectorError& e) {
    err << e.what() << std::endl;
    return 1;
  } catch (...) {
    err << DISCOVERY_FAILED << std::endl;
    return 1;
  }
  return 0;
}

int run_jobs(const std::filesystem::path& directory, std::ostream& out, std::ostream& err) {
  std::vector<RecentJob> jobs;
  try {
    jobs = read_recent_jobs(directory);
  } catch (const JournalUnusableError& e) {
    err << e.what() << std::endl;
    return 1;
  } catch (...) {
    err << JOURNAL_UNREADABLE << std::endl;
    return 1;
  }
  for (const RecentJob& job : jobs) out << json_text(job_line(job)) << std::endl;
  return 0;
}

int run_reset_journal(const std::filesystem::path& directory, std::ostream& out,
                      std::ostream& err) {
  // A connector serving the folder may be writing the journal.
  ConnectorClaim claim(directory);
  if (claim.refused()) {
    err << claim.refusal() << std::endl;
    return claim.exit_status();
  }
  try {
    const std::string aside = set_journal_aside(directory);
    const std::string_view line = JOURNAL_SET_ASIDE.view();
    const std::size_t at = line.find("%s");
    out << line.substr(0, at) << aside << line.substr(at + 2) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    err << e.what() << std::endl;
    return 1;
  }
}

}  // namespace vx
