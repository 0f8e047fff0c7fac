/*
 * Builds connection records by filling a JSON object and handing it to connection_record, and
 * reduces a recorded request to its header names, kept in stored order with repeats.
 */
#include "gateway_test_support.h"

#include "core/random.h"

#include <fstream>

namespace vx::test {

ConnectionRecord record_for(const std::string& kind, const std::string& url, const std::string& key,
                            const std::string& username) {
  Json record = Json::object();
  record["kind"] = kind;
  record["url"] = url;
  if (!key.empty()) record["apiKey"] = key;
  if (!username.empty()) record["username"] = username;
  return connection_record(record);
}

std::vector<std::string> sent_header_names(const fakes::Recorded& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) {
    // httplib's server adds these four to the request's headers itself, so an exact comparison
    // would otherwise fail on them.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    names.push_back(name);
  }
  return names;
}

}  // namespace vx::test
