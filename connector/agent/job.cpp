/*
 * Turns the service's JSON into a Job through small lookups: a bad identity text throws, while
 * other unusable members become empty. JobRunner::execute takes job_id and job_fields_fit first,
 * before it opens the journal, and calls parse_job only when the journal has no row for that id.
 * No state is kept between calls.
 */
#include "job.h"

#include "core/constants.h"
#include "core/errors.h"

namespace vx {
namespace {

// The pointer leads into `object` itself, so it is valid only while that JSON lives unchanged.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

const std::string& required_text(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) throw PlainFailure(std::string("job member missing: ") + name);
  return value->get_ref<const std::string&>();
}

std::optional<std::int64_t> declared_bytes(const Json& job) {
  const Json* declared = member(job, "bytes");
  if (!declared || !is_integer(*declared)) return std::nullopt;
  std::int64_t bytes = 0;
  // Compared while still unsigned: 18446744073709551615 cast first would turn into -1.
  if (declared->is_number_unsigned()) {
    auto value = declared->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(MAX_BYTES)) return std::nullopt;
    bytes = static_cast<std::int64_t>(value);
  } else {
    bytes = declared->get<std::int64_t>();
  }
  if (bytes < 1 || bytes > MAX_BYTES) return std::nullopt;
  return bytes;
}

std::optional<Json> start_slots(const Json& job) {
  const Json* slots = member(job, "slots");
  if (is_set(slots)) return *slots;
  const Json* slot = member(job, "slot");
  // A `slot` of 2 becomes [2], so a start handles one form only.
  if (slot && is_integer(*slot)) return Json::array({*slot});
  return std::nullopt;
}

}  // namespace

bool job_fields_fit(const Json& job) {
  auto fits = [&job](const char* name, std::size_t limit) {
    const Json* value = member(job, name);
    // A missing or non-text member passes here; required_text is what refuses it.
    return !value || !value->is_string() || value->get_ref<const std::string&>().size() <= limit;
  };
  return fits("id", JOB_ID_LIMIT) && fits("kind", JOB_KIND_LIMIT) &&
         fits("sha256", JOB_SHA256_LIMIT);
}

const std::string& job_id(const Json& job) {
  return required_text(job, "id");
}

Job parse_job(const Json& json) {
  Job job;
  job.id = job_id(json);
  job.kind_word = required_text(json, "kind");
  // An unknown word does not throw: the job is still recorded, then fails as unsupported.
  job.kind = job_kind_named(job.kind_word);
  job.sha256 = required_text(json, "sha256");
  job.expires = text(json, "expires");
  job.download_url = text(json, "downloadUrl");
  job.bytes = declared_bytes(json);
  job.parent_id = text(json, "parentId");
  job.path = text(json, "path");
  job.slots = start_slots(json);
  return job;
}

}  // namespace vx
