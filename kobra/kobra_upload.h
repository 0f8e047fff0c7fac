// Putting one verified G-code file onto a Kobra X through the printer's own
// HTTP upload service, without starting a print.
//
// `upload_target` decides whether the upload address that the printer
// advertises in its info report points back at the paired printer's upload
// service, and gives the request target to use. `upload_file` sends nothing
// unless the printer reports that it is idle and that check passes; then it
// makes exactly one plain HTTP request on one connection: no redirect is
// followed, nothing is retried, and anything but a clear acknowledgement is a
// failure. The advertised address carries the printer's upload token, so it is
// used for that one request and never reaches a message, a log line or a file.
//
// The request is http_send's (core/http.h) with an exact header list, so
// that exactly the printer's agreed header lines go out, in order. Its
// request_ready marks the moment the connection stands and before the first
// byte leaves (UploadSeams::sending), so that a printer that refuses the
// connection leaves the job "failed" rather than "unknown"; its body holds
// the file to the size measured before the status read.
//
// Thread-safety: no shared state between calls; each call may run on any
// thread and blocks it for the status read and the transfer.
#pragma once

#include "texts/sentence.h"

#include "core/json.h"
#include "kobra/kobra_status.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vx::kobra {

inline constexpr Sentence INVALID_TRANSFER_FILENAME{SentenceId::kobra_invalid_transfer_filename};
inline constexpr Sentence INVALID_TRANSFER_SIZE{SentenceId::kobra_invalid_transfer_size};
inline constexpr Sentence WAIT_FOR_IDLE{SentenceId::kobra_wait_for_idle};
inline constexpr Sentence NO_UPLOAD_SERVICE{SentenceId::kobra_no_upload_service};
inline constexpr Sentence UPLOAD_SERVICE_MISMATCH{SentenceId::kobra_upload_service_mismatch};
// An upload address, as the printer advertised it, that cannot be used.
inline constexpr Sentence UPLOAD_QUERY_EMPTY_FIELD{SentenceId::kobra_upload_query_empty_field};
inline constexpr Sentence UPLOAD_QUERY_NO_VALUE{SentenceId::kobra_upload_query_no_value};
inline constexpr Sentence UPLOAD_PORT_NOT_NUMBER{SentenceId::kobra_upload_port_not_number};
inline constexpr Sentence UPLOAD_PORT_OUT_OF_RANGE{SentenceId::kobra_upload_port_out_of_range};
inline constexpr Sentence UPLOAD_ADDRESS_CHARACTERS{SentenceId::kobra_upload_address_characters};
inline constexpr Sentence UPLOAD_NOT_CONFIRMED{SentenceId::kobra_upload_not_confirmed};

// Longest wait for the connection, for each later read or write of the
// upload, and for the printer's whole answer once the file is in.
inline constexpr std::chrono::seconds UPLOAD_WAIT{90};

struct UploadTarget {
  std::string host;    // the paired printer's IPv4 address
  std::string target;  // the advertised path, "?" and query, exactly as advertised
};

// The upload target for the printer at `base_url` (a LAN service address)
// from the address it advertised (absent when it advertised none). Fails with
// the failures of host_for, NO_UPLOAD_SERVICE, UPLOAD_SERVICE_MISMATCH, or a
// ConnectorError of its own wording for an address whose port, query or host
// cannot be read, or that holds a blank, a control character or a non-ASCII
// byte (it could not go onto the request line as it stands); no message
// repeats the advertised address.
UploadTarget upload_target(const std::string& base_url,
                           const std::optional<std::string>& advertised);

// The status read before an upload; read_upload_info when left empty.
using UploadInfoReader =
    std::function<StatusSnapshot(const std::string& url, const Credentials& credentials)>;

// What an upload meets beside the printer's address and the file. The
// defaults are the real ones.
struct UploadSeams {
  // Empty: read_upload_info.
  UploadInfoReader read_info = {};
  // Bounds the connection, every later wait on it, and the answer as a
  // whole once the file is in.
  std::chrono::milliseconds wait = UPLOAD_WAIT;
  // Called once the connection to the upload service stands, right before
  // the first byte of the request leaves: up to then nothing has reached the
  // printer's upload service. A failure it throws passes as it is, and
  // nothing is sent.
  std::function<void()> sending = {};
  // Told how many bytes of the file have gone out, as they go.
  std::function<void(std::int64_t)> sent = {};
};

// Uploads `file` under `filename` (36 lower-case hex digits or "-", then
// ".gcode") to the idle printer at `base_url`, streamed in 1 MiB pieces, and
// returns `filename` once the printer acknowledged it (status 200 and a JSON
// object whose "code" is the integer 200). Nothing reaches the printer's
// upload service when the name, the size (1 to MAX_BYTES), the printer's state
// or the advertised address is refused; every failure after the request began
// is UPLOAD_NOT_CONFIRMED, since the printer may have kept the file.
// The file fails when it goes out slower than the connector's rate floor
// (core/rate_floor.h). A stop of the calling thread (StopScope) ends it as
// it ends any HTTP exchange; a StopScope that `seams.sending` opens (the
// agent's shield of a request on its way) holds for the rest of it. `seams`
// are its boundaries with the world.
std::string upload_file(const std::string& base_url, const Credentials& credentials,
                        const std::filesystem::path& file, const std::string& filename,
                        const UploadSeams& seams = {});

}  // namespace vx::kobra
