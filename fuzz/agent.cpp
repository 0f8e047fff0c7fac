// The agent's handling of the service's poll reply and of a job
// (connector/agent): the real Agent with its real journal, driven through
// its seams (AgentSeams: a gateway that records, a fixed clock, no pause)
// while the replay transport answers the service's agent endpoint and the
// transfer download from the input. Also the telemetry line of a reading.
//
// The loop must end by itself when the replies run out (the service then
// answers 401), and `execute` may pass out only what its header allows.
#include "fuzz_support.h"

#include "agent/agent.h"
#include "agent/journal.h"
#include "core/errors.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using vx::Json;

const std::string CONNECTION = "c0ffee00-0000-4000-8000-000000000001";
// The upload the journal holds from the start, so that start jobs can find
// it: job id, digest and printer path.
const std::string UPLOADED = "00000000-0000-4000-8000-000000000001";
const std::string UPLOADED_SHA = std::string(64, 'a');
const std::string UPLOADED_PATH = "local/" + UPLOADED + ".gcode";

// A gateway that takes everything (or refuses everything) and sends nothing.
struct FuzzGateway : vx::Gateway {
  FuzzGateway(bool fails, bool kobra) : fails_(fails), kobra_(kobra) {}
  vx::StatusPair status() override {
    if (fails_) throw vx::NetworkError("refused");
    return {vx::PrinterState::ready, "Fuzz"};
  }
  vx::UploadReceipt do_upload(const fs::path&, const std::string& name,
                              const vx::SendingMark& sending) override {
    if (sending) sending();
    if (fails_) throw vx::ConnectorError("Printer did not confirm the upload.");
    return {"local/" + name, std::nullopt};
  }
  std::optional<std::string> do_start(const std::string& path, const vx::StartOptions&,
                                      const vx::SendingMark& sending) override {
    if (sending) sending();
    if (fails_) throw vx::ConnectorError("refused");
    return path;
  }
  std::optional<Json> telemetry() const override {
    if (!kobra_ || fails_) return std::nullopt;
    Json reading = Json::object();
    reading["jobState"] = "idle";
    reading["nozzleC"] = 21.5;
    reading["bedC"] = 20;
    return reading;
  }
  bool fails_;
  bool kobra_;
};

struct Setup {
  fs::path folder;
  fs::path journal_template;
};

const Setup& setup() {
  static const Setup made = [] {
    Setup s;
    s.folder = vx::fuzz::scratch() / "agent";
    fs::create_directories(s.folder);
    s.journal_template = s.folder / "journal-template.sqlite";
    vx::Journal journal(s.journal_template);
    journal.record({.id = UPLOADED,
                    .connection = CONNECTION,
                    .kind = "upload",
                    .hash = UPLOADED_SHA,
                    .recorded_ms = 0,
                    .bytes = {}});
    journal.write_outcome(UPLOADED, vx::JobOutcome::succeeded, UPLOADED_PATH);
    return s;
  }();
  return made;
}

Json record(const std::string& kind, const fs::path& folder) {
  Json r = Json::object();
  r["origin"] = "http://localhost:3000";
  r["version"] = 1;
  r["kind"] = kind;
  r["id"] = CONNECTION;
  r["url"] = "http://127.0.0.1:5000";
  r["apiKey"] = "";
  r["username"] = "";
  r["token"] = std::string(64, 'a');
  r["development"] = true;
  r["dataDir"] = folder.string();
  return r;
}

std::unique_ptr<vx::Agent> make_agent(const std::string& kind, bool fails) {
  const Setup& s = setup();
  // A fresh journal per input, holding only the one upload: every input
  // runs the same way however often it is replayed.
  const fs::path journal = s.folder / "transfers.sqlite";
  fs::copy_file(s.journal_template, journal, fs::copy_options::overwrite_existing);
  vx::AgentSeams seams;
  bool kobra = kind == "anycubic-lan";
  seams.make_gateway = [fails, kobra](const vx::ConnectionRecord&) {
    return std::make_unique<FuzzGateway>(fails, kobra);
  };
  seams.wait = std::chrono::milliseconds(0);
  // 2023-11-14T22:13:20Z
  seams.clock = [] { return vx::WallTime(std::chrono::milliseconds(1700000000000LL)); };
  seams.open_journal = [journal](const fs::path&) {
    return std::make_unique<vx::Journal>(journal);
  };
  return std::make_unique<vx::Agent>(
      vx::connection_record(record(kind, s.folder)), [](const vx::StatusLine&) {}, s.folder, seams);
}

const char* const KINDS[] = {"octoprint", "anycubic-lan", "bambu-connect"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vx::fuzz::text(data, size);
  // 0-2 the loop, 3-5 the loop with a refusing gateway, 6-8 one job, 9-11
  // one job with a refusing gateway, each for OctoPrint, Kobra X and Bambu
  // Connect; 12 the telemetry line.
  std::size_t which = vx::fuzz::pick(input, 13);
  if (which == 12) {
    // The status line of a telemetry reading, whatever the reading holds.
    try {
      (void)vx::telemetry_line(vx::parse_json(input));
    } catch (const vx::ConnectorError&) {
    }
    return 0;
  }
  const std::string kind = KINDS[which % 3];
  const bool loop = which < 6;
  const bool fails = (which / 3) % 2 == 1;
  auto all = vx::fuzz::pieces(input);
  auto agent = make_agent(kind, fails);
  const vx::StopFlag never;  // the loop ends on the 401 alone
  if (loop) {
    // Poll replies, downloads and result replies in the order the loop
    // asks; then 401, which ends the loop.
    vx::fuzz::serve_pieces(all, 0, 401);
    agent->run(never);
    return 0;
  }
  Json job;
  try {
    job = vx::parse_json(vx::fuzz::piece(all, 0));
  } catch (const vx::ConnectorError&) {
    return 0;
  }
  vx::fuzz::serve_pieces(all, 1);
  try {
    vx::Outcome outcome = agent->execute(job, never);
    // Only a recorded outcome carries a path, and only a success has one.
    if (outcome.path && outcome.status != vx::JobOutcome::succeeded) std::abort();
  } catch (const vx::PlainFailure&) {
    // A job without id, kind or sha256.
  } catch (const vx::StorageError&) {
    // The journal.
  }
  return 0;
}
