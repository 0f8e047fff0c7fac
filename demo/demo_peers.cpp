// The demo's peers: a local stand-in for the Vorlantix service (with its
// transfer storage) and a simulated printer, made from the test fakes. It
// writes a pairing code for them, then, once the connector polls, queues an
// upload of a small G-code file and, once that upload is reported, a start
// of it, telling on standard output what happens.
//
//   demo_peers [--printer octoprint|moonraker|prusalink|kobrax] [--seconds N] [--stay]
//              [--habit late-listing|late-start|busy|full] CODE_FILE
//
// A habit teaches the OctoPrint, Moonraker or PrusaLink printer a real
// printer's timing: it lists a new file 150 ms after answering the upload
// (late-listing), it answers the start only after 20 s while the print runs
// (late-start), it is printing something else (busy), or it has 100 bytes
// free (full).
//
// OctoPrint, Moonraker and PrusaLink answer on loopback. The Kobra X (its
// HTTP service, its MQTT broker with TLS and its firmware, then its upload
// service) takes a private address and so runs only inside a test network
// namespace (tools/netns.sh).
//
// CODE_FILE receives three lines: the pairing code, the printer's address
// and its API key (empty for the Kobra X). Exits 0 when the start was
// accepted and the printer started the file, 1 when that did not happen
// within N seconds (default 60), 2 on a bad command line or a Kobra X outside
// a namespace. It stops on SIGTERM or SIGINT; with --stay it serves on until
// then (a window still shows the connection), and exits as it would have.
// SIGUSR1 switches the simulated printer off (its HTTP service stops
// answering; a Kobra X keeps its MQTT broker)
// while the stand-in for the service stays, so that the connector's
// self-check (--doctor) can be tried on a printer that is off.
#include "core/json.h"
#include "core/pairing.h"
#include "core/random.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_storage.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_rig.h"
#include "fakes/kobra_slice.h"
#include "fakes/kobra_upload_sink.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace vx;

const std::string LOCAL_FILE = "/api/printer-connections/local-file";
const std::string UPLOAD_ID = "de3000a1-0000-4000-8000-000000000001";
const std::string START_ID = "de3000a1-0000-4000-8000-000000000002";
const std::string KEY = "demo-printer-key";

// A small print: home, heat, a square, cool down.
const std::string SQUARE =
    "G28\nM104 S200\nM140 S60\nG1 Z0.3 F3000\n"
    "G1 X20 Y0 E1\nG1 X20 Y20 E2\nG1 X0 Y20 E3\nG1 X0 Y0 E4\n"
    "M104 S0\nM140 S0\n";
const std::string GCODE = "; Vorlantix demo: a 20 mm square\n" + SQUARE;

// The same square sliced for a Kobra X: orange, then a blue corner, which
// the start maps to the orange and blue spools loaded in slots 2 and 3.
const std::string KOBRA_SLICE =
    "; Vorlantix demo: a 20 mm square in two colours\n" +
    fakes::kobra_two_colour_slice("T0\n" + SQUARE + "T1\nG1 X1 Y1 E5\n");

volatile std::sig_atomic_t stopped = 0;
volatile std::sig_atomic_t switch_off = 0;

void say(const std::string& line) {
  std::cout << "[demo] " << line << std::endl;
}

std::string expires() {
  // A quarter of an hour ahead, as the service gives its jobs.
  std::time_t at = std::time(nullptr) + 15 * 60;
  std::tm utc{};
  ::gmtime_r(&at, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The simulated printer, whichever kind it is.
class DemoPrinter {
 public:
  virtual ~DemoPrinter() = default;
  virtual std::string kind() const = 0;         // the pairing code's kind
  virtual std::string address() const = 0;      // what the connector is told
  virtual std::string key() const = 0;          // empty: none needed
  virtual const std::string& file() const = 0;  // what the demo prints
  virtual void polled() {}                      // the connector polls: paired
  virtual void add_to_start(Json& /*job*/) const {}
  virtual void start_queued() {}  // a start of the upload is queued
  // The file the printer started, once it did.
  virtual std::optional<std::string> started() = 0;
  // Its service stops answering, as a printer switched off.
  virtual void switch_off() = 0;
};

class HttpPrinter : public DemoPrinter {
 public:
  HttpPrinter(std::string kind, std::string habit)
      : kind_(std::move(kind)),
        habit_(std::move(habit)),
        printer_(fakes::make_fake_printer(kind_)) {
    printer_->set_key(KEY);
    if (habit_ == "late-listing") printer_->list_late(std::chrono::milliseconds(150));
    if (habit_ == "full") printer_->set_free_space(100);
  }
  void polled() override {
    if (habit_ == "busy") printer_->set_busy(true);
  }
  void start_queued() override {
    if (habit_ != "late-start") return;
    printer_->answer_late(std::chrono::seconds(20));
    printer_->prints_run(true);
  }
  std::string kind() const override { return kind_; }
  std::string address() const override { return printer_->origin(); }
  std::string key() const override { return KEY; }
  const std::string& file() const override { return GCODE; }
  std::optional<std::string> started() override {
    auto files = printer_->started();
    if (files.empty()) return std::nullopt;
    return files.front();
  }
  void switch_off() override { printer_->http().stop(); }

 private:
  std::string kind_;
  std::string habit_;
  std::unique_ptr<fakes::FakePrinter> printer_;
};

// A Kobra X on a private address of the namespace. It pairs over its HTTP
// service; once the connector polls, its upload service takes that port.
class KobraPrinter : public DemoPrinter {
 public:
  KobraPrinter() : rig_(subnet_.address(40)) {
    fakes::FakeFirmware& firmware = rig_.firmware();
    firmware.set_report("status", Json::parse(R"({"data": {"state": "free"}})"));
    Json info = Json::object();
    info["data"]["urls"]["fileUploadurl"] =
        "http://" + rig_.host() + ":18910/gcode_upload?s=Demo_Upload_Token";
    firmware.set_report("info", info);
    firmware.set_reply("multiColorBox", Json::parse(fakes::KOBRA_FOUR_SPOOLS));
    // Asked after the upload, the printer knows the file by name and size.
    Json held = Json::object();
    held["code"] = 200;
    held["state"] = "success";
    held["data"]["filename"] = UPLOAD_ID + ".gcode";
    held["data"]["file_details"]["file_size"] = KOBRA_SLICE.size();
    firmware.set_reply("file", held);
  }
  std::string kind() const override { return "anycubic-lan"; }
  std::string address() const override { return rig_.host(); }
  std::string key() const override { return ""; }
  const std::string& file() const override { return KOBRA_SLICE; }
  void polled() override {
    if (sink_) return;
    rig_.close_http();
    sink_ = std::make_unique<fakes::FakeUploadSink>(rig_.host());
  }
  void add_to_start(Json& job) const override { job["slots"] = Json::array({2, 3}); }
  void switch_off() override {
    rig_.close_http();
    sink_.reset();
  }
  std::optional<std::string> started() override {
    for (const auto& request : rig_.firmware().requests()) {
      if (request.type == "print") {
        return request.payload["data"].value("filename", std::string("?"));
      }
    }
    return std::nullopt;
  }

 private:
  fakes::TestSubnet subnet_;
  fakes::KobraRig rig_;
  std::unique_ptr<fakes::FakeUploadSink> sink_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string kind = "octoprint";
  int seconds = 60;
  bool stay = false;
  std::string habit;
  std::string code_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--printer" && i + 1 < argc) {
      kind = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--habit" && i + 1 < argc) {
      habit = argv[++i];
    } else if (a == "--stay") {
      stay = true;
    } else if (code_file.empty() && a.rfind("--", 0) != 0) {
      code_file = a;
    } else {
      code_file.clear();
      break;
    }
  }
  const bool known_habit = habit.empty() || habit == "late-listing" || habit == "late-start" ||
                           habit == "busy" || habit == "full";
  if (code_file.empty() || seconds < 1 || !known_habit || (kind == "kobrax" && !habit.empty()) ||
      (kind != "octoprint" && kind != "moonraker" && kind != "prusalink" && kind != "kobrax")) {
    std::cerr << "usage: demo_peers [--printer octoprint|moonraker|prusalink|kobrax] "
                 "[--seconds N] [--stay] [--habit late-listing|late-start|busy|full] CODE_FILE"
              << std::endl;
    return 2;
  }
  if (kind == "kobrax" && !fakes::inside_test_namespace()) {
    std::cerr << "The simulated Kobra X needs a network namespace of its own: run the demo as "
                 "root (tools/demo.sh starts one)."
              << std::endl;
    return 2;
  }
  std::signal(SIGTERM, [](int) { stopped = 1; });
  std::signal(SIGINT, [](int) { stopped = 1; });
  std::signal(SIGUSR1, [](int) { switch_off = 1; });

  // The pairing makes its own token: the stand-in accepts any.
  fakes::FakeCloud cloud("");
  fakes::FakeStorage storage(cloud.http(), LOCAL_FILE);
  std::unique_ptr<DemoPrinter> printer;
  if (kind == "kobrax") {
    printer = std::make_unique<KobraPrinter>();
  } else {
    printer = std::make_unique<HttpPrinter>(kind, habit);
  }
  const std::string& file = printer->file();
  storage.set_content(file);

  std::mutex mutex;
  std::string uploaded_path;
  bool upload_queued = false, start_queued = false;
  cloud.on_call([&](const Json& body) {
    std::lock_guard lock(mutex);
    const std::string action = body.value("action", "");
    if (action == "pair") {
      say("The connector paired with the Vorlantix stand-in.");
    } else if (action == "poll" && !upload_queued) {
      printer->polled();
      upload_queued = true;
      say("The connector polled: printer \"" + body.value("status", std::string("?")) +
          "\". An upload of demo.gcode (" + std::to_string(file.size()) +
          " bytes) is queued in a moment; the connector takes it with its next poll (every "
          "15 s).");
      // Queued after this poll, as a job comes while the connector waits.
      std::thread([&cloud, &file] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        cloud.add_job({{"id", UPLOAD_ID},
                       {"kind", "upload"},
                       {"sha256", fakes::sha256_hex(file)},
                       {"expires", expires()},
                       {"downloadUrl", cloud.origin() + LOCAL_FILE + "?file=demo.gcode"},
                       {"bytes", file.size()}});
      }).detach();
    } else if (action == "result") {
      const std::string job = body.value("jobId", "");
      const std::string status = body.value("status", "");
      if (job == UPLOAD_ID && !start_queued) {
        say("The connector reported the upload: " + status + ".");
        if (status == "succeeded" && body.contains("path") && body["path"].is_string()) {
          start_queued = true;
          uploaded_path = body["path"].get<std::string>();
          say("Queued a start of " + uploaded_path + ".");
          Json start = {{"id", START_ID},
                        {"kind", "start"},
                        {"parentId", UPLOAD_ID},
                        {"path", uploaded_path},
                        {"sha256", fakes::sha256_hex(file)},
                        {"expires", expires()}};
          printer->add_to_start(start);
          printer->start_queued();
          cloud.add_job(start);
        }
      } else if (job == START_ID) {
        say("The connector reported the start: " + status + ".");
      }
    }
  });
  cloud.start();

  Json code = {{"origin", cloud.origin()},
               {"version", 1},
               {"kind", printer->kind()},
               {"secret", hex(std::string(32, '\x5a'))},
               {"id", "de3000a1-0000-4000-8000-0000000000c0"},
               {"label", "Demo printer"}};
  {
    std::ofstream out(code_file);
    out << "VX1." << base64url_encode(json_text(code)) << "\n"
        << printer->address() << "\n"
        << printer->key() << "\n";
  }
  say("Vorlantix stand-in at " + cloud.origin() + "; simulated " +
      (kind == "kobrax" ? std::string("Kobra X") : kind) + " at " + printer->address() + ".");

  auto started = [&] { return printer->started().has_value(); };
  auto accepted = [&] {
    for (const Json& call : cloud.calls("result")) {
      if (call.value("jobId", "") == START_ID) return call.value("status", "") == "succeeded";
    }
    return false;
  };
  bool off = false;
  auto switch_off_when_asked = [&] {
    if (switch_off && !off) {
      off = true;
      printer->switch_off();
      say("The printer was switched off.");
    }
  };
  int status = 1;
  for (int waited = 0; waited < seconds * 10 && !stopped; ++waited) {
    switch_off_when_asked();
    if (accepted() && started()) {
      say("The printer started " + *printer->started() +
          ". The whole relay worked: pairing, upload, verification and start.");
      status = 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (status != 0) {
    say(stopped ? "Stopped." : "The start did not come within " + std::to_string(seconds) + " s.");
  }
  // With --stay the service and printer go on answering until told to stop.
  while (stay && !stopped) {
    switch_off_when_asked();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return status;
}
