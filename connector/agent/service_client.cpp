/*
 * Wraps each request to the service in one envelope and reads the answer to a poll. poll, result
 * and pair build their own members and hand them to call, which adds the id, the action and the
 * bearer token and does the exchange. Only poll looks at the reply; the other two count as done
 * when call does not throw.
 */
#include "service_client.h"

#include "core/errors.h"
#include "core/http.h"

#include <chrono>

namespace vx {

ServiceClient::ServiceClient(const ConnectionRecord& record)
    : id_(record.id), token_(record.token), origin_(record.origin) {}

Json ServiceClient::call(const char* action, const Json& members, Headers* headers) const {
  Json body = Json::object();
  body["id"] = id_;
  body["action"] = action;
  for (const auto& [name, value] : members.items()) body[name] = value;
  FetchOptions options;
  options.data = std::move(body);
  // value() throws when the record had no token, so no request leaves without one; the origin
  // below is taken the same way.
  options.headers = {{"Authorization", "Bearer " + token_.value()}};
  options.timeout = std::chrono::seconds(15);
  Headers ignored;
  return fetch_json_with_headers(origin_.value() + AGENT_PATH, options,
                                 headers != nullptr ? *headers : ignored);
}

PollReply ServiceClient::poll(const PollRequest& request) const {
  Json members = Json::object();
  members["status"] = wire_name(request.status);
  members["device"] = request.device;
  members["telemetry"] = request.telemetry ? *request.telemetry : Json(nullptr);
  members["uploadOnly"] = request.upload_only;
  members["startCapability"] =
      request.start_capability != nullptr ? Json(request.start_capability) : Json(nullptr);
  Headers headers;
  const Json body = call("poll", members, &headers);

  PollReply reply;
  // Read before the body is judged, so that a reply with a fault still brings the service's date.
  if (std::optional<std::string> date = header_value(headers, "Date")) {
    reply.date = parse_http_date(*date);
  }
  if (!body.is_object()) {
    reply.fault = "poll reply is not an object";
    return reply;
  }
  auto job = body.find("job");
  // No job is an ordinary answer: neither `job` nor `fault` is set.
  if (job == body.end() || !is_set(*job)) return reply;
  if (!job->is_object() || !job->contains("id")) {
    reply.fault = "job without id";
    return reply;
  }
  reply.job = *job;
  return reply;
}

void ServiceClient::result(const ResultRequest& request) const {
  Json members = Json::object();
  members["jobId"] = request.job_id;
  members["status"] = wire_name(request.status);
  members["path"] = request.path ? Json(*request.path) : Json(nullptr);
  call("result", members, nullptr);
}

void ServiceClient::pair(const std::string& secret) const {
  Json members = Json::object();
  members["secret"] = secret;
  call("pair", members, nullptr);
}

}  // namespace vx
