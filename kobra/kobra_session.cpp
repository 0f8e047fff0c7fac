#include "kobra/kobra_session.h"

#include "core/errors.h"
#include "core/stop_flag.h"
#include "core/tcp.h"
#include "kobra/kobra_services.h"

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace vx::kobra {
namespace {

using Clock = std::chrono::steady_clock;

// libmosquitto must be initialised before a client is created, and sessions may be made on several
// threads at once.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

Clock::time_point after(std::chrono::milliseconds limit) {
  return Clock::now() + std::max(limit, std::chrono::milliseconds::zero());
}

}  // namespace

MqttSession::MqttSession(const std::string& client_id, const Credentials& credentials,
                         PinnedContext& context, Handler on_message)
    : context_(context), on_message_(std::move(on_message)) {
  init_library();
  client_.reset(mosquitto_new(client_id.c_str(), true, this));
  if (!client_) throw std::runtime_error("The MQTT client could not be created.");
  mosquitto* m = client_.get();
  auto check = [](int rc) {
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(mosquitto_strerror(rc));
  };
  check(mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311));
  check(mosquitto_username_pw_set(m, credentials.username.c_str(), credentials.password.c_str()));
  // With the library's defaults it would load authorities of its own and
  // replace our verify callback, the pin.
  check(mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, context_.native()));
  check(mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0));
  mosquitto_connect_callback_set(m, &MqttSession::on_connect);
  mosquitto_subscribe_callback_set(m, &MqttSession::on_subscribe);
  mosquitto_message_callback_set(m, &MqttSession::on_message_cb);
}

// One loop round without waiting gives the DISCONNECT a chance to leave. A client that was never
// opened skips this; the handle frees the client afterwards.
MqttSession::~MqttSession() {
  if (started_) {
    mosquitto_disconnect(client_.get());
    mosquitto_loop(client_.get(), 0, 1);
  }
}

void MqttSession::on_connect(mosquitto* m, void* self, int rc) {
  auto* s = static_cast<MqttSession*>(self);
  if (rc != 0) {
    s->failed_ = true;
    return;
  }
  s->connected_ = true;
  // Subscribing waits for the accepted CONNACK. A failure here is only flagged, for open to report
  // as refused.
  if (mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 0) != MOSQ_ERR_SUCCESS) s->failed_ = true;
}

void MqttSession::on_subscribe(mosquitto*, void* self, int, int count, const int* granted) {
  auto* s = static_cast<MqttSession*>(self);
  for (int i = 0; i < count; ++i) {
    // 0x80 is the failure code of a SUBACK in MQTT 3.1.1; smaller values are the granted QoS.
    if (granted[i] == 0x80) {
      s->failed_ = true;
      return;
    }
  }
  s->subscribed_ = true;
}

// The views point into libmosquitto's message, which is valid only during the callback, so a
// handler must copy what it wants to keep. An empty message arrives as an empty view.
void MqttSession::on_message_cb(mosquitto*, void* self, const mosquitto_message* message) {
  auto* s = static_cast<MqttSession*>(self);
  if (!s->on_message_ || !message) return;
  std::string_view payload;
  if (message->payload && message->payloadlen > 0) {
    payload = std::string_view(static_cast<const char*>(message->payload),
                               static_cast<std::size_t>(message->payloadlen));
  }
  s->on_message_(message->topic ? message->topic : "", payload, message->retain);
}

// libmosquitto reports a TLS alert after the handshake (a refused client
// certificate under TLS 1.3) as a lost connection with errno EPROTO.
int MqttSession::tls_aware(int rc) {
  // Relies on errno being set to 0 before the libmosquitto call, as every caller does; a leftover
  // EPROTO would turn a plain drop into a TLS failure.
  if ((rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST) && errno == EPROTO) return MOSQ_ERR_TLS;
  return rc;
}

// Reads what the peer sent before it hung up (a CONNACK refusal or a TLS
// alert), which the loop may not have looked at yet.
int MqttSession::drain() {
  errno = 0;
  return tls_aware(mosquitto_loop_read(client_.get(), 1));
}

bool MqttSession::run_once(Clock::time_point until, int* rc) {
  // A stop of the calling thread ends the session within one round (100 ms).
  if (StopScope::stopping()) throw StoppedError();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  // With 5000 ms left the round waits at most 100, with 40 left 40, and with the deadline passed
  // 0.
  int wait = static_cast<int>(std::clamp<long long>(left, 0, 100));
  errno = 0;
  *rc = mosquitto_loop(client_.get(), wait, 1);
  *rc = tls_aware(*rc);
  return *rc == MOSQ_ERR_SUCCESS;
}

MqttSession::Outcome MqttSession::open(const std::string& host, int port, const std::string& filter,
                                       const SessionLimits& limits) {
  // Stored before connecting, because on_connect reads it.
  filter_ = filter;
  started_ = true;
  errno = 0;
  int rc = tls_aware(mosquitto_connect_async(client_.get(), host.c_str(), port, KEEPALIVE_SECONDS));
  // Checked before the return code, since a rejected pin would otherwise be reported as a general
  // TLS failure.
  if (context_.pin_mismatch()) return Outcome::pin_mismatch;
  if (rc == MOSQ_ERR_TLS) return Outcome::tls_failed;
  if (rc != MOSQ_ERR_SUCCESS) return Outcome::connect_failed;
  auto connect_deadline = after(limits.connect);
  // Empty until the TLS handshake is seen to be finished, then it replaces the connect deadline.
  // With limits of 5 and 3 seconds and a handshake done after 4, the SUBACK may take until about
  // second 7.
  std::optional<Clock::time_point> subscribe_deadline;
  while (true) {
    if (subscribed_) return Outcome::subscribed;
    if (failed_) return Outcome::refused;
    if (context_.pin_mismatch()) return Outcome::pin_mismatch;
    auto now = Clock::now();
    if (!subscribe_deadline) {
      auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(client_.get()));
      if (ssl && SSL_is_init_finished(ssl)) {
        subscribe_deadline = after(limits.subscribe);
      } else if (now >= connect_deadline) {
        return Outcome::connect_failed;
      }
    } else if (now >= *subscribe_deadline) {
      // TLS is up but no SUBACK came in time, which counts as a refusal, not as a failed
      // connection.
      return Outcome::refused;
    }
    if (!run_once(subscribe_deadline ? *subscribe_deadline : connect_deadline, &rc)) {
      // The callbacks may have run in the very round that failed, for example when the printer
      // refuses the login and hangs up, so their flags outrank the return code.
      if (subscribed_) return Outcome::subscribed;
      if (failed_) return Outcome::refused;
      if (context_.pin_mismatch()) return Outcome::pin_mismatch;
      return rc == MOSQ_ERR_TLS ? Outcome::tls_failed : Outcome::connect_failed;
    }
    // A refused or closed TCP connection leaves the loop spinning without an
    // error; the socket itself tells.
    if (!subscribed_ && !failed_ && socket_failed(mosquitto_socket(client_.get()))) {
      rc = drain();
      // A refusal read by drain outranks a TLS error from the same read.
      if (rc == MOSQ_ERR_TLS && !failed_) {
        return context_.pin_mismatch() ? Outcome::pin_mismatch : Outcome::tls_failed;
      }
      if (subscribed_) return Outcome::subscribed;
      if (failed_) return Outcome::refused;
      return Outcome::connect_failed;
    }
  }
}

// True means that the client took the message. QoS 0 brings no acknowledgement, so delivery stays
// unknown.
bool MqttSession::publish(const std::string& topic, const std::string& payload) {
  return mosquitto_publish(client_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 0, false) == MOSQ_ERR_SUCCESS;
}

bool MqttSession::pump(Clock::time_point until, const std::function<bool()>& done) {
  int rc = MOSQ_ERR_SUCCESS;
  while (!(done && done())) {
    // Reaching the deadline also returns true, so a caller that passed `done` must check its
    // condition itself. `done` is asked first and can succeed even after the deadline.
    if (Clock::now() >= until) return true;
    if (!run_once(until, &rc)) return false;
    if (socket_failed(mosquitto_socket(client_.get()))) {
      // The last read may still hand a message to the handler, so `done` is asked once more.
      drain();
      return done && done();
    }
  }
  return true;
}

}  // namespace vx::kobra
