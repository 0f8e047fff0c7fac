// Each printer kind's replies to status, upload and start
// (connector/gateways: OctoPrint, Moonraker, PrusaLink, and the Kobra X
// identity check of a printer without a LAN pairing), through the real
// gateways with the replay transport answering every request from the input.
// Also the identity rules the subnet search applies to a probed reply.
//
// Input: the kind ('0' OctoPrint, '1' Moonraker, '2' PrusaLink, '3' Kobra
// X), the operation ('0' status, '1' upload, '2' start, '3' identity rules),
// then the replies separated by 0x1e; a start takes the printer path first.
//
// A gateway may fail only with the connector's failure kinds; an upload that
// succeeds returns a plain relative path.
#include "fuzz_support.h"

#include "core/addresses.h"
#include "core/errors.h"
#include "gateways/gateway.h"
#include "gateways/gateway_kinds.h"
#include "kobra/kobra_lan.h"

#include <cstdlib>
#include <string>

namespace {

namespace fs = std::filesystem;
using vx::Json;

const char* const KINDS[] = {"octoprint", "moonraker", "prusalink", "anycubic-lan"};
const char* const URLS[] = {"http://127.0.0.1:5000", "http://127.0.0.1:7125", "http://127.0.0.1",
                            "127.0.0.1"};
const std::string NAME = "00000000-0000-4000-8000-000000000002.gcode";

const fs::path& gcode() {
  static const fs::path file = [] {
    fs::path folder = vx::fuzz::scratch() / "gateways";
    fs::create_directories(folder);
    fs::path f = folder / "job.gcode";
    vx::fuzz::write_file(f, "G28\nG1 X10 Y10 E0.5\nM104 S200\n");
    return f;
  }();
  return file;
}

std::unique_ptr<vx::Gateway> gateway(std::size_t kind, bool with_key) {
  Json r = Json::object();
  r["origin"] = "https://vorlantix.com";
  r["version"] = 1;
  r["kind"] = KINDS[kind];
  r["id"] = "c0ffee00-0000-4000-8000-000000000001";
  r["url"] = URLS[kind];
  r["apiKey"] = with_key ? "key" : "";
  r["username"] = "";
  // No Kobra X pairing store here: the gateway checks identity only.
  r["dataDir"] = (vx::fuzz::scratch() / "gateways").string();
  return vx::make_gateway(vx::connection_record(r));
}

void identity_rules(std::string_view text) {
  Json reply;
  try {
    reply = vx::parse_json(text);
  } catch (const vx::ConnectorError&) {
    return;
  }
  try {
    (void)vx::OctoPrintGateway::identifies(reply);
  } catch (const vx::PlainFailure&) {
  }
  try {
    (void)vx::MoonrakerGateway::identifies(reply);
  } catch (const vx::PlainFailure&) {
  }
  (void)vx::PrusaLinkGateway::identifies(reply);
  try {
    (void)vx::kobra::kobra_identity(reply);
  } catch (const vx::ConnectorError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vx::fuzz::text(data, size);
  const std::size_t kind = vx::fuzz::pick(input, 4);
  const std::size_t operation = vx::fuzz::pick(input, 5);
  if (operation == 3) {
    identity_rules(input);
    return 0;
  }
  const fs::path& file = gcode();
  auto all = vx::fuzz::pieces(input);
  try {
    auto printer = gateway(kind, operation != 1);
    switch (operation) {
      case 0: {
        vx::fuzz::serve_pieces(all, 0);
        vx::StatusPair pair = printer->status();
        // A check that answers names a state; only a failed one is "error".
        if (pair.state == vx::PrinterState::error) std::abort();
        break;
      }
      case 1: {
        vx::fuzz::serve_pieces(all, 0);
        bool marked = false;
        std::string path = printer->upload(file, NAME, [&] { marked = true; }).path;
        // Whatever the printer answered, the path it named is plain.
        (void)vx::safe_path(Json(path));
        if (!marked) std::abort();
        break;
      }
      case 4: {
        // The read-only questions that settle an open outcome: whatever
        // the printer answers, a path it names is plain and a size is a
        // count.
        vx::fuzz::serve_pieces(all, 0);
        if (!printer->can_be_asked()) break;
        if (auto listed = printer->listed_upload(NAME)) {
          (void)vx::safe_path(Json(listed->path));
          if (listed->bytes && *listed->bytes < 0) std::abort();
        }
        if (auto printing = printer->printing_file()) (void)vx::safe_path(Json(*printing));
        if (auto free = printer->free_space(); free && *free < 0) std::abort();
        break;
      }
      default:
        vx::fuzz::serve_pieces(all, 1);
        (void)printer->start(std::string(vx::fuzz::piece(all, 0)), vx::StartOptions{});
        break;
    }
  } catch (const vx::ConnectorError&) {
  } catch (const vx::PlainFailure&) {
  } catch (const vx::HttpStatusError&) {
  } catch (const vx::NetworkError&) {
  } catch (const vx::StorageError&) {
  }
  return 0;
}
