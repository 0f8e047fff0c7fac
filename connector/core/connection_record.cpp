/*
 * Turns JSON into a ConnectionRecord and back, with the record's own copy of the JSON carrying
 * whatever the typed fields do not. Reading goes through helpers that treat null as absent and
 * throw on a wrong type, so no half-read record is returned. Writing starts from that copy and
 * lays the typed fields over it, so a changed field wins over the member first read.
 */
#include "connection_record.h"

#include "errors.h"

namespace vx {
namespace {

// The pointer leads into `json` itself, so it must not outlive it.
const Json* present(const Json& json, const char* name) {
  auto it = json.find(name);
  return it == json.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> text(const Json& json, const char* name) {
  const Json* value = present(json, name);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw PlainFailure("Connection record member is not text.");
  return value->get<std::string>();
}

std::optional<bool> flag(const Json& json, const char* name) {
  const Json* value = present(json, name);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) throw PlainFailure("Connection record member is not a boolean.");
  return value->get<bool>();
}

// An empty value erases a member that held something but leaves a null alone: "token": "x" goes
// once the token is cleared, while "token": null stays, since both null and absent read as
// nullopt.
template <typename T>
void put(Json& json, const char* name, const std::optional<T>& value) {
  if (value) {
    json[name] = *value;
  } else if (auto it = json.find(name); it != json.end() && !it->is_null()) {
    json.erase(it);
  }
}

}  // namespace

ConnectionRecord connection_record(const Json& json) {
  if (!json.is_object()) throw PlainFailure("Connection record is not a JSON object.");
  ConnectionRecord record;
  record.id = text(json, "id").value_or("");
  // An unknown kind is refused here: a record must never talk to a printer
  // as something it is not.
  auto kind = text(json, "kind");
  // A missing kind becomes null here, so the one check below refuses it too.
  record.kind = kind ? find_printer_kind(*kind) : nullptr;
  if (record.kind == nullptr) throw PlainFailure("Connection record names no printer kind.");
  record.origin = text(json, "origin");
  record.secret = text(json, "secret");
  record.url = text(json, "url");
  record.api_key = text(json, "apiKey");
  record.username = text(json, "username");
  record.token = text(json, "token");
  record.development = flag(json, "development");
  record.data_dir = text(json, "dataDir");
  record.printer_identity = text(json, "printerIdentity");
  record.printer_name = text(json, "printerName");
  record.local_name = text(json, "localName");
  record.members = json;
  return record;
}

Json to_json(const ConnectionRecord& record) {
  Json json = record.members.is_object() ? record.members : Json::object();
  // A missing id was read as "", so an empty id is written only where the member already exists;
  // otherwise the record would gain one.
  if (!record.id.empty() || json.contains("id")) json["id"] = record.id;
  if (record.kind != nullptr) json["kind"] = record.kind->name;
  put(json, "origin", record.origin);
  put(json, "secret", record.secret);
  put(json, "url", record.url);
  put(json, "apiKey", record.api_key);
  put(json, "username", record.username);
  put(json, "token", record.token);
  put(json, "development", record.development);
  put(json, "dataDir", record.data_dir);
  put(json, "printerIdentity", record.printer_identity);
  put(json, "printerName", record.printer_name);
  put(json, "localName", record.local_name);
  return json;
}

}  // namespace vx
