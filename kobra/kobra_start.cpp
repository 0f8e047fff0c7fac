#include "kobra/kobra_start.h"

#include "core/clock.h"
#include "core/errors.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vx::kobra {

namespace {

Json colour(const Json& value) {
  if (!value.is_array() || value.size() < 3 || value.size() > 4) return nullptr;
  for (const Json& part : value) {
    if (!is_integer(part) || part.get<long long>() < 0 || part.get<long long>() > 255)
      return nullptr;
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
  std::sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    return a["slot"].get<int>() < b["slot"].get<int>();
  });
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
      auto byte = [&](int at) {
        return std::stoi(c.substr(static_cast<std::size_t>(at), 2), nullptr, 16);
      };
      return {byte(1), byte(3), byte(5), 255};
    }
    break;
  }
  throw ConnectorError("Built-in slot " + std::to_string(wanted) +
                       " must report loaded PLA and a valid color.");
}

}  // namespace vx::kobra
