#include "kobra/kobra_start.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/text.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string_view>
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool md5_digest(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 32 && std::all_of(text.begin(), text.end(), lower_hex);
}

// "#RRGGBB" in either case as red, green, blue and 255.
std::optional<std::array<int, 4>> slice_colour(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::array<int, 4> rgba{0, 0, 0, 255};
  for (std::size_t i = 0; i < 3; ++i) {
    int high = hex_digit(text[1 + 2 * i]);
    int low = hex_digit(text[2 + 2 * i]);
    if (high < 0 || low < 0) return std::nullopt;
    rgba[i] = high * 16 + low;
  }
  return rgba;
}

// The metadata travelled through the upload sidecar, so it is checked again
// before anything reaches the printer. Returns the number of colours.
std::size_t verified_target(const std::string& filename, const Json& metadata) {
  auto refuse = [] { return ConnectorError(INVALID_TARGET); };
  if (!is_job_file_name(filename, ".gcode") || !metadata.is_object()) throw refuse();
  auto md5 = metadata.find("md5");
  if (md5 == metadata.end() || !md5_digest(*md5)) throw refuse();
  auto size = metadata.find("size");
  if (size == metadata.end() || !is_integer(*size) || size->get<double>() <= 0 ||
      size->get<double>() > static_cast<double>(MAX_BYTES)) {
    throw refuse();
  }
  auto colours = metadata.find("colors");
  if (colours == metadata.end() || !colours->is_array() || colours->empty() ||
      colours->size() > 4) {
    throw refuse();
  }
  for (const Json& c : *colours) {
    if (!slice_colour(c)) throw refuse();
  }
  auto materials = metadata.find("materials");
  if (materials == metadata.end() || !materials->is_array() ||
      materials->size() != colours->size() ||
      !std::all_of(materials->begin(), materials->end(),
                   [](const Json& m) { return m == "PLA"; })) {
    throw refuse();
  }
  return colours->size();
}

Json zero_settings(std::initializer_list<const char*> names) {
  Json settings = Json::object();
  for (const char* name : names) settings[name] = 0;
  return settings;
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
  snapshot["observedAt"] = epoch_ms(wall_now());
  snapshot["slots"] = records;
  return snapshot;
}

bool identifies_upload(const Json& reply, const std::string& filename, const Json& size) {
  if (!accepted(reply)) return false;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return false;
  auto name = data->find("filename");
  if (name == data->end() || !name->is_string() || *name != filename) return false;
  auto details = data->find("file_details");
  if (details == data->end() || !details->is_object()) return false;
  auto file_size = details->find("file_size");
  return file_size != details->end() && equals_number(*file_size, size.get<double>());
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

Json validate_slots(const Json& slots, std::size_t count) {
  bool valid = slots.is_array() && count >= 1 && count <= 4 && slots.size() == count;
  for (std::size_t i = 0; valid && i < slots.size(); ++i) {
    const Json& slot = slots[i];
    valid = is_integer(slot) && slot.get<long long>() >= 1 && slot.get<long long>() <= 4;
    for (std::size_t j = 0; valid && j < i; ++j) valid = slots[j] != slot;
  }
  if (!valid) throw ConnectorError(ASSIGN_SLOTS);
  return slots;
}

Json build_payload(const std::string& filename, const Json& metadata, const Json& slots,
                   const std::vector<std::array<int, 4>>& colors) {
  std::size_t count = verified_target(filename, metadata);
  validate_slots(slots, count);
  if (colors.size() != count) throw std::invalid_argument("one printer colour per slot");

  Json mapping = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    Json entry = Json::object();
    entry["paint_index"] = i;
    entry["ams_index"] = slots[i].get<int>() - 1;
    entry["paint_color"] = *slice_colour(metadata["colors"][i]);
    entry["ams_color"] = colors[i];
    entry["material_type"] = "PLA";
    mapping.push_back(std::move(entry));
  }
  Json ams = Json::object();
  ams["use_ams"] = true;
  ams["ams_box_mapping"] = std::move(mapping);

  Json task = Json::object();
  task["auto_leveling"] = 1;
  task["vibration_compensation"] = 0;
  task["flow_calibration"] = 0;
  task["dry_mode"] = 0;
  task["ai_settings"] = zero_settings({"status", "count", "type"});
  task["timelapse"] = zero_settings({"status", "count", "type"});
  task["drying_settings"] = zero_settings({"status", "target_temp", "duration", "remain_time"});
  task["model_objects_skip_parts"] = Json::array();

  Json payload = Json::object();
  // Text, not a number: the firmware expects the task id as a string.
  payload["taskid"] = "-1";
  payload["url"] = "";
  payload["filename"] = filename;
  payload["md5"] = metadata["md5"];
  payload["filepath"] = nullptr;
  payload["filetype"] = 1;
  payload["project_type"] = 1;
  payload["filesize"] = metadata["size"];
  payload["ams_settings"] = std::move(ams);
  payload["task_settings"] = std::move(task);
  return payload;
}

std::string start_print(const std::string& url, const Credentials& credentials,
                        const std::string& filename, const Json& metadata, const Json& slots,
                        ExpiryTime expires, const StartSeams& seams) {
  std::size_t count = verified_target(filename, metadata);
  validate_slots(slots, count);
  if (expired(expires, seams.clock())) throw ConnectorError(START_EXPIRED);

  // From here on each step is its own connection, closed before the next one
  // opens; the printer never sees two of ours at once.
  Json spools =
      exchange(url, credentials, "multiColorBox", "getInfo", nullptr, REPLY_WAIT, seams.limits);
  std::vector<std::array<int, 4>> colors;
  for (const Json& slot : slots) colors.push_back(builtin_slot(spools, slot));

  Json file = Json::object();
  file["root"] = "local";
  file["filename"] = filename;
  Json details = exchange(url, credentials, "file", "fileDetails", file, REPLY_WAIT, seams.limits);
  if (!identifies_upload(details, filename, metadata["size"])) {
    throw ConnectorError(FILE_NOT_IDENTIFIED);
  }

  Json reading = read_status(url, credentials, std::chrono::seconds(1), seams.limits);
  auto state = reading.find("jobState");
  if (state == reading.end() || *state != "idle") throw ConnectorError(PRINTER_NOT_IDLE);

  // The checks above took several seconds of printer round trips.
  if (expired(expires, seams.clock())) throw ConnectorError(START_EXPIRED_BEFORE_SENDING);

  Json payload = build_payload(filename, metadata, slots, colors);
  Json reply = exchange(url, credentials, "print", "start", payload, REPLY_WAIT, seams.limits,
                        seams.sending);
  if (!accepted(reply)) throw ConnectorError(START_NOT_CONFIRMED);
  return filename;
}

}  // namespace vx::kobra
