/*
 * Accepts TCP connections one at a time on a background thread, records what each client sends and
 * writes back a preset byte string. The serving loop takes a connection, reads its request,
 * answers, closes it, and then marks its record finished and wakes waiting tests. Tests set the
 * switches and read the records under one mutex, which the thread takes briefly and does not hold
 * while it waits on a socket. The loops check a stop flag between polls, which lets the destructor
 * join the thread.
 */
#include "fakes/kobra_upload_sink.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vx::fakes {
namespace {

#ifdef _WIN32
// Winsock under the POSIX names this server uses. Socket handles fit an int.
constexpr int MSG_NOSIGNAL = 0;
constexpr int SHUT_WR = SD_SEND;
int poll(pollfd* fds, unsigned long count, int ms) {
  return WSAPoll(fds, count, ms);
}
int close(int fd) {
  return closesocket(static_cast<SOCKET>(fd));
}
struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
#endif

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The body length a request head announces: its Content-Length, none
// without one, or npos (read to the close) for a chunked body.
std::size_t announced_length(const std::string& head) {
  // Header names may come in any case, so the search runs on a lowered copy. The leading line
  // break keeps a name such as X-Content-Length from matching.
  std::string text = lower(head);
  auto at = text.find("\r\ncontent-length:");
  // 17 is the length of the line break plus "content-length:", and stoul skips the space, so
  // "Content-Length: 42" gives 42. This length wins when a Transfer-Encoding header is present
  // too.
  if (at != std::string::npos) return std::stoul(text.substr(at + 17));
  return text.find("\r\ntransfer-encoding:") == std::string::npos ? 0 : std::string::npos;
}

// True also when the peer has closed or the socket failed, so that the following recv reports it.
// False after `ms` without news, which gives the callers' loops a chance to look at the stop flag.
bool readable(int fd, int ms) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  return poll(&p, 1, ms) > 0;
}

}  // namespace

// `extra_headers` is inserted as it stands, so each header in it must bring its own "\r\n".
std::string http_answer(int status, const std::string& body, bool with_length,
                        const std::string& extra_headers) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " Answer\r\n" +
                       "Content-Type: application/json\r\n" + extra_headers;
  if (with_length) answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return answer + "Connection: close\r\n\r\n" + body;
}

FakeUploadSink::FakeUploadSink(const std::string& host, int port)
    : host_(host), port_(port), answer_(http_answer(200, R"({"code": 200})")) {
#ifdef _WIN32
  // Winsock must be started before the first socket call; the static does this once, however many
  // sinks are built.
  static Winsock winsock;
#endif
  listener_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (listener_ < 0 || inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener_, 8) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed here.
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("the fake upload service could not listen");
  }
  // With port 0 the system chooses, and url() needs the real number. It is read back before the
  // thread starts and stays fixed, so url() needs no lock.
  socklen_t size = sizeof sa;
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &size) == 0) {
    port_ = ntohs(sa.sin_port);
  }
  thread_ = std::thread([this] { serve(); });
}

FakeUploadSink::~FakeUploadSink() {
  // The order matters: the thread polls the listener until it sees the flag, so the listener is
  // closed after the join.
  stopping_ = true;
  thread_.join();
  close(listener_);
}

void FakeUploadSink::set_answer(std::string raw) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(raw);
}
void FakeUploadSink::hang_up_after(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  hang_up_after_ = bytes;
}
void FakeUploadSink::stay_silent() {
  std::lock_guard lock(mutex_);
  silent_ = true;
}
void FakeUploadSink::trickle_answer(std::chrono::milliseconds every) {
  std::lock_guard lock(mutex_);
  trickle_ = every;
}
void FakeUploadSink::keep_at_most(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  keep_ = bytes;
}

std::vector<FakeUploadSink::Upload> FakeUploadSink::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}
// Counts a connection from the moment it is handled, finished or not; clients still waiting in the
// listen queue are not included.
std::size_t FakeUploadSink::connections() const {
  std::lock_guard lock(mutex_);
  return uploads_.size();
}
bool FakeUploadSink::wait_finished(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return std::count_if(uploads_.begin(), uploads_.end(), [](const Upload& u) {
             return u.finished;
           }) >= static_cast<std::ptrdiff_t>(count);
  });
}

std::string FakeUploadSink::url() const {
  return "http://" + host_ + ":" + std::to_string(port_);
}

void FakeUploadSink::serve() {
  while (!stopping_) {
    if (!readable(listener_, 50)) continue;
    int connection = static_cast<int>(::accept(listener_, nullptr, nullptr));
    if (connection < 0) continue;
    std::size_t index = handle(connection);
    close(connection);
    std::lock_guard lock(mutex_);
    uploads_[index].finished = true;
    changed_.notify_all();
  }
}

std::size_t FakeUploadSink::handle(int connection) {
  std::size_t index, keep, hang_up;
  {
    // The record is added before the first read, so a client that sends nothing still shows up.
    // The keep and hang-up limits are fixed here for this connection, while the answer switches
    // are read after the request and may still change during it.
    std::lock_guard lock(mutex_);
    index = uploads_.size();
    uploads_.emplace_back();
    keep = keep_;
    hang_up = hang_up_after_;
  }
  std::string head;  // kept whole until the headers are complete
  std::size_t body_start = std::string::npos, length = std::string::npos, received = 0;
  std::vector<char> buffer(1 << 20);
  while (!stopping_) {
    if (!readable(connection, 50)) continue;
    ssize_t got = ::recv(connection, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    std::size_t n = static_cast<std::size_t>(got);
    if (body_start == std::string::npos) {
      head.append(buffer.data(), std::min(n, std::size_t{65536}));
      auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        body_start = end + 4;
        // Cut just after the last header's line break, so body bytes from the same read are not
        // searched for headers.
        length = announced_length(head.substr(0, end + 2));
      }
    }
    received += n;
    // With a 120-byte head and a Content-Length of 30 this turns true at 150 bytes. A length of
    // npos is ruled out first, because adding to it would wrap around.
    bool complete = body_start != std::string::npos && length != std::string::npos &&
                    received >= body_start + length;
    {
      std::lock_guard lock(mutex_);
      Upload& upload = uploads_[index];
      // Adds what still fits under the limit: with a limit of 10 and 8 bytes held, a read of 5
      // adds 2.
      upload.bytes.append(buffer.data(), std::min(n, keep - std::min(keep, upload.bytes.size())));
      upload.received = received;
      upload.complete = complete;
    }
    // Tested before `complete`, so a limit reached by the request's last bytes still means no
    // answer. 0 turns it off.
    if (hang_up != 0 && received >= hang_up) return index;
    if (complete) break;
  }
  // A client that stopped sending early also gets here, so an incomplete request is answered too.
  std::string answer;
  bool silent;
  std::chrono::milliseconds trickle;
  {
    std::lock_guard lock(mutex_);
    answer = answer_;
    silent = silent_;
    trickle = trickle_;
  }
  // Bytes that arrive during the silence are dropped and not added to `received`.
  if (silent) {
    char byte;
    while (!stopping_) {
      if (readable(connection, 50) && ::recv(connection, &byte, 1, 0) <= 0) break;
    }
    return index;
  }
  std::string_view rest = answer;
  while (!rest.empty() && !stopping_) {
    if (trickle.count() > 0) {
      // Paced by the client's side: a client that hung up ends it early.
      if (readable(connection, static_cast<int>(trickle.count()))) {
        char byte;
        if (::recv(connection, &byte, 1, 0) <= 0) break;
      }
    }
    const std::size_t piece = trickle.count() > 0 ? 1 : rest.size();
    auto sent = ::send(connection, rest.data(), piece, MSG_NOSIGNAL);
    if (sent <= 0) break;
    // send may take less than it was offered; the view moves on by what was taken and the loop
    // sends the rest.
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(connection, SHUT_WR);
  return index;
}

}  // namespace vx::fakes
