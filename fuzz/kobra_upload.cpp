// The Kobra X upload (kobra/kobra_upload): the advertised upload address
// (upload_target) and the printer's answer to the upload, judged by the real
// upload_file. The status read before it is the input's info report; the
// upload request goes to the replay transport (fuzz_support.h), which answers
// with the input's reply: libcurl's framing of the answer is not ours to
// fuzz, and the upload tests meet it on a real socket.
//
// Cases: '0' an advertised address for http://192.168.1.50:18910, '1' the
// service address and the advertised one, '2' an info report payload and
// the reply to the upload ("#NNN\n" and a body; none: a refused
// connection).
#include "fuzz_support.h"

#include "core/errors.h"
#include "kobra/kobra_status.h"
#include "kobra/kobra_upload.h"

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

void upload(const std::vector<std::string_view>& all) {
  vx::kobra::SnapshotCollector collector(true);
  collector.consider(INFO_TOPIC, vx::fuzz::piece(all, 0), false);
  vx::kobra::StatusSnapshot snapshot{collector.readings(), collector.upload_url()};
  vx::fuzz::serve_pieces(all, 1);

  int marks = 0;
  bool confirmed = false;
  try {
    vx::kobra::UploadSeams seams;
    seams.read_info = [&](const std::string&, const vx::kobra::Credentials&) { return snapshot; };
    seams.wait = std::chrono::seconds(1);
    seams.sending = [&] { ++marks; };
    confirmed = vx::kobra::upload_file(BASE, {}, gcode(), FILENAME, seams) == FILENAME;
  } catch (const vx::ConnectorError&) {
  }
  // One request at most, marked before it left; a confirmed upload was sent.
  if (vx::fuzz::requests_served() > 1 || marks > 1) std::abort();
  if (confirmed && marks != 1) std::abort();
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
      upload(all);
      break;
  }
  return 0;
}
