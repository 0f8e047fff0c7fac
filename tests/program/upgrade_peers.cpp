// The installer's upgrade check in tools/windows.sh: a stand-in for the
// Vorlantix service (with its transfer storage) and a simulated OctoPrint,
// made from the test fakes, so that the installed connector pairs, takes an
// upload and then a start that the printer answers only 20 s later: the
// upgrade asks the connector to quit while that start is in hand.
//
//   upgrade_peers CODE_FILE
//
// CODE_FILE receives three lines: the pairing code, the printer's address and
// its API key. Standard output tells what the connector did, one line each:
// "paired", "poll N" (N numbers the bearer tokens, one per pairing, in the
// order they first polled), "upload STATUS", "start taken" (the poll that
// hands the start out), "start STATUS", and "printer started PATH". The
// jobs go to whichever connection polls first; a second pairing with the
// same code only polls. It serves until it is ended.
#include "core/json.h"
#include "core/pairing.h"
#include "core/random.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_storage.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vx;

const std::string LOCAL_FILE = "/api/printer-connections/local-file";
const std::string UPLOAD_ID = "de3000a1-0000-4000-8000-000000000011";
const std::string START_ID = "de3000a1-0000-4000-8000-000000000012";
const std::string KEY = "upgrade-printer-key";
const std::string GCODE = "; upgrade check\nG28\nG1 X10 Y10 E1\n";

std::string expires() {
  std::time_t at = std::time(nullptr) + 15 * 60;
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &at);
#else
  gmtime_r(&at, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void say(const std::string& line) {
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: upgrade_peers CODE_FILE" << std::endl;
    return 2;
  }
  fakes::FakeCloud cloud("");
  fakes::FakeStorage storage(cloud.http(), LOCAL_FILE);
  storage.set_content(GCODE);
  std::unique_ptr<fakes::FakePrinter> printer = fakes::make_fake_printer("octoprint");
  printer->set_key(KEY);

  std::mutex mutex;
  std::vector<std::string> tokens;
  bool upload_queued = false, start_queued = false, start_taken = false;
  cloud.on_call([&](const Json& body) {
    std::lock_guard lock(mutex);
    const std::string action = body.value("action", "");
    if (action == "pair") {
      say("paired");
    } else if (action == "poll") {
      // Each connection has the token its pairing made: numbered in the
      // order they first polled.
      const std::string token = cloud.last_token();
      auto at = std::find(tokens.begin(), tokens.end(), token);
      if (at == tokens.end()) at = tokens.insert(tokens.end(), token);
      say("poll " + std::to_string(at - tokens.begin() + 1));
      if (!upload_queued) {
        upload_queued = true;
        cloud.add_job({{"id", UPLOAD_ID},
                       {"kind", "upload"},
                       {"sha256", fakes::sha256_hex(GCODE)},
                       {"expires", expires()},
                       {"downloadUrl", cloud.origin() + LOCAL_FILE + "?file=upgrade.gcode"},
                       {"bytes", GCODE.size()}});
      } else if (start_queued && !start_taken) {
        start_taken = true;
        say("start taken");
      }
    } else if (action == "result") {
      const std::string job = body.value("jobId", "");
      const std::string status = body.value("status", "");
      if (job == UPLOAD_ID) {
        say("upload " + status);
        if (status == "succeeded" && !start_queued && body.contains("path") &&
            body["path"].is_string()) {
          start_queued = true;
          // The printer takes the start at once and answers it 20 s later.
          printer->answer_late(std::chrono::seconds(20));
          printer->prints_run(true);
          cloud.add_job({{"id", START_ID},
                         {"kind", "start"},
                         {"parentId", UPLOAD_ID},
                         {"path", body["path"].get<std::string>()},
                         {"sha256", fakes::sha256_hex(GCODE)},
                         {"expires", expires()}});
        }
      } else if (job == START_ID) {
        say("start " + status);
      }
    }
  });
  cloud.start();

  Json code = {{"origin", cloud.origin()},
               {"version", 1},
               {"kind", "octoprint"},
               {"secret", hex(std::string(32, '\x5a'))},
               {"id", "de3000a1-0000-4000-8000-0000000000c1"},
               {"label", "Upgrade printer"}};
  {
    std::ofstream out(argv[1]);
    out << "VX1." << base64url_encode(json_text(code)) << "\n"
        << printer->origin() << "\n"
        << KEY << "\n";
  }
  bool told = false;
  for (;;) {
    if (!told && !printer->started().empty()) {
      told = true;
      say("printer started " + printer->started().front());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
