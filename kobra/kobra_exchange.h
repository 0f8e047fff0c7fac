// Control requests to a Kobra X.
//
// `exchange` is the only road by which the connector sends a control request
// to the printer: one fresh pinned MQTT connection per call, exactly one
// request, the first matching reply, then the connection is closed. A
// request is never repeated and a lost connection never reopened; whatever
// fails after the connection attempt began ends in one sentence, because the
// request may or may not have reached the printer.
//
// Thread-safety: no shared state between calls; `exchange` blocks its caller.
#pragma once

#include "texts/sentence.h"

#include "core/json.h"
#include "kobra/kobra_services.h"
#include "kobra/kobra_trust.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vx::kobra {

inline constexpr Sentence UNSUPPORTED_REQUEST{SentenceId::kobra_unsupported_request};
inline constexpr Sentence ACK_NOT_CONFIRMED{SentenceId::kobra_ack_not_confirmed};

// How long `exchange` waits for the reply once its request is out.
inline constexpr std::chrono::seconds REPLY_WAIT{12};

// The only (type, action) pairs `exchange` sends.
bool allowed_request(std::string_view type, std::string_view action);

// Judges the messages arriving on the reply subscription; the first that
// passes every rule is the reply.
class ReplyMatcher {
 public:
  ReplyMatcher(std::string type, std::string action, std::string msgid, Json data);
  // From now on replies count; messages before the publish never do.
  void mark_sent() { sent_ = true; }
  void consider(std::string_view payload, bool retained);
  const std::optional<Json>& reply() const { return reply_; }

 private:
  std::string type_, action_, msgid_;
  Json data_;
  bool sent_ = false;
  std::optional<Json> reply_;
};

// One control request: "multiColorBox"/"getInfo" (data null),
// "file"/"fileDetails" or "print"/"start". Returns the printer's reply object.
// `timeout` bounds the wait for the reply after the publish.
// An unlisted pair fails with ConnectorError UNSUPPORTED_REQUEST before
// anything is opened; the failures of host_for and of preparing the client
// pass as they are; anything after that is ConnectorError ACK_NOT_CONFIRMED.
// `sending`, when given, is called once the session stands, right before the
// request is published (up to then the printer has heard no request of
// ours); a failure it throws passes as it is, and nothing is published.
Json exchange(const std::string& url, const Credentials& credentials, std::string_view type,
              std::string_view action, const Json& data = nullptr,
              std::chrono::milliseconds timeout = REPLY_WAIT, const SessionLimits& limits = {},
              const std::function<void()>& sending = {});

// True for an object whose "code" is the integer 200 and whose "state" is
// "success" or "done".
bool accepted(const Json& reply);

}  // namespace vx::kobra
