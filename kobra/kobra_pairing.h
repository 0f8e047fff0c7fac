// The Kobra X's LAN pairing: proving to the printer that we read its
// identity service, receiving its MQTT credentials and client certificate in
// an encrypted bundle, and keeping them, with the pinned printer
// certificate, in the sealed pairing store of the data folder.
//
// Thread-safety: no shared state; each call may run on any thread.
#pragma once

#include "texts/sentence.h"

#include "core/errors.h"
#include "core/json.h"
#include "kobra/kobra_lan.h"
#include "kobra/kobra_trust.h"
#include "kobra_errors.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::kobra {

using vx::KobraStatusError;

inline constexpr Sentence INCOMPLETE_PAIRING_DATA{SentenceId::kobra_incomplete_pairing_data};
inline constexpr Sentence INVALID_PAIRING_TOKEN{SentenceId::kobra_invalid_pairing_token};
inline constexpr Sentence UNEXPECTED_ENDPOINT{SentenceId::kobra_unexpected_endpoint};
inline constexpr Sentence PAIRING_REJECTED{SentenceId::kobra_pairing_rejected};
inline constexpr Sentence CREDENTIALS_INVALID{SentenceId::kobra_credentials_invalid};

// The folder under the data folder that holds the sealed Kobra pairing store
// {"url": ..., "credentials": {...}} (read it with load_config).
inline constexpr const char* PAIRING_STORE_FOLDER = "kobra-readonly";

// The member's text: a string, not empty, at most 32768 characters; else
// KobraStatusError INCOMPLETE_PAIRING_DATA.
std::string text_field(const Json& object, std::string_view name);

// LAN pairing: returns the credentials issued by the printer at `url`, all
// but the pin (server_certificate stays empty). `fetch` is called for
// "/info" and then once for the pairing request (POST, no body).
Credentials provision(const std::string& url, const JsonFetch& fetch = fetch_json);

// One printer's pairing as the pairing store keeps it.
struct PairingRecord {
  std::string url;  // the LAN service address it pairs
  Credentials credentials;
};

// The stored form: {"url": ..., "credentials": {...}} (credentials_json).
Json pairing_json(const PairingRecord& pairing);

// The pairing store of `directory` when it pairs exactly `url`, else
// nothing. Fails as load_config does, and as credentials_from_json for
// credentials it cannot read.
std::optional<PairingRecord> stored_pairing(const std::filesystem::path& directory,
                                            const std::string& url);

// The pinned certificate (PEM) that `directory` keeps for `url`; nothing
// when it keeps no pairing for `url`, or one whose store cannot be read or
// whose pin is empty. Reads only the data folder.
std::optional<std::string> kept_certificate(const std::filesystem::path& directory,
                                            const std::string& url);

// The fingerprint (certificate_fingerprint) of the pin that `directory`
// keeps for `url`. Nothing when it keeps no pairing for `url`, or one whose
// store or pin cannot be read: such a pairing pins nothing that could be
// compared, and pairing starts afresh. Reads only the data folder.
std::optional<std::string> kept_pin(const std::filesystem::path& directory, const std::string& url);

// A kept pin beside the certificate its printer shows now, for the user to
// compare before pairing again.
struct PinReview {
  std::string kept_fingerprint;
  std::string current_fingerprint;
  std::string current_certificate;  // PEM, as enroll_certificate gives it
  bool changed() const { return kept_fingerprint != current_fingerprint; }
};

// Fetches the certificate the printer at `url` shows now with
// enroll_certificate (nothing of MQTT and no credential is sent) for
// comparison with `kept_fingerprint`. Fails as enroll_certificate does.
PinReview review_pin(const std::string& url, const std::string& kept_fingerprint);

// Pairs with the printer at `url` (its certificate fetched first for the
// pin, then provision) and seals the result as the pairing store of
// `directory`, replacing any earlier one. With `approved` (PEM: the
// certificate the user was shown), a printer that now shows another one
// fails with KobraStatusError CERTIFICATE_CHANGED before its pairing is
// requested. Fails as those steps do; nothing is stored then.
void pair_printer(const std::string& url, const std::filesystem::path& directory,
                  const std::optional<std::string>& approved = std::nullopt);

}  // namespace vx::kobra
