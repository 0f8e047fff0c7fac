// The download of an upload job's file from signed transfer storage:
// streamed to disk, hashed on the way, taken up again where it broke off,
// and verified against the job's size and SHA-256.
//
// Thread-safety: a download runs on the calling thread (the agent's); the
// stop flag may be set from any thread.
#pragma once

#include "job.h"
#include "progress.h"

#include "core/clock.h"
#include "core/connection_record.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/rate_floor.h"
#include "core/stop_flag.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vx {

inline constexpr const char* LOCAL_FILE_PATH = "/api/printer-connections/local-file?";
inline constexpr const char* STORAGE_PATH = "/storage/v1/object/sign/printer-transfers/";
// How long a download may go without a byte (a stall) before it is taken
// up again as if it had broken off.
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{60};
// How often a download that broke off or stalled is taken up again, at most,
// for one job; the pause before the first time doubles before each later
// one.
inline constexpr int DOWNLOAD_RESUMES = 5;
inline constexpr std::chrono::seconds RESUME_PAUSE{1};

// The host-name suffix every transfer storage address must end with.
const std::string& storage_host_suffix();

// True when `address` may be downloaded for `record`: a signed transfer
// storage address, or in development mode a local file address of the
// record's own local origin.
bool download_address_allowed(const std::string& address, const ConnectionRecord& record);

// What a download's first answer said its file is (its strong entity tag,
// else its Last-Modified date), so that a resumed request continues only
// that same file (sent as If-Range, and compared with the resumed answer).
struct DownloadValidator {
  std::string header;  // "ETag" or "Last-Modified"
  std::string value;
  // The validator of a reply's headers; nothing when it has neither, or
  // only a weak entity tag.
  static std::optional<DownloadValidator> of(const Headers& headers);
  // The reply names the same file by the same header.
  bool same_as(const Headers& headers) const;
};

// The downloaded file is not the one the job announced: longer than its
// size, or another checksum.
class FileMismatchError : public ConnectorError {
 public:
  explicit FileMismatchError(const std::string& sentence)
      : ConnectorError(FailureCode::file_mismatch, sentence) {}
};

struct DownloadSettings {
  // The pause before a broken download is first taken up again.
  std::chrono::milliseconds resume_pause = RESUME_PAUSE;
  // How long the download may go without a byte before it counts as
  // stalled, and the rate floor of its body.
  std::chrono::milliseconds idle = DOWNLOAD_TIMEOUT;
  RateFloor floor = {};
  // The wall clock the job's expiry is read by.
  WallClock clock = wall_now;
};

// Writes the job's file to `destination`, verifying size and digest, or
// fails. A download that breaks off after its first answer, or stalls (no
// byte for the idle limit, the connection still open), is taken up where
// it stopped (a Range request guarded by If-Range), at most
// DOWNLOAD_RESUMES times and only while the job has not expired or been
// stopped; an answer that does not continue exactly the same file starts
// it over from its first byte. A body that keeps moving below the rate
// floor is not tried again. The job's expiry, or `stop`, ends the download
// wherever it is, a request or a pause between two.
//
// Fails with ConnectorError (UNEXPECTED_STORAGE, INVALID_SIZE,
// EXPIRED_OR_STOPPED), FileMismatchError (EXCEEDED_SIZE,
// VERIFICATION_FAILED), StorageError (the file cannot be written), or as
// http_send does (the last attempt's failure, once no more are allowed).
void download_job_file(const Job& job, const ConnectionRecord& record,
                       const std::filesystem::path& destination, const StopFlag& stop,
                       const DownloadSettings& settings, ProgressReporter* progress = nullptr);

}  // namespace vx
