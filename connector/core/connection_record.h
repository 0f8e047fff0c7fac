// The connection record: what a pairing makes from the pairing code and the
// settings store keeps ("settings.dat"), and what the agent, the printer's
// gateway and the window run from. It is read from JSON once, where it
// enters (the pairing code, a settings file), and written back to JSON only
// to be stored.
//
// The stored record keeps its members as they came, in their order, those
// this connector does not know included (a newer service may add some):
// `members` holds them, and writing the record back puts each known member
// in its place, so that a record read and written again stays byte for byte
// the same.
#pragma once

#include "json.h"
#include "printer_kinds.h"

#include <optional>
#include <string>

namespace vx {

struct ConnectionRecord {
  std::string id;                       // the connection's id at the service
  const PrinterKind* kind = nullptr;    // never null in a record that was read
  std::optional<std::string> origin;    // the service's origin
  std::optional<std::string> secret;    // the code's secret, until the service confirms
  std::optional<std::string> url;       // the printer's address, normalised; "" without one
  std::optional<std::string> api_key;   // or the PrusaLink password
  std::optional<std::string> username;  // PrusaLink only
  std::optional<std::string> token;     // the agent's bearer token
  std::optional<bool> development;      // made or started in development mode
  std::optional<std::string> data_dir;  // the data folder it runs in
  // What the printer said it is at pairing, read without any key, so that a
  // printer whose address changed can be told from another one: OctoPrint's
  // or Moonraker's uuid. Absent when the printer announced none.
  std::optional<std::string> printer_identity;
  // What it calls itself ("octopi"; PrusaLink's announced name), for
  // sentences only: a name proves nothing.
  std::optional<std::string> printer_name;
  // The ".local" name the user typed for the address: asked again first
  // when the address stops answering.
  std::optional<std::string> local_name;
  Json members = Json::object();  // every member as read, in order

  // True while the record holds the secret of a pairing the service has not
  // confirmed (or whose confirmation was not saved).
  bool unconfirmed() const { return secret && !secret->empty(); }
};

// Reads a record. A member absent or null reads as nullopt. Fails with
// PlainFailure when `json` is not an object, a known member is of another
// type (`id`, `kind` and the texts: text; `development`: a boolean), or
// `kind` is missing or no printer kind.
ConnectionRecord connection_record(const Json& json);

// The record as JSON: `members`, with each known member that has a value
// written in its place (after the others when it is new) and each one that
// has none removed (one stored as null stays null).
Json to_json(const ConnectionRecord& record);

}  // namespace vx
