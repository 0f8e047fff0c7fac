/*
 * Turns the text of one fuzz input into HTTP replies and plays them back to the connector code in
 * place of a network. A target cuts its input with pick and pieces, queues the replies through
 * serve or serve_pieces, then calls the code under test, whose requests each take the next reply
 * in replay. The queue, the status used after it and the request count are shared by the whole
 * process, so a target has to queue anew for each input or leftovers answer it. The scratch folder
 * is made once and kept for all inputs until exit.
 */
#include "fuzz_support.h"

#include "core/errors.h"
#include "core/http.h"

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace vx::fuzz {
namespace fs = std::filesystem;

std::size_t pick(std::string_view& input, std::size_t count) {
  if (input.empty()) return 0;
  auto byte = static_cast<unsigned char>(input.front());
  input.remove_prefix(1);
  // The cast wraps the difference into 0 to 255, so bytes below '0' pick a case too: '/' gives
  // 255, and with 13 cases 255 % 13 = 8. `count` must not be 0.
  return static_cast<unsigned char>(byte - '0') % count;
}

std::vector<std::string_view> pieces(std::string_view input, std::size_t limit) {
  std::vector<std::string_view> out;
  // Leaves room for the remainder pushed after the loop, so an empty input still yields one empty
  // piece. The views point into the input's bytes and must not outlive them.
  while (out.size() + 1 < limit) {
    auto at = input.find(SEPARATOR);
    if (at == std::string_view::npos) break;
    out.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  out.push_back(input);
  return out;
}

std::string_view piece(const std::vector<std::string_view>& all, std::size_t index) {
  return index < all.size() ? all[index] : std::string_view();
}

namespace {

fs::path make_scratch() {
  // tmpfs where there is one: the journal and settings files sync on every
  // write, which costs nothing there.
  std::error_code ec;
  fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                      ? fs::path("/dev/shm")
                      : fs::temp_directory_path();
  std::string pattern = (base / "vx-fuzz-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name only after this
  // call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
  fs::path folder = pattern;
  fs::create_directories(folder / "tmp");
  fs::create_directories(folder / "data");
  fs::create_directories(folder / "config");
  ::setenv("TMPDIR", (folder / "tmp").c_str(), 1);
  ::setenv("LOCALAPPDATA", (folder / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  return folder;
}

const fs::path* scratch_folder = nullptr;

void remove_scratch() {
  // Taking an error code keeps remove_all from throwing out of an exit handler, which would end in
  // std::terminate.
  std::error_code ignored;
  if (scratch_folder) fs::remove_all(*scratch_folder, ignored);
}

}  // namespace

const fs::path& scratch() {
  static const fs::path folder = [] {
    fs::path made = make_scratch();
    return made;
  }();
  if (scratch_folder == nullptr) {
    scratch_folder = &folder;
    // Registered after `folder` is constructed, so the handler runs before that static is
    // destroyed and the pointer is still valid.
    std::atexit(remove_scratch);
  }
  return folder;
}

void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing first flushes the buffer, so a failed late write shows in the stream state tested
  // next.
  out.close();
  if (!out) throw std::runtime_error("the fuzz input could not be written");
}

Reply reply_of(std::string_view piece) {
  Reply reply;
  // "#404\nx" gives status 404 and body "x"; "#4x4\nx" keeps status 200 and the whole piece as its
  // body.
  if (piece.size() >= 5 && piece[0] == '#' && piece[4] == '\n') {
    long status = 0;
    bool digits = true;
    for (std::size_t i = 1; i < 4; ++i) {
      char c = piece[i];
      if (c < '0' || c > '9') digits = false;
      status = status * 10 + (c - '0');
    }
    if (digits) {
      reply.status = status;
      piece.remove_prefix(5);
    }
  }
  reply.body = std::string(piece);
  return reply;
}

namespace {

std::deque<Reply> queue;
long status_after_last = 0;
std::size_t served = 0;

// http_send's contract without a socket: redirects refused through
// NoRedirect, other statuses outside 2xx as HttpStatusError, a 2xx body
// handed to the sink in up to three pieces, so that the sinks see a body
// split as a network splits it.
HttpResult replay(const HttpRequest& request, const BodySink& sink) {
  // Counted before the queue is checked, so requests past the last reply are included.
  ++served;
  if (queue.empty()) {
    if (status_after_last != 0) throw HttpStatusError(status_after_last);
    throw NetworkError("Connection refused");
  }
  // A reply stands for a connection that stood before the request left.
  if (request.request_ready) request.request_ready();
  Reply reply = std::move(queue.front());
  queue.pop_front();
  long s = reply.status;
  NoRedirect::check(s, "http://127.0.0.1:9/elsewhere");
  if (s < 200 || s > 299) throw HttpStatusError(s);
  std::string_view body = reply.body;
  // Seven bytes are split 2, 2 and 3; two bytes 0, 0 and 2. Empty parts are skipped, so an empty
  // body never reaches the sink.
  std::size_t third = body.size() / 3;
  std::string_view parts[] = {body.substr(0, third), body.substr(third, third),
                              body.substr(2 * third)};
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!sink(part)) return HttpResult{s, true, {}};
  }
  return HttpResult{s, false, {}};
}

// Installed before main: no target can reach libcurl, whatever it calls.
[[maybe_unused]] const HttpTransport previous_transport = set_http_transport(&replay);

}  // namespace

void serve(const std::vector<Reply>& replies, long after_last) {
  queue.assign(replies.begin(), replies.end());
  status_after_last = after_last;
  served = 0;
}

void serve_pieces(const std::vector<std::string_view>& all, std::size_t first, long after_last) {
  std::vector<Reply> replies;
  for (std::size_t i = first; i < all.size(); ++i) replies.push_back(reply_of(all[i]));
  serve(replies, after_last);
}

std::size_t requests_served() {
  return served;
}

}  // namespace vx::fuzz
