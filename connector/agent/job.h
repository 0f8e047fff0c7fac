// A job as the service hands it out in its poll reply, read once where it
// arrives. Its identity (`id`, `kind`, `sha256`) must be texts: a job without
// one is refused before anything is recorded. Every other member is read into
// an optional that stays empty when the member is missing or of the wrong
// form; the step of the job that needs it then fails the job, recorded.
#pragma once

#include "core/json.h"
#include "core/states.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vx {

struct Job {
  std::string id;
  // The service's word for the kind, recorded as it came; `kind` is the kind
  // it names, nullopt for one the connector does not carry out.
  std::string kind_word;
  std::optional<JobKind> kind;
  std::string sha256;
  std::optional<std::string> expires;       // ISO-8601, read when the job runs
  std::optional<std::string> download_url;  // upload
  std::optional<std::int64_t> bytes;        // upload: only a size from 1 to MAX_BYTES
  std::optional<std::string> parent_id;     // start
  std::optional<std::string> path;          // start
  // Start on a Kobra X: the job's `slots` when set, else its integer `slot`
  // as a one-element array.
  std::optional<Json> slots;
};

// The longest `id`, `kind` and `sha256` (in bytes) a job may carry. They are
// recorded in the journal, so a service that sends longer ones is refused
// before anything is written: real ids are UUIDs, digests 64 characters.
inline constexpr std::size_t JOB_ID_LIMIT = 128;
inline constexpr std::size_t JOB_KIND_LIMIT = 32;
inline constexpr std::size_t JOB_SHA256_LIMIT = 128;

// True when the job's `id`, `kind` and `sha256`, where they are texts, fit
// their limits.
bool job_fields_fit(const Json& job);

// The job's `id`; fails with PlainFailure when it is not a text.
const std::string& job_id(const Json& job);

// Reads the job; fails with PlainFailure when `id`, `kind` or `sha256` is not
// a text.
Job parse_job(const Json& job);

}  // namespace vx
