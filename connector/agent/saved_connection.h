// The connection a pairing saved, as every start of the connector resumes
// it: the window's and the headless one's.
//
// Thread-safety: no shared state; the files are the settings store's.
#pragma once

#include "texts/sentence.h"

#include "service_client.h"

#include "core/connection_record.h"
#include "core/settings.h"

#include <filesystem>
#include <optional>

namespace vx {

inline constexpr Sentence SAVED_NOT_LOADED{SentenceId::agent_saved_not_loaded};
inline constexpr Sentence RESUME_FAILED{SentenceId::agent_resume_failed};

// The record to resume in `directory`, checked again as its pairing code
// was, with `development` and `data_dir` set for this start: a pairing the
// service has not confirmed yet (PENDING_PAIRING, holding its "secret") when
// one waits, else the saved connection; nullopt when none is saved. A record
// that cannot be read or no longer checks fails (with StorageError,
// MalformedJsonError or ConnectorError): the caller shows SAVED_NOT_LOADED.
std::optional<ConnectionRecord> load_saved_connection(const std::filesystem::path& directory,
                                                      bool development);

// Sends "pair" with `secret` through `service`. A code the service refuses
// (401) can never become a connection: the pending pairing in `directory` is
// removed for good. Any other failure keeps it for a later start to finish.
// Fails as ServiceClient::pair does.
void confirm_pairing(const ServiceClient& service, const std::string& secret,
                     const std::filesystem::path& directory);

// Finishes a pairing the service never confirmed (or whose confirmation was
// not saved): an unconfirmed record (one that still holds its secret) sends
// "pair" with it, then is saved as the connection without it. Nothing for a confirmed record. When
// a pending pairing is not confirmed now (refused with 401: it is removed; any other failure: it
// waits for the next start), the earlier saved connection is returned to run instead, so that a
// failed pairing never ends one that works; without one, the failure passes on (as
// ServiceClient::pair and save_config fail): the caller shows RESUME_FAILED.
std::optional<ConnectionRecord> finish_saved_pairing(ConnectionRecord& record,
                                                     const std::filesystem::path& directory,
                                                     bool development);

}  // namespace vx
