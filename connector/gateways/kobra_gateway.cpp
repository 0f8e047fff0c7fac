#include "core/errors.h"
#include "core/platform.h"
#include "core/settings.h"
#include "core/text.h"
#include "gateway_kinds.h"
#include "kobra/kobra_lan.h"
#include "kobra/kobra_start.h"
#include "kobra/kobra_status.h"
#include "kobra/kobra_upload.h"

#include <fstream>
#include <sstream>

namespace vx {

std::optional<kobra::PairingRecord> KobraGateway::pairing() const {
  return kobra::stored_pairing(record_.directory, record_.url);
}

StatusPair KobraGateway::status() {
  telemetry_.reset();
  auto store = pairing();
  if (!store) {
    kobra::kobra_identity(request("/info"));
    return {PrinterState::identified, record_.kind->device};
  }
  const kobra::Credentials& credentials = store->credentials;
  Json reading = kobra::read_status(record_.url, credentials);
  auto job_state = reading.find("jobState");
  bool idle = job_state != reading.end() && *job_state == "idle";
  if (idle) {
    if (!spools_ || clock_() - spools_at_ > SPOOL_CACHE_TIME) {
      try {
        spools_ = kobra::spool_snapshot(
            kobra::exchange(record_.url, credentials, "multiColorBox", "getInfo"));
        spools_at_ = clock_();
      } catch (...) {
        // The reading goes out without spools; the next idle check asks again.
        spools_.reset();
      }
    }
    if (spools_) reading["builtInSpools"] = kobra::spool_json(*spools_);
  }
  telemetry_ = std::move(reading);
  return {idle ? PrinterState::ready : PrinterState::busy, record_.kind->device};
}

std::filesystem::path KobraGateway::sidecar(const std::string& name) const {
  // The extension is added, not swapped: "a.gcode" gets "a.gcode.json".
  return record_.directory / UPLOADS_FOLDER / (name + ".json");
}

UploadReceipt KobraGateway::do_upload(const std::filesystem::path& file, const std::string& name,
                                      const SendingMark& sending) {
  auto store = pairing();
  if (!store) throw ConnectorError(PAIR_FIRST);
  // A slice the printer cannot print is refused before it hears of it.
  kobra::SliceMetadata metadata = kobra::file_metadata(file);
  // The sidecar is written before the upload goes out: an upload whose
  // answer never comes may still be found on the printer later, and its
  // start needs the record. It replaces an older one whole, so that a start
  // never reads half a record. It holds no secret (the file's digests, size
  // and colours), so it keeps the modes new files get.
  const std::filesystem::path target = sidecar(name);
  const std::string file_name = platform::path_text(target.filename());
  const std::string temp_name = file_name + ".tmp";
  replace_data_file(target.parent_path(), file_name.c_str(), temp_name.c_str(),
                    json_text(kobra::slice_metadata_json(metadata)), FileAccess::default_modes);
  kobra::UploadSeams seams;
  bool sent = false;
  seams.sending = [&sending, &sent] {
    sending();
    sent = true;
  };
  seams.sent = [&sending](std::int64_t bytes) { sending.sent(bytes); };
  if (record_.upload_wait) seams.wait = *record_.upload_wait;
  try {
    return {kobra::upload_file(record_.url, store->credentials, file, name, seams), std::nullopt};
  } catch (...) {
    // Refused before anything left: no upload of this name can start.
    if (!sent) {
      std::error_code ignored;
      std::filesystem::remove(target, ignored);
    }
    throw;
  }
}

namespace {

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw PlainFailure("The upload record could not be read.");
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) throw PlainFailure("The upload record could not be read.");
  return text.str();
}

}  // namespace

std::optional<ListedFile> KobraGateway::listed_upload(const std::string& name) {
  auto store = pairing();
  if (!store) throw ConnectorError(PAIR_THIS_FIRST);
  Json file = Json::object();
  file["root"] = "local";
  file["filename"] = name;
  const Json details =
      kobra::exchange(record_.url, store->credentials, "file", "fileDetails", file);
  const Json* named = reply_member(details, "data.filename");
  if (!kobra::accepted(details) || named == nullptr || !named->is_string() ||
      named->get_ref<const std::string&>() != name) {
    throw PlainFailure("The printer's file details do not name the upload.");
  }
  return ListedFile{name, byte_count(reply_member(details, "data.file_details.file_size"))};
}

std::optional<std::string> KobraGateway::do_start(const std::string& path,
                                                  const StartOptions& options,
                                                  const SendingMark& sending) {
  if (!is_job_file_name(path, ".gcode")) throw ConnectorError(VERIFIED_UPLOAD_REQUIRED);
  auto store = pairing();
  if (!store) throw ConnectorError(PAIR_THIS_FIRST);
  const Json recorded = parse_json(read_text(sidecar(path)));
  auto sha256 = recorded.is_object() ? recorded.find("sha256") : recorded.end();
  if (sha256 == recorded.end() || !sha256->is_string() || !options.sha256 ||
      sha256->get_ref<const std::string&>() != *options.sha256) {
    throw ConnectorError(UPLOAD_MISMATCH);
  }
  // The sidecar and the job's slots become the typed target here, where
  // they enter the adapter; a start job carries its slots as the job's JSON.
  kobra::StartTarget target = kobra::start_target(path, recorded, options.slots.value_or(Json()));
  kobra::StartSeams seams;
  seams.clock = clock_;
  seams.sending = [&sending] { sending(); };
  return kobra::start_print(record_.url, store->credentials, target,
                            options.expires.value_or(ExpiryTime{}), seams);
}

}  // namespace vx
