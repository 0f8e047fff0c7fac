#include "download.h"

#include "agent_texts.h"

#include "core/constants.h"
#include "core/digest.h"
#include "core/handles.h"
#include "core/page_cache.h"
#include "core/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <system_error>

#ifndef VX_STORAGE_HOST_SUFFIX
#define VX_STORAGE_HOST_SUFFIX ".supabase.co"
#endif

namespace vx {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// True when a 206 reply's Content-Range ("bytes FIRST-LAST/TOTAL") takes a
// file of `total` bytes up exactly at `from` and runs to its end.
bool continues(const Headers& headers, std::int64_t from, std::int64_t total) {
  std::optional<std::string> range = header_value(headers, "Content-Range");
  if (!range || range->size() < 6 || !iequals(std::string_view(*range).substr(0, 6), "bytes ")) {
    return false;
  }
  std::string_view rest = std::string_view(*range).substr(6);
  std::int64_t first = -1;
  std::int64_t last = -1;
  std::int64_t whole = -1;
  auto number = [&rest](std::int64_t& out, char end) {
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
    if (ec != std::errc() || ptr == rest.data()) return false;
    rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()));
    if (end == '\0') return rest.empty();
    if (rest.empty() || rest.front() != end) return false;
    rest.remove_prefix(1);
    return true;
  };
  return number(first, '-') && number(last, '/') && number(whole, '\0') && first == from &&
         last == total - 1 && whole == total;
}

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The curl option that carries a request's whole time limit is a `long` of
// milliseconds, 32 bits on Windows; an expiry further off than this bounds
// a download only by its waits and its rate floor.
constexpr std::chrono::hours LONGEST_EXPIRY{24 * 20};

// How far the writer's thread may be behind the bytes handed to it: its
// queue, the piece it is writing, the one still filling and what stdio
// buffers. The cache is dropped only behind that.
constexpr std::int64_t WRITER_LAG =
    static_cast<std::int64_t>((DigestWorker::QUEUED + 3) * CHUNK_BYTES);

// When a job that expires at `expires` by a wall clock reading `now` expires
// on the steady clock: now for a time that passed (or a NaN), nothing for a
// job without a readable one or one too far off to bound.
std::optional<SteadyTime> expiry_deadline(const std::optional<std::string>& expires, WallTime now) {
  if (!expires) return std::nullopt;
  ExpiryTime expiry;
  try {
    expiry = parse_expiry(*expires);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::chrono::duration<double> left = expiry - now;
  const SteadyTime steady_now = SteadyClock::now();
  if (!(left.count() > 0)) return steady_now;  // passed, or NaN
  if (left >= LONGEST_EXPIRY) return std::nullopt;
  return steady_now + std::chrono::ceil<std::chrono::milliseconds>(left);
}

// How one request of a download ended, when it did not end the download.
enum class Attempt {
  complete,       // the answer's body ran to its end
  broke,          // the exchange failed: broke off, stalled, or never answered
  range_refused,  // a resumed request was answered with an error status
  rejected,       // a resumed request was answered with a part of another file
};

class ResumableDownload {
 public:
  ResumableDownload(const Job& job, const std::string& address, std::int64_t bytes,
                    const std::filesystem::path& destination, const StopFlag& stop,
                    const DownloadSettings& settings, ProgressReporter* progress)
      : job_(job),
        address_(address),
        bytes_(bytes),
        destination_(destination),
        stop_(stop),
        settings_(settings),
        progress_(progress),
        deadline_(expiry_deadline(job.expires, settings.clock())) {
    state_.pause = settings.resume_pause;
  }

  void run() {
    for (;;) {
      std::exception_ptr failure;
      const Attempt how = attempt(failure);
      if (how == Attempt::complete) break;
      // Every byte came and only the end of the exchange failed: the checks
      // below tell whether the file is whole.
      if (how == Attempt::broke && state_.size == bytes_) break;
      // The request ran into the job's expiry.
      if (const auto left = time_left(); left && *left <= std::chrono::milliseconds::zero()) {
        throw ConnectorError(EXPIRED_OR_STOPPED);
      }
      // A resumed request the server refused, or answered with a part that
      // does not continue the file, starts the file over.
      if (how != Attempt::broke) start_over();
      if (!state_.answered || state_.resumes >= DOWNLOAD_RESUMES || !may_resume()) {
        std::rethrow_exception(failure);
      }
      ++state_.resumes;
      const auto left = time_left();
      if (stop_.wait(left ? std::min(state_.pause, *left) : state_.pause)) {
        throw ConnectorError(EXPIRED_OR_STOPPED);
      }
      state_.pause *= 2;
    }
    finish();
  }

 private:
  // What the download carries from one request to the next.
  struct State {
    // Made before the first request, so that a digest OpenSSL cannot start
    // fails before any byte is fetched; the writer takes it over once the
    // file is open. A download that starts over makes a new one.
    std::optional<Digest> digest{std::in_place, Digest::Kind::sha256};
    File file;
    std::optional<DigestWorker> writer;  // declared after the file: it goes first
    // The file's pages leave the cache as the download goes, not only once
    // it is whole (a file as large as the memory of a small computer).
    std::optional<DropBehind> trail;
    std::int64_t size = 0;  // bytes written, of the file from its start
    // What may be taken up again after a break, and what an answer to a
    // resumed request must show to be the same file.
    std::optional<DownloadValidator> validator;
    bool answered = false;  // a 2xx reply of this job's address came
    int resumes = 0;
    std::chrono::milliseconds pause{0};  // before the next resume
  };
  // Why the body sink ended the current request's body (it runs inside the
  // HTTP client's callback, so it cannot throw).
  enum class Cut { none, exceeded, stopped, storage, rejected };

  // One request: the whole file, or its rest from where the last broke off.
  // Fails for what ends the download at once; `failure` keeps the failure
  // of a request whose end is returned, for when no resume may follow.
  Attempt attempt(std::exception_ptr& failure) {
    cut_ = Cut::none;
    const bool ranged = state_.size > 0 && state_.validator.has_value();
    if (state_.size > 0 && !ranged) start_over();  // nothing to check a resumed body against

    HttpRequest request;
    request.url = address_;
    request.timeout = settings_.idle;
    request.floor = settings_.floor;
    if (const auto left = time_left()) {
      if (*left <= std::chrono::milliseconds::zero()) throw ConnectorError(EXPIRED_OR_STOPPED);
      request.total = *left;
    }
    if (ranged) {
      request.headers = {{"Range", "bytes=" + std::to_string(state_.size) + "-"},
                         {"If-Range", state_.validator->value}};
    }
    request.reply_started = [this, ranged](long status, const Headers& headers) {
      on_reply(status, headers, ranged);
    };
    try {
      const HttpResult result =
          http_send(request, [this](std::string_view piece) { return on_body(piece); });
      switch (cut_) {
        case Cut::exceeded:
          throw FileMismatchError(EXCEEDED_SIZE);
        case Cut::stopped:
          throw ConnectorError(EXPIRED_OR_STOPPED);
        case Cut::storage:
          throw StorageError("the transfer file could not be written");
        case Cut::rejected:
          failure =
              std::make_exception_ptr(PlainFailure("the resumed part does not continue the file"));
          return Attempt::rejected;
        case Cut::none:
          break;
      }
      if (result.stopped) throw PlainFailure("download stopped");
      return Attempt::complete;
    } catch (const StoppedError&) {
      throw;
    } catch (const TooSlowError&) {
      // A body that keeps moving below the floor is not taken up again: the
      // floor bounds the whole download, resumes included. A body that went
      // silent for the idle limit (a stall) fails as a plain NetworkError
      // instead, and is taken up again.
      throw;
    } catch (const HttpStatusError&) {
      if (!ranged) throw;
      failure = std::current_exception();
      return Attempt::range_refused;
    } catch (const NetworkError&) {
      failure = std::current_exception();
      return cut_ == Cut::rejected ? Attempt::rejected : Attempt::broke;
    }
  }

  void on_reply(long status, const Headers& headers, bool ranged) {
    if (status < 200 || status > 299) return;
    state_.answered = true;
    if (ranged && status == 206 && continues(headers, state_.size, bytes_) &&
        state_.validator->same_as(headers)) {
      return;  // the rest of the same file, from where it broke off
    }
    if (!ranged || status == 200) {
      // The whole file from its first byte: a first answer, or a server that
      // would not (or, for a changed file, should not) resume.
      if (ranged) start_over();
      state_.validator = DownloadValidator::of(headers);
      return;
    }
    cut_ = Cut::rejected;  // a part that does not continue this file
  }

  bool on_body(std::string_view piece) {
    if (cut_ == Cut::rejected) return false;
    if (stop_.is_set()) {
      cut_ = Cut::stopped;
      return false;
    }
    if (!state_.file && !open()) {
      cut_ = Cut::storage;
      return false;
    }
    while (!piece.empty()) {
      auto chunk = piece.substr(0, CHUNK_BYTES);
      piece.remove_prefix(chunk.size());
      state_.size += static_cast<std::int64_t>(chunk.size());
      if (state_.size > bytes_) {
        cut_ = Cut::exceeded;
        return false;
      }
      if (!state_.writer->add(chunk)) {
        cut_ = Cut::storage;
        return false;
      }
    }
    state_.trail->reached(state_.size - WRITER_LAG);
    report(TransferProgress::Step::downloading, state_.size);
    return true;
  }

  bool open() {
    state_.file = open_file(destination_, "wb");
    if (!state_.file) return false;
    state_.trail.emplace(state_.file.get(), DropBehind::Use::writing);
    state_.writer.emplace(state_.digest ? std::move(*state_.digest) : Digest(Digest::Kind::sha256),
                          state_.file.get());
    state_.digest.reset();
    return true;
  }

  // Drops what has come so far: the file is emptied when the next byte
  // arrives, and the digest begins anew, so it covers the file once.
  void start_over() {
    state_.trail.reset();
    state_.writer.reset();
    state_.file.reset();
    state_.size = 0;
  }

  // Closes the file and compares it with what the job announced.
  void finish() {
    if (!state_.file && !open()) throw StorageError("the transfer file could not be written");
    std::optional<std::string> actual = state_.writer->finish();
    if (!actual) throw StorageError("the transfer file could not be written");
    state_.writer.reset();
    if (std::fclose(state_.file.release()) != 0) {
      throw StorageError("the transfer file could not be written");
    }
    report(TransferProgress::Step::verifying, state_.size);
    if (state_.size != bytes_ || *actual != job_.sha256) {
      throw FileMismatchError(VERIFICATION_FAILED);
    }
    drop_cached_pages(destination_);
  }

  // Until the job's expiry; nothing for a job without one to bound by.
  std::optional<std::chrono::milliseconds> time_left() const {
    if (!deadline_) return std::nullopt;
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - SteadyClock::now()),
                    std::chrono::milliseconds::zero());
  }

  // A broken download may be taken up again now: not stopped, not expired.
  bool may_resume() const {
    if (stop_.is_set() || !job_.expires) return false;
    try {
      return !expired(parse_expiry(*job_.expires), settings_.clock());
    } catch (const std::exception&) {
      return false;
    }
  }

  void report(TransferProgress::Step step, std::int64_t done) {
    if (progress_ != nullptr) (*progress_)(step, done, bytes_);
  }

  const Job& job_;
  const std::string& address_;
  const std::int64_t bytes_;
  const std::filesystem::path& destination_;
  const StopFlag& stop_;
  const DownloadSettings& settings_;
  ProgressReporter* progress_;
  // The job's expiry ends every request and every pause between two.
  const std::optional<SteadyTime> deadline_;
  State state_;
  Cut cut_ = Cut::none;
};

}  // namespace

std::optional<DownloadValidator> DownloadValidator::of(const Headers& headers) {
  // A weak entity tag may not guard a range: only a byte-for-byte equal file
  // may be continued.
  std::optional<std::string> tag = header_value(headers, "ETag");
  if (tag && !tag->empty() && tag->rfind("W/", 0) != 0) return DownloadValidator{"ETag", *tag};
  std::optional<std::string> modified = header_value(headers, "Last-Modified");
  if (modified && !modified->empty()) return DownloadValidator{"Last-Modified", *modified};
  return std::nullopt;
}

bool DownloadValidator::same_as(const Headers& headers) const {
  return header_value(headers, header) == value;
}

const std::string& storage_host_suffix() {
  static const std::string suffix = lower(VX_STORAGE_HOST_SUFFIX);
  return suffix;
}

bool download_address_allowed(const std::string& address, const ConnectionRecord& record) {
  if (record.development.value_or(false) && record.origin) {
    const std::string& text = *record.origin;
    auto parsed = boost::urls::parse_uri(text);
    if (parsed) {
      std::string host = lower(std::string(parsed->encoded_host()));
      if ((host == "localhost" || host == "127.0.0.1") &&
          starts_with(address, text + LOCAL_FILE_PATH)) {
        return true;
      }
    }
  }

  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (lower(std::string(url.scheme())) != "https" || url.has_userinfo()) return false;
  // Only a plain host name: a percent-encoded or otherwise unusual host could
  // be read differently by the HTTP client than by this check.
  if (url.host_type() != boost::urls::host_type::name) return false;
  std::string host = lower(std::string(url.encoded_host()));
  if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos) {
    return false;
  }
  const std::string& suffix = storage_host_suffix();
  if (host.size() < suffix.size() ||
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  if (!starts_with(url.encoded_path(), STORAGE_PATH)) return false;
  // The client resolves dot segments before sending, which would leave the
  // transfer folder.
  for (auto segment : url.segments()) {
    if (segment == "." || segment == "..") return false;
  }
  return true;
}

void download_job_file(const Job& job, const ConnectionRecord& record,
                       const std::filesystem::path& destination, const StopFlag& stop,
                       const DownloadSettings& settings, ProgressReporter* progress) {
  if (!job.download_url) throw PlainFailure("job member missing: downloadUrl");
  if (!download_address_allowed(*job.download_url, record)) {
    throw ConnectorError(UNEXPECTED_STORAGE);
  }
  if (!job.bytes) throw ConnectorError(INVALID_SIZE);
  if (progress != nullptr) (*progress)(TransferProgress::Step::downloading, 0, *job.bytes);
  ResumableDownload(job, *job.download_url, *job.bytes, destination, stop, settings, progress)
      .run();
}

}  // namespace vx
