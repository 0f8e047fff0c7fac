// The pairing code and the saved connection record (core/pairing,
// core/settings): the code as pasted, the JSON inside a well-formed code, a
// saved record as the window reloads it, a sealed settings file and a
// damaged one, the Kobra X pairing store, and base64url.
//
// Each step may fail only as its header says; a record a code gave is
// checked again as the window checks a saved one, and base64url text decodes
// back to its bytes.
#include "fuzz_support.h"

#include "core/errors.h"
#include "core/pairing.h"
#include "core/settings.h"
#include "core/text.h"
#include "gateways/gateway.h"
#include "kobra/kobra_pairing.h"

#include <cstdlib>
#include <string>

namespace {

namespace fs = std::filesystem;
using vx::Json;

void code(std::string_view text, bool development) {
  try {
    Json record = vx::pairing_code(text, development);
    if (!record.is_object()) std::abort();
    record.erase("secret");
    vx::check_saved_record(record, development);
  } catch (const vx::ConnectorError&) {
  } catch (const vx::PlainFailure&) {
  }
}

// A saved record as startup.cpp handles it: the code rules, then the
// gateway made from it (which sends nothing).
void saved(const Json& record, bool development) {
  try {
    vx::check_saved_record(record, development);
    (void)vx::make_gateway(vx::connection_record(record));
  } catch (const vx::ConnectorError&) {
  } catch (const vx::PlainFailure&) {
  }
}

void settings_file(std::string_view bytes, bool seal, bool development) {
  const fs::path folder = vx::fuzz::scratch() / "settings";
  const fs::path store = vx::fuzz::scratch() / "store";
  fs::create_directories(folder);
  fs::create_directories(store / vx::kobra::PAIRING_STORE_FOLDER);
  std::string content = seal ? vx::protect(std::string(bytes)) : std::string(bytes);
  vx::fuzz::write_file(folder / vx::SETTINGS_FILE, content);
  vx::fuzz::write_file(store / vx::kobra::PAIRING_STORE_FOLDER / vx::SETTINGS_FILE, content);
  try {
    auto record = vx::load_config(folder);
    if (!record) std::abort();
    saved(*record, development);
  } catch (const vx::StorageError&) {
  } catch (const vx::ConnectorError&) {
  }
  try {
    (void)vx::kobra::stored_pairing(store, "http://192.168.1.50:18910");
  } catch (const vx::StorageError&) {
  } catch (const vx::ConnectorError&) {
  }
}

void base64url(std::string_view text) {
  try {
    std::string bytes = vx::base64url_decode(text);
    if (vx::base64url_decode(vx::base64url_encode(bytes)) != bytes) std::abort();
  } catch (const vx::ConnectorError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vx::fuzz::text(data, size);
  std::size_t which = vx::fuzz::pick(input, 10);
  // Odd cases in development mode, where a local origin is accepted too.
  const bool development = which % 2 == 1;
  switch (which / 2) {
    case 0:
      code(vx::trim(input), development);
      break;
    case 1:
      // The JSON inside a code of the right form.
      code(vx::CODE_PREFIX + vx::base64url_encode(input), development);
      break;
    case 2: {
      Json record;
      try {
        record = vx::parse_json(input);
      } catch (const vx::ConnectorError&) {
        return 0;
      }
      saved(record, development);
      break;
    }
    case 3:
      settings_file(input, true, development);
      break;
    default:
      if (development) {
        settings_file(input, false, false);
      } else {
        base64url(input);
      }
      break;
  }
  return 0;
}
