// What a Kobra X sends over MQTT (kobra/kobra_status, kobra_exchange,
// kobra_start): telemetry reports and the session's collection of them
// (with the advertised upload address), control replies and their
// matching, the spool snapshot and slot colours, the start's checks of the
// file details, and the start payload built from a slice's metadata.
//
// Cases: '0' one report payload, '1' reports as "topic\npayload" pieces
// (a topic starting with "R " is retained), '2'-'4' replies to
// multiColorBox/getInfo, file/fileDetails and print/start as the reply
// subscription sees them, '5' a getInfo reply as the spool snapshot, '6'
// slots then a colour count, '7' the start: metadata, slots, getInfo reply,
// fileDetails reply, status report and start reply.
#include "fuzz_support.h"

#include "agent/agent.h"
#include "core/errors.h"
#include "kobra/kobra_exchange.h"
#include "kobra/kobra_start.h"
#include "kobra/kobra_status.h"
#include "kobra/kobra_upload.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using vx::Json;

const std::string BASE = "http://192.168.1.50:18910";
const std::string FILENAME = "00000000-0000-4000-8000-000000000002.gcode";
const std::string TOPIC = "anycubic/anycubicCloud/v1/printer/public/20030/dev1/";

bool parse(std::string_view text, Json& out) {
  try {
    out = vx::parse_json(text);
    return true;
  } catch (const vx::ConnectorError&) {
    return false;
  }
}

void reading_line(const Json& reading) {
  if (!reading.is_object()) std::abort();
  (void)vx::telemetry_line(reading);
}

void collect(const std::vector<std::string_view>& all, bool want_upload_url) {
  vx::kobra::SnapshotCollector collector(want_upload_url);
  for (std::string_view item : all) {
    auto end = item.find('\n');
    std::string_view topic = item.substr(0, end);
    std::string_view payload = end == std::string_view::npos ? "" : item.substr(end + 1);
    bool retained = topic.substr(0, 2) == "R ";
    if (retained) topic.remove_prefix(2);
    collector.consider(TOPIC + std::string(topic), payload, retained);
  }
  reading_line(collector.readings());
  if (!want_upload_url) return;
  try {
    (void)vx::kobra::upload_target(BASE, collector.upload_url());
  } catch (const vx::ConnectorError&) {
  }
}

// The spool snapshot and every slot's colour, as a start reads them.
void spools(const Json& reply) {
  vx::kobra::SpoolSnapshot snapshot;
  try {
    snapshot = vx::kobra::spool_snapshot(reply);
  } catch (const vx::ConnectorError&) {
    return;
  }
  const Json written = vx::kobra::spool_json(snapshot);
  const Json& slots = written["slots"];
  if (!slots.is_array() || slots.empty() || slots.size() > 4) std::abort();
  for (int slot = 0; slot <= 5; ++slot) {
    try {
      auto rgba = vx::kobra::builtin_slot(snapshot, slot);
      for (int part : rgba) {
        if (part < 0 || part > 255) std::abort();
      }
    } catch (const vx::ConnectorError&) {
    }
  }
}

void matched(std::size_t kind, const std::vector<std::string_view>& all) {
  static const char* const TYPES[][2] = {
      {"multiColorBox", "getInfo"}, {"file", "fileDetails"}, {"print", "start"}};
  Json request = nullptr;
  if (kind > 0) {
    request = Json::object();
    request["root"] = "local";
    request["filename"] = FILENAME;
  }
  vx::kobra::ReplyMatcher matcher(TYPES[kind][0], TYPES[kind][1],
                                  "6f1c2a3b-0000-4000-8000-000000000001", request);
  // The first message arrives before the request went out and never counts.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i == 1) matcher.mark_sent();
    matcher.consider(all[i], false);
  }
  if (!matcher.reply()) return;
  const Json& reply = *matcher.reply();
  if (!reply.is_object()) std::abort();
  (void)vx::kobra::accepted(reply);
  if (kind == 0) spools(reply);
  if (kind == 1) (void)vx::kobra::identifies_upload(reply, FILENAME, 1024);
}

// start_print's steps on recorded replies, in its order.
void start(const std::vector<std::string_view>& all) {
  Json metadata, slots, getinfo, details, status, answer;
  if (!parse(vx::fuzz::piece(all, 0), metadata) || !parse(vx::fuzz::piece(all, 1), slots)) return;
  vx::kobra::StartTarget target;
  try {
    // Refuses what start_print refuses before it opens a connection.
    target = vx::kobra::start_target(FILENAME, metadata, slots);
    std::vector<std::array<int, 4>> placeholder(target.slots.size(),
                                                std::array<int, 4>{0, 0, 0, 255});
    (void)vx::kobra::build_payload(target, placeholder);
  } catch (const vx::ConnectorError&) {
    return;
  }
  if (!parse(vx::fuzz::piece(all, 2), getinfo)) return;
  std::vector<std::array<int, 4>> colors;
  try {
    vx::kobra::SpoolSnapshot spools = vx::kobra::spool_snapshot(getinfo);
    for (int slot : target.slots) colors.push_back(vx::kobra::builtin_slot(spools, slot));
  } catch (const vx::ConnectorError&) {
    return;
  }
  if (!parse(vx::fuzz::piece(all, 3), details)) return;
  if (!vx::kobra::identifies_upload(details, FILENAME, target.metadata.size)) return;
  if (!parse(vx::fuzz::piece(all, 4), status)) return;
  Json reading = vx::kobra::telemetry(status);
  if (reading.value("jobState", "") != "idle") return;
  Json payload = vx::kobra::build_payload(target, colors);
  if (payload["filename"] != FILENAME) std::abort();
  if (!parse(vx::fuzz::piece(all, 5), answer)) return;
  (void)vx::kobra::accepted(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vx::fuzz::text(data, size);
  std::size_t which = vx::fuzz::pick(input, 8);
  auto all = vx::fuzz::pieces(input);
  Json value;
  switch (which) {
    case 0:
      if (!parse(input, value)) return 0;
      reading_line(vx::kobra::telemetry(value));
      break;
    case 1:
      collect(all, true);
      collect(all, false);
      break;
    case 2:
    case 3:
    case 4:
      matched(which - 2, all);
      break;
    case 5:
      if (!parse(input, value)) return 0;
      spools(value);
      break;
    case 6: {
      if (!parse(vx::fuzz::piece(all, 0), value)) return 0;
      std::string_view count = vx::fuzz::piece(all, 1);
      try {
        (void)vx::kobra::assign_slots(value, count.empty() ? 0 : count.size() % 6);
      } catch (const vx::ConnectorError&) {
      }
      break;
    }
    default:
      start(all);
      break;
  }
  return 0;
}
