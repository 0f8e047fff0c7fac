// One MQTT 3.1.1 session to a Kobra X over the pinned TLS channel, driven on
// the caller's thread. libmosquitto's own network thread would reconnect by
// itself after every drop or refusal; this session runs the client's loop
// itself against monotonic deadlines instead, so that every wait is bounded
// and a refused or lost connection is never opened again.
//
// Thread-safety: a session belongs to the thread that made it; its message
// handler runs on that thread inside open() and pump().
#pragma once

#include "core/handles.h"
#include "kobra/kobra_trust.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <mosquitto.h>

namespace vx::kobra {

class MqttSession {
 public:
  enum class Outcome {
    subscribed,
    pin_mismatch,    // the printer showed another certificate; nothing of MQTT was sent
    tls_failed,      // any other TLS failure
    connect_failed,  // refused, unreachable, timed out, dropped
    refused,         // CONNACK or SUBACK refused, or no SUBACK in time
  };
  using Handler =
      std::function<void(std::string_view topic, std::string_view payload, bool retained)>;

  // Prepares the client (clean session, MQTT 3.1.1, the credentials' user
  // name and password, the pinned context). Sends nothing. Fails with a
  // std::runtime_error when libmosquitto refuses an option.
  MqttSession(const std::string& client_id, const Credentials& credentials, PinnedContext& context,
              Handler on_message);
  ~MqttSession();
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  // Connects (TCP and TLS within limits.connect), logs in and subscribes to
  // `filter` at QoS 0 (within limits.subscribe after the handshake).
  Outcome open(const std::string& host, int port, const std::string& filter,
               const SessionLimits& limits);

  // QoS 0, never retained. False when the client refuses the message.
  bool publish(const std::string& topic, const std::string& payload);

  // Runs the network loop until `until`, until `done` returns true, or until
  // the connection fails (then false).
  bool pump(std::chrono::steady_clock::time_point until, const std::function<bool()>& done = {});

 private:
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void on_message_cb(mosquitto*, void* self, const ::mosquitto_message* message);
  bool run_once(std::chrono::steady_clock::time_point until, int* rc);
  static int tls_aware(int rc);
  int drain();

  Handle<mosquitto, mosquitto_destroy> client_;
  PinnedContext& context_;
  Handler on_message_;
  std::string filter_;
  bool connected_ = false;
  bool subscribed_ = false;
  bool failed_ = false;
  bool started_ = false;
};

}  // namespace vx::kobra
