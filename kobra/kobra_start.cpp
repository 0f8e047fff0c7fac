#include "kobra/kobra_start.h"

#include "core/errors.h"
#include "kobra/kobra_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vx::kobra {

bool allowed_request(std::string_view kind, std::string_view action) {
  return (kind == "multiColorBox" && action == "getInfo") || (kind == "file" && action == "fileDetails") ||
         (kind == "print" && action == "start");
}

ReplyMatcher::ReplyMatcher(std::string kind, std::string action, std::string msgid, Json data)
    : kind_(std::move(kind)), action_(std::move(action)), msgid_(std::move(msgid)), data_(std::move(data)) {}

void ReplyMatcher::consider(std::string_view payload, bool retained) {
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
  if (type == value.end() || *type != kind_ || action == value.end() || *action != action_) return;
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

Json exchange(const std::string& url, const Json& credentials, std::string_view kind,
              std::string_view action, const Json& data, double timeout, const SessionLimits& limits) {
  if (!allowed_request(kind, action)) throw ConnectorError(UNSUPPORTED_REQUEST);
  std::string host = host_for(url);
  std::string msgid = uuid4();
  PinnedContext context = tls_context(credentials);
  std::string device = credentials.value("deviceId", "");
  ReplyMatcher matcher{std::string(kind), std::string(action), msgid, data};
  MqttSession session("vorlantix-job-" + uuid4_hex(), credentials, context,
                      [&](std::string_view, std::string_view payload, bool retained) {
                        matcher.consider(payload, retained);
                      });
  try {
    if (session.open(host, MQTT_PORT, reply_filter(device, kind), limits) !=
        MqttSession::Outcome::subscribed) {
      throw ConnectorError(ACK_NOT_CONFIRMED);
    }
    Json envelope = control_envelope(kind, action, msgid, now_ms(), data);
    matcher.mark_sent();
    if (!session.publish(control_topic(device, kind), json_text(envelope))) {
      throw ConnectorError(ACK_NOT_CONFIRMED);
    }
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::microseconds(static_cast<long long>(std::max(0.0, timeout) * 1e6));
    session.pump(until, [&] { return matcher.reply().has_value(); });
    if (!matcher.reply()) throw ConnectorError(ACK_NOT_CONFIRMED);
    return *matcher.reply();
  } catch (const std::exception&) {
    throw ConnectorError(ACK_NOT_CONFIRMED);
  }
}

bool accepted(const Json& reply) {
  if (!reply.is_object()) return false;
  auto code = reply.find("code");
  auto state = reply.find("state");
  return code != reply.end() && is_integer(*code) && *code == 200 && state != reply.end() &&
         (*state == "success" || *state == "done");
}

namespace {

Json colour(const Json& value) {
  if (!value.is_array() || value.size() < 3 || value.size() > 4) return nullptr;
  for (const Json& part : value) {
    if (!is_integer(part) || part.get<long long>() < 0 || part.get<long long>() > 255) return nullptr;
  }
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", value[0].get<int>(), value[1].get<int>(),
                value[2].get<int>());
  return text;
}

}  // namespace

Json spool_snapshot(const Json& reply) {
  if (!accepted(reply) || !reply.contains("data") || !reply.at("data").is_object()) {
    throw ConnectorError(SPOOLS_UNAVAILABLE);
  }
  const Json& data = reply.at("data");
  auto head = data.find("head_tools_model");
  auto boxes = data.find("multi_color_box");
  if (head == data.end() || !equals_number(*head, 1) || boxes == data.end() || !boxes->is_array() ||
      boxes->size() != 1 || !(*boxes)[0].is_object() || !(*boxes)[0].contains("id") ||
      !equals_number((*boxes)[0].at("id"), -1)) {
    throw ConnectorError(EXTERNAL_UNIT);
  }
  const Json& box = (*boxes)[0];
  auto slots = box.find("slots");
  if (slots == box.end() || !slots->is_array() || slots->empty() || slots->size() > 4) {
    throw ConnectorError(INVALID_SPOOLS);
  }
  std::vector<Json> records;
  for (const Json& slot : *slots) {
    if (!slot.is_object()) throw ConnectorError(INVALID_SPOOL_INDEX);
    auto index = slot.find("index");
    if (index == slot.end() || !is_integer(*index) || index->get<long long>() < 0 ||
        index->get<long long>() > 3) {
      throw ConnectorError(INVALID_SPOOL_INDEX);
    }
    Json record = Json::object();
    record["slot"] = index->get<int>() + 1;
    auto status = slot.find("status");
    record["loaded"] = status != slot.end() && is_integer(*status) && *status == 5;
    auto type = slot.find("type");
    record["material"] = type != slot.end() && *type == "PLA" ? "PLA" : "OTHER";
    auto colour_value = slot.find("color");
    record["color"] = colour_value == slot.end() ? Json(nullptr) : colour(*colour_value);
    records.push_back(std::move(record));
  }
  std::sort(records.begin(), records.end(),
            [](const Json& a, const Json& b) { return a["slot"].get<int>() < b["slot"].get<int>(); });
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (records[i]["slot"] == records[i - 1]["slot"]) throw ConnectorError(DUPLICATE_SPOOL_INDEX);
  }
  Json snapshot = Json::object();
  snapshot["observedAt"] = now_ms();
  snapshot["slots"] = records;
  return snapshot;
}

std::array<int, 4> builtin_slot(const Json& reply, const Json& slot) {
  if (!is_integer(slot) || slot.get<long long>() < 1 || slot.get<long long>() > 4) {
    throw ConnectorError(CHOOSE_PLA_SLOT);
  }
  int wanted = slot.get<int>();
  Json snapshot = spool_snapshot(reply);
  for (const Json& record : snapshot["slots"]) {
    if (record["slot"] != wanted) continue;
    if (record["loaded"] == true && record["material"] == "PLA" && record["color"].is_string()) {
      std::string c = record["color"].get<std::string>();
      auto byte = [&](int at) { return std::stoi(c.substr(static_cast<std::size_t>(at), 2), nullptr, 16); };
      return {byte(1), byte(3), byte(5), 255};
    }
    break;
  }
  throw ConnectorError("Built-in slot " + std::to_string(wanted) + " must report loaded PLA and a valid color.");
}

}  // namespace vx::kobra
