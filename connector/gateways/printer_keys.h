// Getting a printer's key without the user copying one: OctoPrint's
// Application Keys flow, in which the user only allows the connector's
// request in OctoPrint's own page, and Moonraker's answer without a key,
// which tells a trusted computer that it needs none.
//
// Every request goes to the address the user typed, checked by local_url,
// and nowhere else: the address to poll is built from it and the request's
// token, never taken from the reply's Location, and no request carries a
// key. The granted key is handed to the caller alone: it is never part of a
// failure, a trace or a sentence.
//
// Thread-safety: the functions keep no state; any thread may call them. The
// wait for OctoPrint's decision watches the calling thread's StopScope.
#pragma once

#include "texts/sentence.h"

#include "core/errors.h"

#include <chrono>
#include <functional>
#include <string>

namespace vx {

// The name OctoPrint shows the user in its request, and files the key
// under in its list of application keys.
inline constexpr const char* APP_KEY_NAME = "Vorlantix Connector";

// What the user reads while OctoPrint waits for them, and how each request
// for a key can end without one.
inline constexpr Sentence APP_KEY_WAITING{SentenceId::gateways_app_key_waiting};
inline constexpr Sentence APP_KEY_UNAVAILABLE{SentenceId::gateways_app_key_unavailable};
inline constexpr Sentence APP_KEY_REFUSED{SentenceId::gateways_app_key_refused};
inline constexpr Sentence APP_KEY_EXPIRED{SentenceId::gateways_app_key_expired};
// Any other failure of a request for a key: the printer could not be reached
// or did not answer as OctoPrint does.
inline constexpr Sentence APP_KEY_FAILED{SentenceId::gateways_app_key_failed};

// How long the connector waits for OctoPrint's decision, and how often it
// asks. OctoPrint forgets a request that is not asked about for 5 s and
// any request after 10 minutes; the connector asks every second and gives
// up well before.
struct AppKeyWait {
  std::chrono::milliseconds poll_every = std::chrono::seconds(1);
  std::chrono::milliseconds limit = std::chrono::minutes(3);
  // OctoPrint answers a denied request and one it forgot alike: a poll
  // sent this long after the last answer may find the request forgotten,
  // and then the request ran out rather than being refused.
  std::chrono::milliseconds forgotten_after = std::chrono::seconds(5);
};

// How a request for a key ended without one.
enum class AppKeyEnd {
  unavailable,  // OctoPrint offers no Application Keys flow (a plugin turned off, an old version)
  refused,      // OctoPrint answered that the request was denied
  expired,      // nobody decided within AppKeyWait::limit, or OctoPrint forgot the request
};

// A request for a key that ended without one, with its sentence.
class AppKeyError : public ConnectorError {
 public:
  explicit AppKeyError(AppKeyEnd end);
  const AppKeyEnd end;
};

// Asks the OctoPrint at `address` (as typed) for a key of the connector's
// own: probes for the flow, requests a key under APP_KEY_NAME, calls
// `waiting` once the request stands (the user can allow it now), then polls
// for the decision. Returns the granted key. Fails with ConnectorError for an
// address local_url refuses (before anything is sent), AppKeyError for each
// end without a key, StoppedError once the thread's stop flag is set, and
// as fetch_json fails for a printer that cannot be reached or answers
// something else.
std::string request_app_key(const std::string& address, const std::function<void()>& waiting,
                            const AppKeyWait& wait = {});

// Whether a Moonraker lets this computer in without a key.
enum class KeyNeed {
  none,    // it answered its identity request without a key: a trusted client
  needed,  // it refused the request without a key (401 or 403)
};

// Asks the Moonraker at `address` (as typed) for its identity without a key,
// as its gateway asks for it. Fails as fetch_json does, with ConnectorError
// for an address local_url refuses and NOT_MOONRAKER for a service that
// answers as something else.
KeyNeed moonraker_key_need(const std::string& address);

}  // namespace vx
