// Identifying a Kobra X by its HTTP identity service, and proposing Kobra X
// addresses on a home subnet with one bounded SSDP search. This unit only
// reads: one identity request, or one search datagram.
//
// Thread-safety: no shared state; every function may run on any thread.
#pragma once

#include "texts/sentence.h"

#include "core/addresses.h"
#include "core/http.h"
#include "core/json.h"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::kobra {

// The bounded JSON fetch (fetch_json), or a stand-in of the same contract.
using JsonFetch = std::function<Json(const std::string& url, const FetchOptions& options)>;

inline constexpr Sentence INVALID_IDENTITY{SentenceId::kobra_invalid_identity};
inline constexpr Sentence MODEL_ID_UNCONFIRMED{SentenceId::kobra_model_id_unconfirmed};
inline constexpr Sentence MODEL_NAME_UNCONFIRMED{SentenceId::kobra_model_name_unconfirmed};
inline constexpr Sentence IDENTIFIED_MESSAGE{SentenceId::kobra_identified_message};
inline constexpr Sentence INVALID_RESPONSE_MESSAGE{SentenceId::kobra_invalid_response_message};
inline constexpr Sentence UNREACHABLE_MESSAGE{SentenceId::kobra_unreachable_message};

// What a Kobra X's identity service confirmed.
struct Identity {
  std::string model;     // "Anycubic Kobra X"
  std::string model_id;  // MODEL_ID
};

// The identity for a payload of "/info" that names a Kobra X, else a
// ConnectorError with the reason.
Identity kobra_identity(const Json& payload);

// How a check of the identity service ended.
struct IdentityVerdict {
  enum class Status { identified, http_error, invalid_response, unconfirmed, unreachable };
  Status status = Status::unreachable;
  std::optional<Identity> identity;  // with identified
  std::optional<long> http_status;   // with http_error
  std::string message;               // the sentence for the user
};

// The verdict as the command line prints it: "status" ("identified",
// "http_error", "invalid_response", "unconfirmed" or "unreachable"), then
// "model" and "modelId" or "httpStatus" where the verdict has them, then
// "message".
Json verdict_json(const IdentityVerdict& verdict);

// Reads "<base>/info" once (8 s) and turns the outcome into a verdict;
// unreachable means refused or timed out only. Failures of other kinds pass
// to the caller, among them NotHttpReplyError for a port that answers
// without HTTP.
IdentityVerdict check_kobra(const std::string& base, const JsonFetch& fetch = fetch_json);

// The sender's address when `datagram` is an SSDP answer that hints at a
// Kobra X and the sender is a host of `subnet`; never fails.
std::optional<std::string> ssdp_candidate(std::string_view datagram, std::string_view sender,
                                          std::string_view subnet);

// The search datagram ("ssdp:all", MX 1), 94 bytes.
std::string ssdp_search_datagram();

// One SSDP search on the subnet: one datagram out (multicast TTL 1, from this
// computer's address inside the subnet), at most 128 answers read within
// `wait` (held to 0.1 to 5 seconds). Returns the hinted addresses, sorted and
// without repeats. Fails only for a refused subnet; network trouble gives
// fewer addresses.
std::vector<std::string> ssdp_candidates(std::string_view subnet,
                                         std::chrono::milliseconds wait = std::chrono::seconds(2));

// The command line's identity check: normalises `address`, prints the
// verdict as one JSON line on `out` and returns 0; an address the rules
// refuse, or a failure that is not a verdict (a reply that is not HTTP), goes
// to `err` and returns 1.
int run_check_kobra(const std::string& address, std::ostream& out, std::ostream& err,
                    const JsonFetch& fetch = fetch_json);

}  // namespace vx::kobra
