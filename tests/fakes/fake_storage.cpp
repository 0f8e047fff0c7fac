/*
 * Serves one GET route whose replies a test can shape while they run. The route's handler settles
 * the status, the size and the starting byte once for each request, then gives httplib a content
 * provider, which httplib calls again and again for the next piece. The provider rereads the
 * shared state under its mutex at each call, so a setter or a release also reaches a reply already
 * under way. The functions at the end compute SHA-256 digests, in memory or from disk.
 */
#include "fake_storage.h"

#include <openssl/evp.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vx::fakes {

// Shared by the FakeStorage object, the route's handler and the running replies through a
// shared_ptr. The mutex guards every field, and the one condition variable serves both the waiting
// replies and the waiting test, so each change is announced with notify_all.
struct FakeStorage::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::string content;
  std::optional<std::filesystem::path> file;
  int status = 200;
  std::optional<std::size_t> stall;
  std::optional<std::chrono::milliseconds> trickle;
  std::size_t pace = 0;  // bytes per second; 0: as fast as the socket takes them
  // Set once a reply is held or has trickled a byte; only stall_after clears it, together with
  // released.
  bool stalled = false;
  bool released = false;
  std::size_t requests = 0;
  // File offsets, not offsets within a reply. Only the front entry is looked at, so the order of
  // arming counts.
  std::deque<std::size_t> breaks;
  std::deque<std::size_t> holds;
  std::string etag;
  std::string last_modified;
  Ranges ranges = Ranges::honoured;
};

namespace {

// The most one provider call sends, and the buffer size for hashing a file.
constexpr std::size_t PIECE = 1048576;

// Finishes the digest, so the context takes no more data afterwards; the caller still frees it.
// Each byte gives its high half first: 175 is 10 and 15, hence "af".
std::string hex_digest(EVP_MD_CTX* ctx) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, value, &length);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += DIGITS[value[i] >> 4];
    out += DIGITS[value[i] & 15];
  }
  return out;
}

// The first byte of "bytes=FIRST-" (the one form the connector asks for);
// nullopt for anything else.
std::optional<std::size_t> range_start(const httplib::Request& req) {
  const std::string range = req.get_header_value("Range");
  const std::string prefix = "bytes=";
  // The prefix check comes first and guarantees a non-empty string for back(). A closed range such
  // as "bytes=0-5" fails here.
  if (range.rfind(prefix, 0) != 0 || range.back() != '-') return std::nullopt;
  std::size_t first = 0;
  const char* begin = range.data() + prefix.size();
  const char* end = range.data() + range.size() - 1;
  auto [ptr, ec] = std::from_chars(begin, end, first);
  // Digits must fill the whole gap between prefix and dash: "bytes=100-" gives 100, while
  // "bytes=-" has no digits and gives nullopt.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return first;
}

}  // namespace

FakeStorage::FakeStorage(HttpServer& server, const std::string& route)
    : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  server.server().Get(route, [state](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(state->mutex);
    // Counted before the status is looked at, so refused requests count too.
    ++state->requests;
    state->changed.notify_all();
    if (state->status < 200 || state->status > 299) {
      res.status = state->status;
      return;
    }
    std::size_t size = state->content.size();
    std::optional<std::filesystem::path> file = state->file;
    if (file) size = static_cast<std::size_t>(std::filesystem::file_size(*file));
    if (!state->etag.empty()) res.set_header("ETag", state->etag);
    if (!state->last_modified.empty()) res.set_header("Last-Modified", state->last_modified);
    // The part of the file this answer carries: from `from` to its end.
    std::size_t from = 0;
    std::optional<std::size_t> asked = range_start(req);
    // An offset at or past the end gets the whole file with 200, which also keeps size - from
    // above zero for a resumed reply.
    if (asked && *asked < size && state->ranges != Ranges::ignored) {
      const std::string guard = req.get_header_value("If-Range");
      // Without the emptiness check, a request lacking If-Range would match a validator that was
      // never set.
      bool same = !guard.empty() && (guard == state->etag || guard == state->last_modified);
      if (same || state->ranges == Ranges::careless) from = *asked;
    }
    // httplib would cut the answer to the request's range by itself, also
    // for a whole-file answer; this fake decides that alone.
    const_cast<httplib::Request&>(req).ranges.clear();
    lock.unlock();

    auto stream = file ? std::make_shared<std::ifstream>(*file, std::ios::binary) : nullptr;
    res.status = 200;
    if (from > 0) {
      res.status = 206;
      // With 1000 bytes and a start at 400 this reads "bytes 400-999/1000", and the provider below
      // is told of 600 bytes.
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                          std::to_string(size - 1) + "/" + std::to_string(size));
    }
    res.set_content_provider(
        size - from, "application/octet-stream",
        [state, stream, from](std::size_t part_offset, std::size_t length,
                              httplib::DataSink& sink) {
          // httplib counts from the start of this reply, while breaks, holds and stalls are file
          // offsets. Entries before this reply's start are dropped, since it can never reach them.
          const std::size_t offset = from + part_offset;
          std::unique_lock lock(state->mutex);
          while (!state->breaks.empty() && state->breaks.front() < from) state->breaks.pop_front();
          if (!state->breaks.empty() && offset >= state->breaks.front()) {
            state->breaks.pop_front();
            return false;  // break the connection off
          }
          // Cuts the piece so that the next call lands exactly on the break. For a break at
          // 1500000, the pieces are 1048576 and 451424 bytes, and the third call breaks off.
          if (!state->breaks.empty()) length = std::min(length, state->breaks.front() - offset);
          while (!state->holds.empty() && state->holds.front() < from) state->holds.pop_front();
          if (!state->holds.empty() && offset >= state->holds.front()) {
            // Taken off before waiting, so a later request finds the hold gone. The wait gives up
            // the mutex, which lets that request run meanwhile.
            state->holds.pop_front();
            state->stalled = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
            return false;  // break the connection off
          }
          if (!state->holds.empty()) length = std::min(length, state->holds.front() - offset);
          if (state->trickle) {
            if (state->released) return false;  // break the connection off
            std::string piece = state->content.substr(offset, 1);
            // Writing may block on the socket, so the lock is not held across it.
            lock.unlock();
            if (!sink.write(piece.data(), piece.size())) return false;
            lock.lock();
            state->stalled = true;
            state->changed.notify_all();
            // A release cuts the pause short, and the next call then breaks off.
            state->changed.wait_for(lock, *state->trickle, [&] { return state->released; });
            return true;
          }
          if (state->stall && offset >= *state->stall) {
            state->stalled = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
            return false;  // break the connection off
          }
          std::size_t count = std::min(length, PIECE);
          // The offset is below the stall here, so at least one byte is left to send.
          if (state->stall) count = std::min(count, *state->stall - offset);
          const std::size_t pace = state->pace;
          if (pace > 0) {
            // Tenths of a second's worth, each followed by its share of time.
            count = std::min(count, std::max<std::size_t>(pace / 10, 1));
            lock.unlock();
            // At 1000000 bytes per second a piece is 100000 bytes and the sleep 0.1 s; at 5 it is
            // one byte every 0.2 s. Sleeping unlocked keeps setters and other replies going.
            std::this_thread::sleep_for(std::chrono::microseconds(count * 1000000 / pace));
            lock.lock();
          }
          if (!stream) {
            std::string piece = state->content.substr(offset, count);
            lock.unlock();
            return sink.write(piece.data(), piece.size());
          }
          lock.unlock();
          std::vector<char> buffer(count);
          // Each call seeks afresh, because the offset is absolute and a resumed reply starts in
          // mid-file.
          stream->seekg(static_cast<std::streamoff>(offset));
          stream->read(buffer.data(), static_cast<std::streamsize>(count));
          return stream->gcount() > 0 &&
                 sink.write(buffer.data(), static_cast<std::size_t>(stream->gcount()));
        });
  });
}

FakeStorage::~FakeStorage() {
  // A stalled or held reply waits without a time limit, so it must be let go here or its server
  // thread would stay blocked.
  release();
}

void FakeStorage::set_content(std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->content = std::move(bytes);
  // The handler prefers a file over the content, so it has to go for the new bytes to be served.
  state_->file.reset();
}

void FakeStorage::set_file(std::filesystem::path file) {
  std::lock_guard lock(state_->mutex);
  state_->file = std::move(file);
}

void FakeStorage::set_status(int status) {
  std::lock_guard lock(state_->mutex);
  state_->status = status;
}

void FakeStorage::stall_after(std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->stall = bytes;
  // A new stall holds until its own release.
  state_->stalled = false;
  state_->released = false;
}

void FakeStorage::trickle(std::chrono::milliseconds every) {
  std::lock_guard lock(state_->mutex);
  state_->trickle = every;
}

void FakeStorage::pace(std::size_t bytes_per_second) {
  std::lock_guard lock(state_->mutex);
  state_->pace = bytes_per_second;
}

void FakeStorage::break_at(std::size_t offset) {
  std::lock_guard lock(state_->mutex);
  state_->breaks.push_back(offset);
}

void FakeStorage::hold_at(std::size_t offset) {
  std::lock_guard lock(state_->mutex);
  state_->holds.push_back(offset);
}

void FakeStorage::set_etag(std::string etag) {
  std::lock_guard lock(state_->mutex);
  state_->etag = std::move(etag);
}

void FakeStorage::set_last_modified(std::string date) {
  std::lock_guard lock(state_->mutex);
  state_->last_modified = std::move(date);
}

void FakeStorage::set_ranges(Ranges ranges) {
  std::lock_guard lock(state_->mutex);
  state_->ranges = ranges;
}

void FakeStorage::release() {
  std::lock_guard lock(state_->mutex);
  // Stays set until the next stall_after: a stall or hold reached later breaks off without
  // waiting.
  state_->released = true;
  state_->changed.notify_all();
}

std::size_t FakeStorage::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool FakeStorage::wait_stalled(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Returns at once if an earlier stall left the flag set, and false when the limit passes first.
  return state_->changed.wait_for(lock, limit, [&] { return state_->stalled; });
}

std::string sha256_hex(const std::string& bytes) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  std::string out = hex_digest(ctx);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::string sha256_file(const std::filesystem::path& file) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(PIECE);
  // The last read usually comes up short and ends the loop, but its bytes still count: a file of
  // 1048577 bytes is hashed as 1048576 and then 1.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0)
      EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  std::string out = hex_digest(ctx);
  EVP_MD_CTX_free(ctx);
  return out;
}

}  // namespace vx::fakes
