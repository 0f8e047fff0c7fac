// The sentences the agent shows: the status lines of its loop and of job
// execution, and the checks of a job, which never leave job execution.
#pragma once

#include "texts/sentence.h"

namespace vx {

// Status-line texts of the loop and of job execution.
inline constexpr Sentence LINE_READY{SentenceId::agent_line_ready};
inline constexpr Sentence LINE_BAMBU_READY{SentenceId::agent_line_bambu_ready};
inline constexpr Sentence LINE_BUSY{SentenceId::agent_line_busy};
inline constexpr Sentence LINE_IDENTIFIED{SentenceId::agent_line_identified};
// A Kobra X's reading (telemetry_line): %1 its job state, %2 the nozzle's
// and %3 the bed's temperature.
inline constexpr Sentence LINE_TELEMETRY{SentenceId::agent_line_telemetry};
inline constexpr Sentence TELEMETRY_NO_JOB_STATE{SentenceId::agent_telemetry_no_job_state};
inline constexpr Sentence LINE_ERROR{SentenceId::agent_line_error};
// The same for a printer kind without an API key (a Kobra X).
inline constexpr Sentence LINE_ERROR_NO_KEY{SentenceId::agent_line_error_no_key};
inline constexpr Sentence LINE_REMOVED{SentenceId::agent_line_removed};
inline constexpr Sentence LINE_UNAVAILABLE{SentenceId::agent_line_unavailable};
inline constexpr Sentence LINE_INTERRUPTED{SentenceId::agent_line_interrupted};
inline constexpr Sentence LINE_UPLOADED{SentenceId::agent_line_uploaded};
inline constexpr Sentence LINE_STARTED{SentenceId::agent_line_started};
inline constexpr Sentence LINE_BAMBU_SENT{SentenceId::agent_line_bambu_sent};
// A job that failed before anything was sent, by its cause: the connection
// (or anything else on the way), a file that was not the one announced, or
// the connector stopped while the job was in hand.
inline constexpr Sentence LINE_NOT_SENT{SentenceId::agent_line_not_sent};
inline constexpr Sentence LINE_NOT_SENT_MISMATCH{SentenceId::agent_line_not_sent_mismatch};
inline constexpr Sentence LINE_NOT_SENT_STOPPED{SentenceId::agent_line_not_sent_stopped};
// The printer was printing (or otherwise not idle) when the job came.
inline constexpr Sentence LINE_NOT_SENT_BUSY{SentenceId::agent_line_not_sent_busy};
// The printer said it has less free space than the file needs.
inline constexpr Sentence LINE_NOT_SENT_NO_SPACE{SentenceId::agent_line_not_sent_no_space};
// The printer answered the request with a refusal: nothing changed on it.
inline constexpr Sentence LINE_REFUSED{SentenceId::agent_line_refused};
inline constexpr Sentence LINE_MAYBE_SENT{SentenceId::agent_line_maybe_sent};
// An answer that never came, settled by asking the printer what it holds
// or prints.
inline constexpr Sentence LINE_SETTLED_UPLOADED{SentenceId::agent_line_settled_uploaded};
inline constexpr Sentence LINE_SETTLED_NOT_UPLOADED{SentenceId::agent_line_settled_not_uploaded};
inline constexpr Sentence LINE_SETTLED_STARTED{SentenceId::agent_line_settled_started};
inline constexpr Sentence LINE_STORAGE{SentenceId::agent_line_storage};

// Sentences of the checks of job execution; they never leave `execute`.
inline constexpr Sentence EXPIRED_OR_STOPPED{SentenceId::agent_expired_or_stopped};
inline constexpr Sentence UNEXPECTED_STORAGE{SentenceId::agent_unexpected_storage};
inline constexpr Sentence INVALID_SIZE{SentenceId::agent_invalid_size};
inline constexpr Sentence EXCEEDED_SIZE{SentenceId::agent_exceeded_size};
inline constexpr Sentence VERIFICATION_FAILED{SentenceId::agent_verification_failed};
inline constexpr Sentence NOT_READY_OR_EXPIRED{SentenceId::agent_not_ready_or_expired};
inline constexpr Sentence NO_MATCHING_UPLOAD{SentenceId::agent_no_matching_upload};
inline constexpr Sentence NOT_READY{SentenceId::agent_not_ready};
inline constexpr Sentence UNSUPPORTED_REQUEST{SentenceId::agent_unsupported_request};
inline constexpr Sentence INVALID_JOB_ID{SentenceId::agent_invalid_job_id};

}  // namespace vx
