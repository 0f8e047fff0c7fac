// The pairing procedure that the window's Connect runs on a worker thread:
// code, printer, settings, pairing, settings. A failure at any stage gives
// the user one sentence chosen by connection_error, never an address, a key
// or a raw failure text; only ConnectorError texts pass through unchanged.
#pragma once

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
inline constexpr const char* CHECKING_CODE = "Checking pairing code…";
inline constexpr const char* CHECKING_PRINTER = "Checking printer connection…";
inline constexpr const char* CHECKING_BAMBU = "Checking Bambu Connect…";
inline constexpr const char* PAIRING_LAN =
    "Pairing directly with the printer for read-only status…";
inline constexpr const char* PAIRING_SERVICE = "Printer found. Pairing with Vorlantix…";

// Why a pairing failed, by the stage it failed at (connection_error).
inline constexpr const char* CODE_UNREADABLE =
    "Could not read this pairing code. Generate a new code in Vorlantix and paste the complete "
    "code.";
inline constexpr const char* CODE_EXPIRED =
    "Pairing code expired or was already used. Remove the pending connection in Vorlantix and "
    "generate a new code.";
inline constexpr const char* PRINTER_REJECTED_ACCESS =
    "The printer service rejected access. Check its local authentication settings.";
// %1: the HTTP status.
inline constexpr const char* SERVICE_RETURNED_HTTP =
    "Vorlantix returned HTTP %1. Check that service before retrying.";
inline constexpr const char* PRINTER_RETURNED_HTTP =
    "Printer service returned HTTP %1. Check that service before retrying.";
inline constexpr const char* SETTINGS_NOT_SAVED =
    "Could not save the connector settings on this computer. Check access to your local app "
    "data folder.";
inline constexpr const char* PRINTER_UNEXPECTED_RESPONSE =
    "The printer service returned an unexpected response.";
inline constexpr const char* SERVICE_UNEXPECTED_RESPONSE =
    "Vorlantix returned an unexpected response. Check the local website.";
inline constexpr const char* PRINTER_UNREACHABLE =
    "Could not reach the printer at the entered address. Pairing has not started. Check the "
    "local service address and that the service is running. Check that this computer and "
    "printer can communicate on the same network.";
// The same for a printer that pairs on the LAN (a Kobra X).
inline constexpr const char* PRINTER_UNREACHABLE_LAN =
    "Could not reach the printer at the entered address. Pairing has not started. Confirm LAN "
    "mode on the printer; seeing it through Anycubic cloud is not a local connection. Check "
    "that this computer and printer can communicate on the same network.";
inline constexpr const char* SERVICE_UNREACHABLE =
    "Printer found, but Vorlantix could not be reached. Keep the local website running and use "
    "Local testing.cmd for localhost.";

// The consent to a Kobra X LAN pairing, asked by the window and on the
// terminal alike.
inline constexpr const char* KOBRA_PAIR_TITLE = "Pair with Kobra X";
inline constexpr const char* KOBRA_PAIR_QUESTION =
    "Pair with this printer on your trusted home network? Printer-issued credentials stay "
    "encrypted on this PC. The printer certificate is trusted on first pairing and checked on "
    "every connection. Vorlantix can upload and start a print with 1–4 PLA colors when you select "
    "Start this print.";
// Put before KOBRA_PAIR_QUESTION when the printer was paired before and its
// certificate differs from the pin: %1 the paired fingerprint, %2 the new one.
inline constexpr const char* KOBRA_CERTIFICATE_CHANGED =
    "This printer's certificate has changed since it was paired. Continue only if the printer "
    "was reset or replaced; otherwise another device may be answering at its address.\n\n"
    "Paired certificate (SHA-256):\n%1\n\nCertificate now (SHA-256):\n%2\n\n"
    "Pairing again trusts the new certificate and replaces the stored printer credentials.";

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
