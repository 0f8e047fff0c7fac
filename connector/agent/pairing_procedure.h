// The pairing procedure that the window's Connect runs on a worker thread:
// code, printer, settings, pairing, settings. A failure at any stage gives
// the user one sentence chosen by connection_error, never an address, a key
// or a raw failure text; only ConnectorError texts pass through unchanged.
#pragma once

#include "texts/sentence.h"

#include "agent.h"

#include "core/connection_record.h"
#include "core/errors.h"
#include "core/json.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace vx {

enum class PairingStage { code, printer, settings, pairing };

// What pair_connector fails with: the sentence for the user, and the stage
// that failed, which tells the window which field to fix.
class PairingError : public ConnectorError {
 public:
  PairingError(const StatusLine& line, PairingStage stage)
      : ConnectorError(line.text, line.line_class), stage(stage) {}
  const PairingStage stage;
};

// The line the user sees for `error` at `stage` for the printer `kind`
// ("" until the code is decoded).
StatusLine connection_error(const std::exception_ptr& error, PairingStage stage,
                            const std::string& kind);

// The steps of a pairing as they go.
inline constexpr Sentence CHECKING_CODE{SentenceId::agent_checking_code};
inline constexpr Sentence CHECKING_PRINTER{SentenceId::agent_checking_printer};
inline constexpr Sentence CHECKING_BAMBU{SentenceId::agent_checking_bambu};
inline constexpr Sentence PAIRING_LAN{SentenceId::agent_pairing_lan};
inline constexpr Sentence PAIRING_SERVICE{SentenceId::agent_pairing_service};

// Why a pairing failed, by the stage it failed at (connection_error).
inline constexpr Sentence CODE_UNREADABLE{SentenceId::agent_code_unreadable};
inline constexpr Sentence CODE_EXPIRED{SentenceId::agent_code_expired};
inline constexpr Sentence PRINTER_REJECTED_ACCESS{SentenceId::agent_printer_rejected_access};
// %1: the HTTP status.
inline constexpr Sentence SERVICE_RETURNED_HTTP{SentenceId::agent_service_returned_http};
inline constexpr Sentence PRINTER_RETURNED_HTTP{SentenceId::agent_printer_returned_http};
inline constexpr Sentence SETTINGS_NOT_SAVED{SentenceId::agent_settings_not_saved};
inline constexpr Sentence PRINTER_UNEXPECTED_RESPONSE{
    SentenceId::agent_printer_unexpected_response};
inline constexpr Sentence SERVICE_UNEXPECTED_RESPONSE{
    SentenceId::agent_service_unexpected_response};
inline constexpr Sentence PRINTER_UNREACHABLE{SentenceId::agent_printer_unreachable};
// The same for a printer that pairs on the LAN (a Kobra X).
inline constexpr Sentence PRINTER_UNREACHABLE_LAN{SentenceId::agent_printer_unreachable_lan};
inline constexpr Sentence SERVICE_UNREACHABLE{SentenceId::agent_service_unreachable};

// The consent to a Kobra X LAN pairing, asked by the window and on the
// terminal alike.
inline constexpr Sentence KOBRA_PAIR_TITLE{SentenceId::agent_kobra_pair_title};
inline constexpr Sentence KOBRA_PAIR_QUESTION{SentenceId::agent_kobra_pair_question};
// Put before KOBRA_PAIR_QUESTION when the printer was paired before and its
// certificate differs from the pin: %1 the paired fingerprint, %2 the new one.
inline constexpr Sentence KOBRA_CERTIFICATE_CHANGED{SentenceId::agent_kobra_certificate_changed};

// The user's consent to a Kobra X's LAN pairing.
struct LanConsent {
  bool given = false;
  // The printer certificate (PEM) the user was shown because the address was
  // paired before: the new pin is exactly this certificate.
  std::optional<std::string> certificate;
};

// A Kobra X pairing kept for an address: the consent to pair that printer
// again first shows its current certificate beside this pin.
struct KeptPin {
  std::string url;          // the address, normalised for `kind`
  std::string fingerprint;  // of the pinned certificate
};
// The pin `directory` keeps for `address` (as typed) of `kind`; nothing when
// the address does not normalise (the pairing then names what is wrong with
// it) or no readable pin is kept. Reads only the data folder.
std::optional<KeptPin> kept_lan_pin(const std::string& address, const std::string& kind,
                                    const std::filesystem::path& directory);

// What the user gives for a pairing: the pairing code as pasted, and the
// printer's address, API key (or PrusaLink password) and user name as typed;
// fields the printer kind does not use are ignored or empty.
struct PairRequest {
  std::string code;
  std::string address;
  std::string key;
  std::string username;
  // The ".local" name the address was found by, when one was typed (the
  // address is then the one it gave): kept, to be asked again should the
  // address stop answering.
  std::string local_name;
};

// Pairs the printer with the service and saves the connection record in
// `directory`. Until the service confirms it, the new record (with its
// `secret`) waits as PENDING_PAIRING beside the saved connection, which it
// replaces only then: a refused code (401) removes it and leaves the earlier
// connection as it was; any other failure keeps it for the next start to
// finish (saved_connection.h). Returns the record without its secret. Fails only with a
// PairingError carrying connection_error's sentence. `progress` receives
// the status lines on the calling thread. With `lan` consent a Kobra X is
// paired over its LAN as well, replacing any pairing and pin kept for it.
ConnectionRecord pair_connector(const PairRequest& request, bool development,
                                const std::filesystem::path& directory, const LogSink& progress,
                                const LanConsent& lan = {});

}  // namespace vx
