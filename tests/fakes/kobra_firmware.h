// The Kobra X's firmware side of its MQTT service: a libmosquitto client of
// the test broker that answers the connector's status queries and control
// requests the way the printer does, with switches for its misbehaviours.
//
// Thread-safety: the client's network thread answers; every public member may
// be called from the test thread at any time.
#pragma once

#include "core/json.h"
#include "fakes/kobra_certs.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace vx::fakes {

struct FirmwareOptions {
  std::string host;
  int port = 9883;
  std::string device_id;
  std::string username;
  std::string password;
  KeyPair client;  // its client certificate for the broker
};

// One request the firmware received.
struct FirmwareRequest {
  std::string topic;
  std::string type;  // last topic level
  Json payload;
};

class FakeFirmware {
 public:
  // Connects and subscribes; returns once the broker confirmed.
  explicit FakeFirmware(FirmwareOptions options);
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware&) = delete;
  FakeFirmware& operator=(const FakeFirmware&) = delete;

  // The report published for a query of `type` ("status", "tempature",
  // "info"), on ".../<type>/report"; none when unset.
  void set_report(const std::string& type, Json payload);
  // The reply to a control request of `type`; its "type", "action" and
  // "msgid" are filled from the request unless already present. Unset: the
  // default accepted reply with empty data.
  void set_reply(const std::string& type, Json reply);

  // Runs `hook` on the network thread whenever a request of `type` (the last
  // topic level: "status", "multiColorBox", "file", "print", ...) arrives,
  // after it is recorded and before it is answered, so that a test can change
  // the world in the middle of a sequence. An empty hook removes it.
  using RequestHook = std::function<void(const FirmwareRequest&)>;
  void on_request(const std::string& type, RequestHook hook);

  // Switches.
  void set_silent(bool silent);                     // answer nothing
  void set_delay(std::chrono::milliseconds delay);  // wait before answering
  // Answers are published retained: live subscribers get them without the
  // flag (MQTT), later sessions get the kept copy with it at subscription.
  void set_retained(bool retained);
  void set_oversize(std::size_t bytes);  // pad answers to this many bytes (0: off)
  void set_wrong_type(bool wrong);       // echo another type than asked
  void set_refuse(bool refuse);          // control replies say code 500, state "failed"

  // Publishes any payload on "<BASE>/printer/public/20030/<device>/<suffix>".
  void publish(const std::string& suffix, const std::string& payload, bool retain = false);

  std::vector<FirmwareRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);
  void answer(const FirmwareRequest& request);
  std::string shaped(Json payload) const;

  FirmwareOptions options_;
  TempFolder folder_;
  mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Json> reports_;
  std::map<std::string, Json> replies_;
  std::map<std::string, RequestHook> hooks_;
  std::vector<FirmwareRequest> requests_;
  bool silent_ = false;
  std::chrono::milliseconds delay_{0};
  bool retained_ = false;
  std::size_t oversize_ = 0;
  bool wrong_type_ = false;
  bool refuse_ = false;
  bool subscribed_ = false;
};

}  // namespace vx::fakes
