#include "kobra/kobra_services.h"

#include "core/random.h"

#include <cctype>
#include <chrono>

namespace vx::kobra {
namespace {

std::string device_path(std::string_view device) {
  return std::string("/20030/") + std::string(device);
}

std::string uuid_bytes() {
  std::string b = secure_random(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  return b;
}

}  // namespace

std::string query_topic(std::string_view device, std::string_view type) {
  return std::string(BASE) + "/web/printer" + device_path(device) + "/" + std::string(type);
}

std::string control_topic(std::string_view device, std::string_view type) {
  return std::string(BASE) + "/slicer/printer" + device_path(device) + "/" + std::string(type);
}

std::string report_filter(std::string_view device) {
  return std::string(BASE) + "/printer/+" + device_path(device) + "/#";
}

std::string reply_filter(std::string_view device, std::string_view type) {
  return std::string(BASE) + "/printer/+" + device_path(device) + "/" + std::string(type) + "/+";
}

std::string uuid4() {
  std::string h = hex(uuid_bytes());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string uuid4_hex(bool upper_case) {
  std::string h = hex(uuid_bytes());
  if (upper_case) {
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return h;
}

Json query_envelope(std::string_view type, long long timestamp, std::string_view msgid) {
  Json j = Json::object();
  j["type"] = type;
  j["action"] = "query";
  j["timestamp"] = timestamp;
  j["msgid"] = msgid;
  j["data"] = nullptr;
  return j;
}

Json control_envelope(std::string_view type, std::string_view action, std::string_view msgid,
                      long long timestamp, const Json& data) {
  Json j = Json::object();
  j["type"] = type;
  j["action"] = action;
  j["msgid"] = msgid;
  j["timestamp"] = timestamp;
  j["data"] = data;
  return j;
}

}  // namespace vx::kobra
