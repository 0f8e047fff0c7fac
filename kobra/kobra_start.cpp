/*
 * Turns a printer's spool report and a stored slice sidecar into a print start, and refuses
 * anything that does not fit exactly. start_target builds a target from outside data. start_print
 * then takes it through a fixed order: spools, uploaded file, printer state, payload, start
 * request. The spool step yields the printer's colours in the order of the target's slots, which
 * build_payload relies on when it pairs them by position. Slots count from 1 here and from 0 in
 * the printer's messages, so the conversion happens once on the way in and once on the way out.
 * Refusals are thrown as exceptions, so a failed step ends the start before the next one.
 */
#include "kobra/kobra_start.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/stop_flag.h"
#include "core/text.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace vx::kobra {

namespace {

// "#RRGGBB" of a reported [red, green, blue] or [red, green, blue, alpha].
std::optional<std::string> colour(const Json& value) {
  // The alpha of a four-part colour must pass the same 0 to 255 test, but it is dropped from the
  // text.
  if (!value.is_array() || value.size() < 3 || value.size() > 4) return std::nullopt;
  for (const Json& part : value) {
    if (!is_integer(part) || part.get<long long>() < 0 || part.get<long long>() > 255)
      return std::nullopt;
  }
  // Seven characters and the terminating null fill the buffer exactly. The range check above keeps
  // each part to two digits: [255, 128, 0] gives "#FF8000".
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", value[0].get<int>(), value[1].get<int>(),
                value[2].get<int>());
  return text;
}

// The value of one hex digit in either case, so 'b' and 'B' both give 11, or -1 for any other
// character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stricter than hex_digit: upper case is refused, because slice metadata stores its digests in
// lower case.
bool lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool md5_digest(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), lower_hex);
}

// "#RRGGBB" in either case as red, green, blue and 255.
std::optional<std::array<int, 4>> slice_colour(const std::string& text) {
  // The length is checked first, so the loop can index up to text[6]. Pass i reads characters 1 +
  // 2i and 2 + 2i: "#1A80ff" gives {26, 128, 255, 255}.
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

ConnectorError refused_target() {
  return ConnectorError(INVALID_TARGET);
}

// The rules a target's file name and metadata meet before anything reaches
// the printer.
void check_metadata(const std::string& filename, const SliceMetadata& metadata) {
  if (!is_job_file_name(filename, ".gcode")) throw refused_target();
  if (!md5_digest(metadata.md5)) throw refused_target();
  // The limit is cast to the unsigned type of size so that both sides compare as unsigned numbers.
  if (metadata.size < 1 || metadata.size > static_cast<std::uint64_t>(MAX_BYTES)) {
    throw refused_target();
  }
  const auto& colours = metadata.colors;
  if (colours.empty() || colours.size() > 4) throw refused_target();
  for (const std::string& c : colours) {
    if (!slice_colour(c)) throw refused_target();
  }
  // One comparison checks both number and content: two colours need exactly {"PLA", "PLA"}, so a
  // missing, extra or different material is refused.
  if (metadata.materials != std::vector<std::string>(colours.size(), "PLA")) {
    throw refused_target();
  }
}

// Slots that give each colour of the slice its own built-in slot.
bool fitting_slots(const std::vector<int>& slots, std::size_t count) {
  // The size must match before the slots are looked at, which also refuses an empty list. Each
  // slot is then compared with the ones before it: for two colours {4, 2} fits, while {2, 2} fails
  // at the second entry.
  if (count < 1 || count > 4 || slots.size() != count) return false;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] < 1 || slots[i] > 4) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (slots[j] == slots[i]) return false;
    }
  }
  return true;
}

// StartTarget is a plain struct that can be filled without start_target, so start_print and
// build_payload both run this check. Metadata comes first, so slots are measured against a colour
// count already known to be 1 to 4.
void check_target(const StartTarget& target) {
  check_metadata(target.filename, target.metadata);
  if (!fitting_slots(target.slots, target.metadata.colors.size())) {
    throw ConnectorError(ASSIGN_SLOTS);
  }
}

// The texts of a member that must be an array of text.
std::vector<std::string> text_list(const Json& sidecar, const char* name) {
  // A missing member, a member that is no array and an array with one item that is not text are
  // all refused. An empty array passes here, and check_metadata refuses it for the colours.
  auto it = sidecar.find(name);
  if (it == sidecar.end() || !it->is_array()) throw refused_target();
  std::vector<std::string> texts;
  for (const Json& item : *it) {
    if (!item.is_string()) throw refused_target();
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

SliceMetadata sidecar_metadata(const Json& sidecar) {
  if (!sidecar.is_object()) throw refused_target();
  SliceMetadata metadata;
  // The only optional member: without a usable sha256 the field stays empty, and the start goes on
  // because neither the checks nor the payload read it.
  if (auto sha256 = sidecar.find("sha256"); sha256 != sidecar.end() && sha256->is_string()) {
    metadata.sha256 = sha256->get<std::string>();
  }
  auto md5 = sidecar.find("md5");
  if (md5 == sidecar.end() || !md5->is_string()) throw refused_target();
  metadata.md5 = md5->get<std::string>();
  auto size = sidecar.find("size");
  // The sign is tested on a double before the conversion to unsigned, where -1 would wrap round to
  // a huge size. The upper limit is left to check_metadata.
  if (size == sidecar.end() || !is_integer(*size) || size->get<double>() <= 0) {
    throw refused_target();
  }
  metadata.size = size->get<std::uint64_t>();
  metadata.colors = text_list(sidecar, "colors");
  metadata.materials = text_list(sidecar, "materials");
  return metadata;
}

Json zero_settings(std::initializer_list<const char*> names) {
  Json settings = Json::object();
  for (const char* name : names) settings[name] = 0;
  return settings;
}

}  // namespace

// Problems with the shape of the reply or a slot's index fail the whole snapshot. A slot's status,
// material or colour does not: an unusable one is only recorded, so a bad spool matters only when
// a start picks its slot.
SpoolSnapshot spool_snapshot(const Json& reply) {
  if (!accepted(reply) || !reply.contains("data") || !reply.at("data").is_object()) {
    throw ConnectorError(SPOOLS_UNAVAILABLE);
  }
  const Json& data = reply.at("data");
  auto head = data.find("head_tools_model");
  auto boxes = data.find("multi_color_box");
  // The order of the tests matters: the list must be known to hold exactly one object before its
  // first element is read. Exactly one head and one box with id -1 are accepted; any other set of
  // units is refused.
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
  SpoolSnapshot snapshot;
  for (const Json& slot : *slots) {
    if (!slot.is_object()) throw ConnectorError(INVALID_SPOOL_INDEX);
    auto index = slot.find("index");
    if (index == slot.end() || !is_integer(*index) || index->get<long long>() < 0 ||
        index->get<long long>() > 3) {
      throw ConnectorError(INVALID_SPOOL_INDEX);
    }
    Spool spool;
    // The printer's index 0 to 3 becomes slot 1 to 4. build_payload takes the 1 off again.
    spool.slot = index->get<int>() + 1;
    auto status = slot.find("status");
    // Only the integer 5 counts as loaded; a missing status or one of another type reads as not
    // loaded.
    spool.loaded = status != slot.end() && is_integer(*status) && *status == 5;
    auto type = slot.find("type");
    spool.pla = type != slot.end() && *type == "PLA";
    if (auto value = slot.find("color"); value != slot.end()) spool.color = colour(*value);
    snapshot.slots.push_back(std::move(spool));
  }
  // Sorting gives the promised slot order and also puts equal slots side by side, so comparing
  // neighbours below finds every duplicate.
  std::sort(snapshot.slots.begin(), snapshot.slots.end(),
            [](const Spool& a, const Spool& b) { return a.slot < b.slot; });
  for (std::size_t i = 1; i < snapshot.slots.size(); ++i) {
    if (snapshot.slots[i].slot == snapshot.slots[i - 1].slot) {
      throw ConnectorError(DUPLICATE_SPOOL_INDEX);
    }
  }
  // The time comes from this machine's clock when the reply is evaluated, not from the printer.
  snapshot.observed_at = epoch_ms(wall_now());
  return snapshot;
}

Json spool_json(const SpoolSnapshot& spools) {
  Json slots = Json::array();
  for (const Spool& spool : spools.slots) {
    Json record = Json::object();
    record["slot"] = spool.slot;
    record["loaded"] = spool.loaded;
    record["material"] = spool.pla ? "PLA" : "OTHER";
    record["color"] = spool.color ? Json(*spool.color) : Json(nullptr);
    slots.push_back(std::move(record));
  }
  Json snapshot = Json::object();
  snapshot["observedAt"] = spools.observed_at;
  snapshot["slots"] = std::move(slots);
  return snapshot;
}

// Each level is checked for presence and type before the next is read, so an incomplete reply
// gives false and not an exception. start_print takes false as a reason to ask again.
bool identifies_upload(const Json& reply, const std::string& filename, std::uint64_t size) {
  if (!accepted(reply)) return false;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return false;
  auto name = data->find("filename");
  if (name == data->end() || !name->is_string() || *name != filename) return false;
  auto details = data->find("file_details");
  if (details == data->end() || !details->is_object()) return false;
  auto file_size = details->find("file_size");
  return file_size != details->end() && equals_number(*file_size, static_cast<double>(size));
}

std::array<int, 4> builtin_slot(const SpoolSnapshot& spools, int slot) {
  if (slot < 1 || slot > 4) throw ConnectorError(CHOOSE_PLA_SLOT);
  // A slot that was not reported and one that is reported but unusable end in the same error. The
  // break is enough because spool_snapshot lets no slot appear twice.
  for (const Spool& spool : spools.slots) {
    if (spool.slot != slot) continue;
    if (spool.loaded && spool.pla && spool.color) {
      const std::string& c = *spool.color;
      // Needs the "#RRGGBB" form that colour() writes, as std::stoi would throw on text without
      // digits. For "#FF8000" the pairs at 1, 3 and 5 give 255, 128 and 0.
      auto byte = [&](int at) {
        return std::stoi(c.substr(static_cast<std::size_t>(at), 2), nullptr, 16);
      };
      return {byte(1), byte(3), byte(5), 255};
    }
    break;
  }
  throw ConnectorError("Built-in slot " + std::to_string(slot) +
                       " must report loaded PLA and a valid color.");
}

std::vector<int> assign_slots(const Json& slots, std::size_t count) {
  std::vector<int> numbers;
  bool valid = slots.is_array();
  // The loop stops at the first bad entry and leaves numbers incomplete, which does no harm
  // because valid is tested before numbers is used.
  for (std::size_t i = 0; valid && i < slots.size(); ++i) {
    const Json& slot = slots[i];
    valid = is_integer(slot) && slot.get<long long>() >= 1 && slot.get<long long>() <= 4;
    if (valid) numbers.push_back(slot.get<int>());
  }
  if (!valid || !fitting_slots(numbers, count)) throw ConnectorError(ASSIGN_SLOTS);
  return numbers;
}

StartTarget start_target(const std::string& filename, const Json& sidecar, const Json& slots) {
  if (!is_job_file_name(filename, ".gcode")) throw refused_target();
  StartTarget target{filename, sidecar_metadata(sidecar), {}};
  // Runs before the slots are read, so a bad file or sidecar is reported as INVALID_TARGET even
  // when the slots are wrong too. The colour count passed on is then 1 to 4.
  check_metadata(target.filename, target.metadata);
  target.slots = assign_slots(slots, target.metadata.colors.size());
  return target;
}

Json build_payload(const StartTarget& target, const std::vector<std::array<int, 4>>& colors) {
  check_target(target);
  const std::size_t count = target.slots.size();
  if (colors.size() != count) throw std::invalid_argument("one printer colour per slot");

  Json mapping = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    Json entry = Json::object();
    // With slots {3, 1}, colour 0 gets ams_index 2 and colour 1 gets ams_index 0.
    entry["paint_index"] = i;
    entry["ams_index"] = target.slots[i] - 1;
    // The optional can be read without a test because check_target has already parsed every
    // colour. paint_color is the colour as sliced, ams_color the one the printer reported.
    entry["paint_color"] = *slice_colour(target.metadata.colors[i]);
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
  payload["filename"] = target.filename;
  payload["md5"] = target.metadata.md5;
  payload["filepath"] = nullptr;
  payload["filetype"] = 1;
  payload["project_type"] = 1;
  payload["filesize"] = target.metadata.size;
  payload["ams_settings"] = std::move(ams);
  payload["task_settings"] = std::move(task);
  return payload;
}

std::string start_print(const std::string& url, const Credentials& credentials,
                        const StartTarget& target, ExpiryTime expires, const StartSeams& seams) {
  // Both checks come before the first connection, so a bad or expired target causes no printer
  // traffic.
  check_target(target);
  if (expired(expires, seams.clock())) throw ConnectorError(START_EXPIRED);
  const std::string& filename = target.filename;

  // From here on each step is its own connection, closed before the next one
  // opens; the printer never sees two of ours at once.
  SpoolSnapshot spools = spool_snapshot(
      exchange(url, credentials, "multiColorBox", "getInfo", nullptr, REPLY_WAIT, seams.limits));
  std::vector<std::array<int, 4>> colors;
  // Keeps colors[i] paired with slots[i], and throws for a slot without loaded PLA before the file
  // is asked about.
  for (int slot : target.slots) colors.push_back(builtin_slot(spools, slot));

  Json file = Json::object();
  file["root"] = "local";
  file["filename"] = filename;
  // Read-only, so asked again for a moment while the printer does not list
  // the file yet; each time is a connection of its own, as every step is.
  const auto until = std::chrono::steady_clock::now() + seams.listing_wait;
  // The pauses run 200, 400, 800 and then 1000 ms, each cut to the time left until the deadline.
  std::chrono::milliseconds pause{200};
  for (;;) {
    Json details =
        exchange(url, credentials, "file", "fileDetails", file, REPLY_WAIT, seams.limits);
    if (identifies_upload(details, filename, target.metadata.size)) break;
    const auto now = std::chrono::steady_clock::now();
    // Tested after the query, so the file is asked for at least once even with a listing_wait of
    // zero. A job that expires while the file is not listed also ends with this error.
    if (now >= until || expired(expires, seams.clock())) {
      throw ConnectorError(FailureCode::file_not_identified, FILE_NOT_IDENTIFIED);
    }
    // Rounding up keeps the last pause at 1 ms or more; rounding down could give pauses of zero
    // and a burst of connections just before the deadline.
    const auto wait = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(until - now));
    // With a stop flag on this thread the pause can be cut short by a stop; without one it is a
    // plain sleep.
    if (const StopFlag* stop = StopScope::current()) {
      if (stop->wait(wait)) throw StoppedError();
    } else {
      std::this_thread::sleep_for(wait);
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }

  Json reading = read_status(url, credentials, std::chrono::seconds(1), seams.limits);
  auto state = reading.find("jobState");
  // A report without a job state says nothing of a print: not idle, but
  // not known to be busy either.
  if (state == reading.end()) throw ConnectorError(PRINTER_NOT_IDLE);
  // The status reader already reports "free" as "idle", so one comparison covers both words.
  if (*state != "idle") throw ConnectorError(FailureCode::printer_busy, PRINTER_NOT_IDLE);

  // The checks above took several seconds of printer round trips.
  if (expired(expires, seams.clock())) throw ConnectorError(START_EXPIRED_BEFORE_SENDING);

  // Built before the exchange opens, so a refused target fails before seams.sending is called.
  Json payload = build_payload(target, colors);
  Json reply = exchange(url, credentials, "print", "start", payload, REPLY_WAIT, seams.limits,
                        seams.sending);
  if (!accepted(reply)) throw ConnectorError(START_NOT_CONFIRMED);
  return filename;
}

}  // namespace vx::kobra
