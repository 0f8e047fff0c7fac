// The Kobra X upload (kobra/kobra_upload): the advertised upload address
// (upload_target) and the printer's answer to the upload, read by the real
// upload_file. The upload's connection is one end of a local socket pair
// (AF_UNIX, no network) whose other end holds the input as the printer's
// answer; the status read before it is the input's info report.
//
// Cases: '0' an advertised address for http://192.168.1.50:18910, '1' the
// service address and the advertised one, '2' an info report payload and
// the raw HTTP answer to the upload.
#include "fuzz_support.h"

#include "core/errors.h"
#include "kobra/kobra_status.h"
#include "kobra/kobra_upload.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

namespace fs = std::filesystem;
using vx::Json;

const std::string BASE = "http://192.168.1.50:18910";
const std::string FILENAME = "00000000-0000-4000-8000-000000000002.gcode";
const std::string INFO_TOPIC = "anycubic/anycubicCloud/v1/printer/public/20030/dev1/info/report";

void target(const std::string& base, std::string_view advertised) {
  try {
    vx::kobra::UploadTarget to = vx::kobra::upload_target(base, std::string(advertised));
    if (to.target.rfind("/gcode_upload?", 0) != 0) std::abort();
    for (char c : to.target) {
      auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b >= 0x7F) std::abort();
    }
  } catch (const vx::ConnectorError&) {
  }
}

const fs::path& gcode() {
  static const fs::path file = [] {
    fs::path folder = vx::fuzz::scratch() / "upload";
    fs::create_directories(folder);
    fs::path f = folder / "job.gcode";
    vx::fuzz::write_file(f, "G28\nG1 X10 Y10 E0.5\n");
    return f;
  }();
  return file;
}

// Both ends of a socket pair, closed when it goes.
struct Pair {
  int ends[2] = {-1, -1};
  Pair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    for (int fd : ends) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~Pair() {
    for (int fd : ends) ::close(fd);
  }
};

void upload(std::string_view report, std::string_view answer) {
  vx::kobra::SnapshotCollector collector(true);
  collector.consider(INFO_TOPIC, report, false);
  vx::kobra::StatusSnapshot snapshot{collector.readings(), collector.upload_url()};

  Pair pair;
  // The answer waits in the pair before the request goes out, then the
  // printer's side closes for writing: the reader meets the whole answer
  // and then its end. What does not fit the pair's buffer is left out.
  std::string_view rest = answer;
  while (!rest.empty()) {
    ssize_t n = ::write(pair.ends[1], rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(pair.ends[1], SHUT_WR);

  bool sending = false, opened = false;
  try {
    vx::kobra::UploadSeams seams;
    seams.read_info = [&](const std::string&, const vx::kobra::Credentials&) { return snapshot; };
    seams.wait = std::chrono::seconds(1);
    seams.sending = [&] { sending = true; };
    seams.open_socket = [&](const std::string& host, int port, std::chrono::milliseconds) {
      if (host != "192.168.1.50" || port != 18910) std::abort();
      opened = true;
      return pair.ends[0];
    };
    std::string stored = vx::kobra::upload_file(BASE, {}, gcode(), FILENAME, seams);
    if (stored != FILENAME || !sending) std::abort();
  } catch (const vx::ConnectorError&) {
  }
  if (sending && !opened) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vx::fuzz::text(data, size);
  std::size_t which = vx::fuzz::pick(input, 3);
  auto all = vx::fuzz::pieces(input, 2);
  switch (which) {
    case 0:
      target(BASE, input);
      break;
    case 1:
      target(std::string(vx::fuzz::piece(all, 0)), vx::fuzz::piece(all, 1));
      break;
    default:
      upload(vx::fuzz::piece(all, 0), vx::fuzz::piece(all, 1));
      break;
  }
  return 0;
}
