/*
 * Plays the printer on the broker through a libmosquitto client with its own network thread. That
 * thread records each incoming request, runs the test's hook for its type and then publishes an
 * answer built from the stored replies, reports and switches. The test thread changes this state
 * under one mutex, and a condition variable tells it of new requests and of the confirmed
 * subscription. The constructor returns only after that confirmation.
 */
#include "fakes/kobra_firmware.h"

#include <mosquitto.h>

#include <stdexcept>
#include <thread>

namespace vx::fakes {
namespace {

const std::string BASE = "anycubic/anycubicCloud/v1";

// The library must be initialised before other calls into it, and once is enough for all instances
// in the process.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

FakeFirmware::FakeFirmware(FirmwareOptions options) : options_(std::move(options)) {
  init_library();
  auto dir = folder_.path();
  write_text(dir / "firmware.crt", options_.client.cert_pem);
  write_text(dir / "firmware.key", options_.client.key_pem);
  // The broker's certificate is the pin of the connector's tests, not the
  // firmware's concern; any issuer will do here.
  write_text(dir / "any.crt", options_.client.cert_pem);
  // The device id keeps the client ids of several instances apart, since a broker drops the older
  // of two sessions with the same id. `this` comes back as `self` in the callbacks.
  client_ = mosquitto_new(("kobra-firmware-" + options_.device_id).c_str(), true, this);
  if (!client_) throw std::runtime_error("firmware client");
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_username_pw_set(client_, options_.username.c_str(), options_.password.c_str());
  mosquitto_tls_set(client_, (dir / "any.crt").c_str(), nullptr, (dir / "firmware.crt").c_str(),
                    (dir / "firmware.key").c_str(), nullptr);
  // Mode 0 turns off verification of the broker's certificate, so the firmware also connects when
  // a test gives the broker an expired one.
  mosquitto_tls_opts_set(client_, 0, nullptr, nullptr);
  mosquitto_tls_insecure_set(client_, true);
  mosquitto_message_callback_set(client_, &FakeFirmware::on_message);
  // Subscribing here, not after the connect call, renews the subscriptions on a reconnect, because
  // a clean session keeps none. The final "+" matches exactly one level, the request type.
  mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int rc) {
    if (rc != 0) return;
    auto* f = static_cast<FakeFirmware*>(self);
    std::string device = f->options_.device_id;
    mosquitto_subscribe(m, nullptr, (BASE + "/web/printer/20030/" + device + "/+").c_str(), 0);
    mosquitto_subscribe(m, nullptr, (BASE + "/slicer/printer/20030/" + device + "/+").c_str(), 0);
  });
  mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
    auto* f = static_cast<FakeFirmware*>(self);
    std::lock_guard lock(f->mutex_);
    f->subscribed_ = true;
    f->changed_.notify_all();
  });
  // Success means only that the connection was made and CONNECT sent; the broker's reply is
  // handled by the loop thread. A throwing constructor runs no destructor, so the client is freed
  // by hand.
  if (mosquitto_connect(client_, options_.host.c_str(), options_.port, 30) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(client_);
    throw std::runtime_error("firmware could not connect to the broker");
  }
  mosquitto_loop_start(client_);
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return subscribed_; })) {
    // The network thread may be waiting for this mutex in a callback, so it is released before
    // that thread is stopped.
    lock.unlock();
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
    throw std::runtime_error("firmware did not subscribe");
  }
}

// The loop thread ends only after the disconnect, and stopping it waits for a running hook or
// delay. Only then may the client and the members used by the callbacks go away.
FakeFirmware::~FakeFirmware() {
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void FakeFirmware::set_report(const std::string& type, Json payload) {
  std::lock_guard lock(mutex_);
  reports_[type] = std::move(payload);
}
void FakeFirmware::set_reply(const std::string& type, Json reply) {
  std::lock_guard lock(mutex_);
  replies_[type] = std::move(reply);
}
void FakeFirmware::on_request(const std::string& type, RequestHook hook) {
  std::lock_guard lock(mutex_);
  if (hook) {
    hooks_[type] = std::move(hook);
  } else {
    hooks_.erase(type);
  }
}
void FakeFirmware::set_silent(bool v) {
  std::lock_guard lock(mutex_);
  silent_ = v;
}
void FakeFirmware::set_delay(std::chrono::milliseconds v) {
  std::lock_guard lock(mutex_);
  delay_ = v;
}
void FakeFirmware::set_retained(bool v) {
  std::lock_guard lock(mutex_);
  retained_ = v;
}
void FakeFirmware::set_oversize(std::size_t v) {
  std::lock_guard lock(mutex_);
  oversize_ = v;
}
void FakeFirmware::set_wrong_type(bool v) {
  std::lock_guard lock(mutex_);
  wrong_type_ = v;
}
void FakeFirmware::set_refuse(bool v) {
  std::lock_guard lock(mutex_);
  refuse_ = v;
}

// Sends the payload as given, untouched by the switches, and takes no lock.
void FakeFirmware::publish(const std::string& suffix, const std::string& payload, bool retain) {
  std::string topic = BASE + "/printer/public/20030/" + options_.device_id + "/" + suffix;
  mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), 0, retain);
}

std::vector<FirmwareRequest> FakeFirmware::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts all requests since construction, as none are removed: after three, waiting for 3 returns
// at once and waiting for one more needs 4.
bool FakeFirmware::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void FakeFirmware::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto* f = static_cast<FakeFirmware*>(self);
  FirmwareRequest request;
  request.topic = message->topic;
  // "anycubic/anycubicCloud/v1/web/printer/20030/d1/status" gives "status".
  request.type = request.topic.substr(request.topic.rfind('/') + 1);
  try {
    // The payload has no terminating zero, so its length must be passed along.
    request.payload = parse_json(std::string_view(static_cast<const char*>(message->payload),
                                                  static_cast<std::size_t>(message->payloadlen)));
  } catch (const std::exception&) {
    // An unreadable payload is still recorded and answered, as null.
    request.payload = nullptr;
  }
  RequestHook hook;
  {
    std::lock_guard lock(f->mutex_);
    // Recorded before the hook and the answer, so a test woken by this may run before the answer
    // is sent.
    f->requests_.push_back(request);
    f->changed_.notify_all();
    // Copied, so that the hook can replace or remove itself while it runs.
    if (auto it = f->hooks_.find(request.type); it != f->hooks_.end()) hook = it->second;
  }
  // Unlocked, so that the hook may use the switches above.
  if (hook) hook(request);
  f->answer(request);
}

// Reads `oversize_` without locking, so the caller must hold the mutex.
std::string FakeFirmware::shaped(Json payload) const {
  if (oversize_ == 0 || !payload.is_object()) return json_text(payload);
  payload["padding"] = "";
  std::string text = json_text(payload);
  // With the empty member in place each "x" adds one byte: 100 bytes of text and a size of 1000
  // give 900 of them. Longer text is not cut.
  if (text.size() < oversize_) payload["padding"] = std::string(oversize_ - text.size(), 'x');
  return json_text(payload);
}

void FakeFirmware::answer(const FirmwareRequest& request) {
  std::unique_lock lock(mutex_);
  if (silent_) return;
  auto delay = delay_;
  bool retain = retained_;
  bool control = request.topic.find("/slicer/") != std::string::npos;
  std::string type = wrong_type_ ? request.type + "X" : request.type;
  std::string payload;
  if (control) {
    Json reply = Json::object();
    if (auto it = replies_.find(request.type); it != replies_.end()) reply = it->second;
    // Values in the set reply win, then those of the request, then the defaults. A request with
    // action "start" and msgid "7" and a reply holding only code 201 give those three values,
    // state "success" and empty data.
    Json full = Json::object();
    full["type"] = reply.value("type", Json(type));
    full["action"] = reply.value("action", request.payload.is_object()
                                               ? request.payload.value("action", Json(""))
                                               : Json(""));
    full["msgid"] = reply.value(
        "msgid", request.payload.is_object() ? request.payload.value("msgid", Json("")) : Json(""));
    full["code"] = refuse_ ? Json(500) : reply.value("code", Json(200));
    full["state"] = refuse_ ? Json("failed") : reply.value("state", Json("success"));
    full["data"] = reply.value("data", Json::object());
    for (auto& [k, v] : reply.items()) {
      // Carries over extra members only, so the code and state forced by a refusal stay.
      if (!full.contains(k)) full[k] = v;
    }
    // Applied last, so that it also beats a "type" in the set reply.
    if (wrong_type_) full["type"] = type;
    payload = shaped(full);
  } else {
    auto it = reports_.find(request.type);
    // A query without a report gets no answer at all.
    if (it == reports_.end()) return;
    payload = shaped(it->second);
  }
  // Everything needed was copied under the lock, so the switches stay usable during the delay but
  // no longer affect this answer. The sleep holds up the network thread, and later requests wait
  // behind it.
  lock.unlock();
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::string topic = BASE + "/printer/public/20030/" + options_.device_id + "/" + type + "/report";
  mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), 0, retain);
}

}  // namespace vx::fakes
