#include "bambu.h"

#include "core/constants.h"
#include "core/errors.h"
#include "core/handles.h"
#include "core/json.h"
#include "core/platform.h"
#include "core/text.h"
#include "gateway_kinds.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace vx {
namespace {

constexpr const char* PLATE = "Metadata/plate_1.gcode";
constexpr const char* PROJECT_SETTINGS = "Metadata/project_settings.config";
constexpr const char* SLICE_INFO = "Metadata/slice_info.config";

// Opened read-only: discarding never writes to the package.
using Archive = Handle<zip_t, zip_discard>;
using EntryFile = Handle<zip_file_t, zip_fclose>;

Archive open_archive(const std::filesystem::path& file) {
  // libzip takes UTF-8 names on every platform.
  int error = 0;
  zip_t* archive = zip_open(platform::path_text(file).c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) throw PlainFailure("The package is not a readable ZIP archive.");
  return Archive(archive);
}

// Name to (index, declared uncompressed size), built from the archive's
// directory alone. Fails on the count, repeated names and the declared sum,
// so that nothing larger than MAX_BYTES is ever inflated.
struct Directory {
  struct Entry {
    zip_uint64_t index;
    zip_uint64_t size;
  };
  std::unordered_map<std::string, Entry> entries;
};

Directory read_directory(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) throw PlainFailure("The package's directory cannot be read.");
  if (static_cast<zip_uint64_t>(count) > BAMBU_MAX_ENTRIES)
    throw ConnectorError(BAMBU_ARCHIVE_LIMITS);
  Directory directory;
  std::uint64_t declared = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    // Raw bytes: two names are the same only when their bytes are.
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (name == nullptr || zip_stat_index(archive, index, 0, &stat) != 0 ||
        (stat.valid & ZIP_STAT_SIZE) == 0) {
      throw PlainFailure("The package's directory cannot be read.");
    }
    if (!directory.entries.emplace(name, Directory::Entry{index, stat.size}).second) {
      throw ConnectorError(BAMBU_ARCHIVE_LIMITS);
    }
    if (stat.size > static_cast<std::uint64_t>(MAX_BYTES) - declared) {
      throw ConnectorError(BAMBU_ARCHIVE_LIMITS);
    }
    declared += stat.size;
  }
  return directory;
}

// Hands the entry's bytes to `sink` in pieces. Damaged data (a failed
// inflate or checksum) is a plain failure, and so is an entry that yields
// more than the directory declared: the size limits were judged on that.
template <typename Sink>
void stream_entry(zip_t* archive, const Directory::Entry& entry, Sink&& sink) {
  EntryFile file(zip_fopen_index(archive, entry.index, 0));
  if (!file) throw PlainFailure("A package entry cannot be read.");
  std::vector<char> piece(CHUNK_BYTES);
  zip_uint64_t total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), piece.data(), piece.size());
    if (got < 0) throw PlainFailure("A package entry is damaged.");
    if (got == 0) break;
    total += static_cast<zip_uint64_t>(got);
    if (total > entry.size) throw PlainFailure("A package entry is damaged.");
    sink(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  }
  if (zip_fclose(file.release()) != 0) throw PlainFailure("A package entry is damaged.");
}

// Finds a byte sequence in a stream of pieces, including one that straddles
// two pieces, while holding no more than one piece and a short tail.
class MarkerSearch {
 public:
  explicit MarkerSearch(std::string_view marker) : marker_(marker) {}

  void feed(std::string_view piece) {
    if (found_) return;
    const std::size_t keep = marker_.size() - 1;
    std::string joint = tail_;
    joint.append(piece.substr(0, std::min(piece.size(), keep)));
    if (joint.find(marker_) != std::string::npos || piece.find(marker_) != std::string_view::npos) {
      found_ = true;
      return;
    }
    if (piece.size() >= keep) {
      tail_.assign(piece.substr(piece.size() - keep));
    } else {
      tail_ = joint.substr(joint.size() - std::min(joint.size(), keep));
    }
  }

  bool found() const { return found_; }

 private:
  std::string_view marker_;
  std::string tail_;
  bool found_ = false;
};

// Unicode White_Space over valid UTF-8; a text that cannot be decoded is not
// blank.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!is_white_space(c)) return false;
    i += length;
  }
  return true;
}

void check_printer_identity(zip_t* archive, const Directory::Entry& entry) {
  // Judged on the declared size, before a byte is inflated; stream_entry
  // holds the entry to it.
  if (entry.size > BAMBU_MAX_SETTINGS_BYTES) throw ConnectorError(BAMBU_ARCHIVE_LIMITS);
  std::string text;
  stream_entry(archive, entry, [&](std::string_view piece) { text.append(piece); });
  const Json settings = parse_json(text);
  if (!settings.is_object()) throw PlainFailure("The project settings are not a JSON object.");
  auto model = settings.find("printer_model");
  if (model == settings.end() ||
      (model->is_string() && is_blank(model->get_ref<const std::string&>()))) {
    throw ConnectorError(BAMBU_NO_IDENTITY);
  }
}

void check_plate_complete(zip_t* archive, const Directory::Entry& entry) {
  MarkerSearch search(BAMBU_END_MARKER);
  // The whole entry is read even after the marker turned up, so that its
  // checksum is verified before Bambu Connect gets the package.
  stream_entry(archive, entry, [&](std::string_view piece) { search.feed(piece); });
  if (!search.found()) throw ConnectorError(BAMBU_INCOMPLETE);
}

void copy_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::create_directories(to.parent_path(), error);
  if (error) throw PlainFailure("The hand-off folder cannot be created.");
  // The earlier copy goes first: MinGW's copy_file does not overwrite an
  // existing file.
  std::filesystem::remove(to, error);
  if (!error) std::filesystem::copy_file(from, to, error);
  if (error) {
    // A half-written copy must not be mistaken for a package later.
    std::error_code ignored;
    std::filesystem::remove(to, ignored);
    throw PlainFailure("The package cannot be copied to the hand-off folder.");
  }
}

// The absolute path with every link resolved, in the drive-letter form the
// application expects rather than the extended "\\?\" form.
std::string resolved_path(const std::filesystem::path& copy) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(copy, error);
  if (error) throw PlainFailure("The hand-off copy cannot be resolved.");
  std::string text = platform::path_text(resolved);
  if (text.size() > 6 && text.compare(0, 4, "\\\\?\\") == 0 && text[5] == ':') text.erase(0, 4);
  return text;
}

}  // namespace

bool bambu_installed() {
  try {
    return bambu_command_registered();
  } catch (...) {
    return false;
  }
}

void validate_bambu_package(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) throw PlainFailure("The package cannot be read.");
  if (size > static_cast<std::uintmax_t>(MAX_BYTES)) throw ConnectorError(BAMBU_TOO_LARGE);

  Archive archive = open_archive(file);
  const Directory directory = read_directory(archive.get());
  for (const char* required : {PLATE, PROJECT_SETTINGS, SLICE_INFO}) {
    if (!directory.entries.contains(required)) throw ConnectorError(BAMBU_MODEL_ONLY);
  }
  check_printer_identity(archive.get(), directory.entries.at(PROJECT_SETTINGS));
  check_plate_complete(archive.get(), directory.entries.at(PLATE));
}

std::string bambu_handoff_uri(std::string_view resolved_path, std::string_view name) {
  return "bambu-connect://import-file?path=" + percent_encode(resolved_path, false) +
         "&name=" + percent_encode(name, false) + "&version=1.0.0";
}

std::string bambu_handoff(const std::filesystem::path& directory, const std::filesystem::path& file,
                          const std::string& name, const BambuShell& shell) {
  if (!is_job_file_name(name, ".gcode.3mf")) throw ConnectorError(BAMBU_NAME_REQUIRED);
  if (!shell.installed()) throw ConnectorError(BAMBU_NOT_INSTALLED);
  validate_bambu_package(file);
  const std::filesystem::path copy = directory / BAMBU_IMPORTS / name;
  copy_replacing(file, copy);
  shell.open(bambu_handoff_uri(resolved_path(copy), name));
  return name;
}

StatusPair BambuGateway::status() {
  if (!shell_.installed()) throw ConnectorError(BAMBU_NOT_INSTALLED);
  return {PrinterState::ready, record_.kind->device};
}

UploadReceipt BambuGateway::do_upload(const std::filesystem::path& file, const std::string& name,
                                      const SendingMark& sending) {
  // Handed over means possibly sent: even a refusal of the name counts.
  if (sending) sending();
  return {bambu_handoff(record_.directory, file, name, shell_), std::nullopt};
}

std::optional<std::string> BambuGateway::do_start(const std::string&, const StartOptions&,
                                                  const SendingMark&) {
  throw ConnectorError(BAMBU_START_IN_APP);
}

}  // namespace vx
