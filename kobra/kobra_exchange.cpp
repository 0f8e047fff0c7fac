/*
 * Carries one control request to the printer and picks its answer out of the incoming messages.
 * `exchange` subscribes to the reply topic first, then arms the matcher and publishes; the
 * session's callback hands each payload to the matcher, and the pump ends once a reply is held or
 * the time is up. The matcher is declared before the session, so it outlives the callback that
 * refers to it.
 */
#include "kobra/kobra_exchange.h"

#include "core/clock.h"
#include "core/errors.h"
#include "kobra/kobra_session.h"

#include <algorithm>
#include <chrono>

namespace vx::kobra {

bool allowed_request(std::string_view type, std::string_view action) {
  return (type == "multiColorBox" && action == "getInfo") ||
         (type == "file" && action == "fileDetails") || (type == "print" && action == "start");
}

ReplyMatcher::ReplyMatcher(std::string type, std::string action, std::string msgid, Json data)
    : type_(std::move(type)),
      action_(std::move(action)),
      msgid_(std::move(msgid)),
      data_(std::move(data)) {}

void ReplyMatcher::consider(std::string_view payload, bool retained) {
  // Once a reply is held, later messages can't replace it. The size is checked before parsing, so
  // an oversized payload costs no parse.
  if (reply_ || retained || payload.size() > MAX_PAYLOAD) return;
  Json value;
  try {
    value = parse_json(payload);
  } catch (const std::exception&) {
    return;
  }
  if (!sent_ || !value.is_object()) return;
  auto type = value.find("type");
  auto action = value.find("action");
  if (type == value.end() || *type != type_ || action == value.end() || *action != action_) return;
  // Type and action are enough for the other requests, but a start reply must also carry our msgid
  // or the requested filename. A reply with another msgid and the same filename still passes.
  if (action_ == "start") {
    auto msgid = value.find("msgid");
    bool same_id = msgid != value.end() && *msgid == msgid_;
    bool same_file = false;
    auto data = value.find("data");
    if (data != value.end() && data->is_object() && data_.is_object()) {
      auto file = data->find("filename");
      auto wanted = data_.find("filename");
      same_file = file != data->end() && wanted != data_.end() && *file == *wanted;
    }
    if (!same_id && !same_file) return;
  }
  reply_ = std::move(value);
}

Json exchange(const std::string& url, const Credentials& credentials, std::string_view type,
              std::string_view action, const Json& data, std::chrono::milliseconds timeout,
              const SessionLimits& limits, const std::function<void()>& sending) {
  if (!allowed_request(type, action)) throw ConnectorError(UNSUPPORTED_REQUEST);
  std::string host = host_for(url);
  std::string msgid = uuid4();
  PinnedContext context = tls_context(credentials);
  const std::string& device = credentials.device_id;
  ReplyMatcher matcher{std::string(type), std::string(action), msgid, data};
  MqttSession session("vorlantix-job-" + uuid4_hex(), credentials, context,
                      [&](std::string_view, std::string_view payload, bool retained) {
                        matcher.consider(payload, retained);
                      });
  bool subscribed = false;
  // A thrown failure and an outcome other than subscribed both leave the flag false and end in the
  // same sentence.
  try {
    subscribed = session.open(host, MQTT_PORT, reply_filter(device, type), limits) ==
                 MqttSession::Outcome::subscribed;
  } catch (const std::exception&) {
  }
  if (!subscribed) throw ConnectorError(ACK_NOT_CONFIRMED);
  if (sending) sending();
  try {
    Json envelope = control_envelope(type, action, msgid, epoch_ms(wall_now()), data);
    // Armed before the publish, so a reply that arrives while it is still running is not dropped
    // as too early.
    matcher.mark_sent();
    if (!session.publish(control_topic(device, type), json_text(envelope))) {
      throw ConnectorError(ACK_NOT_CONFIRMED);
    }
    // A negative timeout counts as zero.
    auto until =
        std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
    session.pump(until, [&] { return matcher.reply().has_value(); });
    if (!matcher.reply()) throw ConnectorError(ACK_NOT_CONFIRMED);
    return *matcher.reply();
  } catch (const std::exception&) {
    throw ConnectorError(ACK_NOT_CONFIRMED);
  }
}

bool accepted(const Json& reply) {
  if (!reply.is_object()) return false;
  // Both fields must agree: code 200 with state "failed" gives false, and so does a missing field.
  auto code = reply.find("code");
  auto state = reply.find("state");
  return code != reply.end() && is_integer(*code) && *code == 200 && state != reply.end() &&
         (*state == "success" || *state == "done");
}

}  // namespace vx::kobra
