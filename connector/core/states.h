// The states the connector names: a printer's state, a job's kind and a
// job's outcome. Inside the program they are these enums; they become the
// service's words ("ready", "upload", "succeeded", ...) only where they are
// written to JSON or to the journal, and are read back from those words only
// there, through the functions below.
#pragma once

#include <optional>
#include <string_view>

namespace vx {

// What a printer's status check found: it takes work now ("ready"), it is
// there but doing something else ("busy"), it was only identified (a Kobra X
// without a LAN pairing), or the check failed ("error").
enum class PrinterState { ready, busy, identified, error };

// The two kinds of job the connector carries out. A job of another kind is
// recorded under the service's own word and fails as unsupported.
enum class JobKind { upload, start };

// How a job ended: done; refused or failed before anything could reach the
// printer; or failed once a request may have reached it.
enum class JobOutcome { succeeded, failed, unknown };

std::string_view wire_name(PrinterState state);
std::string_view wire_name(JobKind kind);
std::string_view wire_name(JobOutcome outcome);

// The enum a word names; nullopt for any other word.
std::optional<JobKind> job_kind_named(std::string_view name);
std::optional<JobOutcome> job_outcome_named(std::string_view name);

}  // namespace vx
