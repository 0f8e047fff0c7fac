// The connection's calls to the Vorlantix service: one POST to its agent
// endpoint per call, with the connection's bearer token, a 15 s limit, and
// a body of `id`, `action`, then the call's own members in a fixed order.
// Every request and reply the connector exchanges with the service is typed
// here; nothing else builds a body for that endpoint.
//
// Every call fails as fetch_json does: HttpStatusError for an answer outside
// 2xx (401: the service no longer accepts the connection), NetworkError and
// its kinds for no answer, ConnectorError or MalformedJsonError for a reply
// that cannot be read.
//
// Thread-safety: a client has no state beyond its record; use one per thread.
#pragma once

#include "core/clock.h"
#include "core/connection_record.h"
#include "core/http.h"
#include "core/json.h"
#include "core/states.h"

#include <optional>
#include <string>

namespace vx {

inline constexpr const char* AGENT_PATH = "/api/printer-connections/agent";

// What a poll tells the service of the printer.
struct PollRequest {
  PrinterState status = PrinterState::error;
  std::string device;
  std::optional<Json> telemetry;  // sent as null when there is none
  bool upload_only = false;
  const char* start_capability = nullptr;  // sent as null when there is none
};

// What the service answered a poll.
struct PollReply {
  // The job it handed out, when it set one: an object with an `id` (job.h
  // reads the rest).
  std::optional<Json> job;
  // Why the reply cannot be used, when it cannot: not an object, or a job
  // without an id. The poll itself still counts as answered.
  std::optional<std::string> fault;
  // The service's clock, from the reply's Date header.
  std::optional<WallTime> date;
};

// The outcome of one job, as the service hears it.
struct ResultRequest {
  std::string job_id;
  JobOutcome status = JobOutcome::failed;
  std::optional<std::string> path;  // sent as null when there is none
};

class ServiceClient {
 public:
  // Keeps the record's id, token and origin; a record without a token or
  // origin fails at the first call.
  explicit ServiceClient(const ConnectionRecord& record);

  PollReply poll(const PollRequest& request) const;
  void result(const ResultRequest& request) const;
  // Confirms a new pairing with the secret its code came with.
  void pair(const std::string& secret) const;

 private:
  Json call(const char* action, const Json& members, Headers* headers) const;

  std::string id_;
  std::optional<std::string> token_;
  std::optional<std::string> origin_;
};

}  // namespace vx
