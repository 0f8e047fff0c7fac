// The Kobra X slice check: which G-code files the connector may print
// directly on a Kobra X, and the slice metadata of an accepted one.
//
// `file_metadata` reads the file once, front to back, in pieces of `piece`
// bytes, and never changes it. While reading it validates UTF-8, finds the
// config and executable blocks, keeps the setting lines the check reads, notes
// the tool numbers of the executable block and computes SHA-256 and MD5 (MD5
// on a worker thread). Memory stays flat whatever the file's size: a few
// pieces in flight and at most VALUE_LIMIT bytes per kept setting.
//
// What counts as what:
//  - A line ends at a line feed only. A block starts at a line that is exactly
//    "; CONFIG_BLOCK_START" (or "; EXECUTABLE_BLOCK_START"), with an optional
//    carriage return, ended by a line feed; it ends at the first later line
//    that is exactly the matching END marker, with an optional carriage
//    return, ended by a line feed or by the end of the file. A START line
//    inside a block is text of that block. The two kinds of block are found
//    independently of each other, so an executable marker inside the config
//    block still counts.
//  - A setting line of the config block is "; KEY = VALUE"; the value runs to
//    the first carriage return or the end of the line and may be empty.
//  - A tool line of the executable block starts with optional blanks
//    (space, tab, carriage return, form feed, vertical tab), then "T", decimal
//    digits and a character that is not an ASCII letter, digit or "_" (or the
//    end of the line). Blanks, digits and letters are ASCII only, and so is
//    upper-casing of colours: slicer output is ASCII.
//  - Purge volumes: each piece of flush_volumes_matrix between commas is
//    optional blanks (space, tab, form feed, vertical tab), an optional sign,
//    and digits with an optional point and exponent ("5.", ".5", "1e-3"), or
//    inf, infinity or nan in any case; nothing else (no underscores, no hex).
//    The number is the nearest double, so 1e400 is infinite and 1e-400 is 0.
//
// Failures: ConnectorError with one of the sentences below, or with the
// UTF-8 decoder's wording of vx::require_utf8 ("Text is not valid UTF-8
// (byte N)."). A file that cannot be opened or read fails with
// std::system_error carrying the operating system's error, which is not a
// ConnectorError.
//
// Thread-safety: no shared state between calls; each call blocks its caller
// and runs one worker thread of its own until it returns or throws.
#pragma once

#include "texts/sentence.h"

#include "core/constants.h"
#include "core/errors.h"
#include "core/json.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vx::kobra {

inline constexpr Sentence MISSING_SLICE_METADATA{SentenceId::kobra_missing_slice_metadata};
inline constexpr Sentence KOBRA_SCOPE{SentenceId::kobra_kobra_scope};
inline constexpr Sentence TOOLS_MISMATCH{SentenceId::kobra_tools_mismatch};
inline constexpr Sentence INVALID_PURGE{SentenceId::kobra_invalid_purge};
inline constexpr Sentence PRIME_TOWER_REQUIRED{SentenceId::kobra_prime_tower_required};

inline constexpr const char* KOBRA_PRINTER_PROFILE = "Anycubic Kobra X 0.4 nozzle";

// The slice metadata of a checked G-code file, kept beside its upload for
// the start.
struct SliceMetadata {
  std::string sha256;                  // lower-case hex
  std::string md5;                     // lower-case hex
  std::uint64_t size = 0;              // bytes
  std::vector<std::string> colors;     // "#RRGGBB", in tool order
  std::vector<std::string> materials;  // "PLA" per colour
};

// The stored form: {"sha256", "md5", "size", "colors", "materials"} in that
// order.
Json slice_metadata_json(const SliceMetadata& metadata);

// Checks the G-code file and returns its slice metadata. `piece` is the read
// size, the connector's by default (0 is std::invalid_argument). Fails with
// StoppedError once the calling thread's stop flag is set (StopScope).
SliceMetadata file_metadata(const std::filesystem::path& file, std::size_t piece = CHUNK_BYTES);

// The config block's setting lines for the keys the check reads:
// filament_colour, printer_settings_id, nozzle_diameter, extruder_colour,
// filament_type, flush_volumes_matrix and enable_prime_tower.
//
// A value longer than VALUE_LIMIT bytes is kept as its first VALUE_LIMIT bytes
// followed by a line feed. No setting line can hold a line feed, and every
// value the check accepts is a few dozen bytes, so the kept text fails exactly
// the rules the whole value fails: it equals no expected text and splits into
// no valid colour or material. flush_volumes_matrix is judged while it is read
// and never from the kept text, so a matrix of any length gets its exact
// decision.
//
// Thread-safety: const access from several threads is safe.
class SliceSettings {
 public:
  static constexpr std::size_t VALUE_LIMIT = 65536;
  static constexpr std::size_t KEY_COUNT = 7;
  static const std::array<std::string_view, KEY_COUNT> KEYS;

  // The value of the key's only setting line. Fails with ConnectorError
  // MISSING_SLICE_METADATA when the config block has no such line or more
  // than one, and with std::invalid_argument for a key the check never reads.
  const std::string& row(std::string_view key) const;

 private:
  friend class SliceReader;  // fills the lines in during its one pass

  struct Line {
    int count = 0;  // counts up to 2: more than one is ambiguous
    std::string value;
  };
  std::array<Line, KEY_COUNT> lines_;
};

}  // namespace vx::kobra
