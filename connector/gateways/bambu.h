// The Bambu Connect hand-off. For the kind "bambu-connect" the connector never
// talks to a printer: it checks a sliced package (a G-code 3MF, which is a ZIP
// archive), copies it into "Bambu imports" under the data folder and hands the
// copy to the Bambu Connect desktop application through its
// "bambu-connect://import-file?" URI. The application then owns the choice of
// printer and the start, so a start from the connector always refuses.
//
// Thread-safety: only the thread that owns the gateway calls these; nothing
// here keeps state.
#pragma once

#include "texts/sentence.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vx {

inline constexpr const char* BAMBU_IMPORTS = "Bambu imports";

inline constexpr Sentence BAMBU_NOT_INSTALLED{SentenceId::gateways_bambu_not_installed};
inline constexpr Sentence BAMBU_NAME_REQUIRED{SentenceId::gateways_bambu_name_required};
inline constexpr Sentence BAMBU_TOO_LARGE{SentenceId::gateways_bambu_too_large};
inline constexpr Sentence BAMBU_ARCHIVE_LIMITS{SentenceId::gateways_bambu_archive_limits};
inline constexpr Sentence BAMBU_MODEL_ONLY{SentenceId::gateways_bambu_model_only};
inline constexpr Sentence BAMBU_NO_IDENTITY{SentenceId::gateways_bambu_no_identity};
inline constexpr Sentence BAMBU_INCOMPLETE{SentenceId::gateways_bambu_incomplete};
inline constexpr Sentence BAMBU_START_IN_APP{SentenceId::gateways_bambu_start_in_app};

// Limits of a package beside MAX_BYTES. The project settings are read
// whole to parse them, so their entry has a bound of its own, far above the
// tens of kilobytes a slicer writes: a small package could otherwise
// declare, and inflate to, hundreds of megabytes of settings.
inline constexpr std::size_t BAMBU_MAX_ENTRIES = 1000;
inline constexpr std::uint64_t BAMBU_MAX_SETTINGS_BYTES = 1048576;
// The slicer writes this after the last executable line of a plate; without it
// the plate was cut short.
inline constexpr std::string_view BAMBU_END_MARKER = "; EXECUTABLE_BLOCK_END";

// True when the Bambu Connect application has registered its URI scheme on
// this computer. Never fails; always false outside Windows.
bool bambu_installed();

// Checks that `file` is a complete sliced package Bambu Connect can import.
// Every size limit is checked from the archive's directory before any entry is
// read. Fails with the ConnectorError of the first requirement broken;
// MalformedJsonError for project settings that are not JSON; a plain failure
// for a file that is not a readable ZIP archive or holds damaged data.
void validate_bambu_package(const std::filesystem::path& file);

// "bambu-connect://import-file?path=..&name=..&version=1.0.0" for a copy at
// `resolved_path` (absolute, UTF-8) named `name`; both values percent-encoded
// with nothing but ASCII letters, digits, "_", ".", "-" and "~" left as is.
std::string bambu_handoff_uri(std::string_view resolved_path, std::string_view name);

// ---- platform seam: one definition per platform ----

// True when the URI scheme's open command is registered with a non-empty text.
// May fail; bambu_installed turns every failure into false.
bool bambu_command_registered();

// Opens `uri` through the system shell with the default verb and a normal
// window.
void shell_open_uri(const std::string& uri);

// The two facilities of the operating system the hand-off needs. The defaults
// are the real ones; tests replace them.
struct BambuShell {
  std::function<bool()> installed = bambu_installed;
  // Hands the URI to the application registered for its scheme and returns as
  // soon as the shell accepted it; a refusal is a plain failure.
  std::function<void(const std::string& uri)> open = shell_open_uri;
};

// The upload: checks the name (a job id and ".gcode.3mf"), that Bambu Connect
// is installed and the package, copies `file` into `directory`/"Bambu imports"
// under `name` (replacing an earlier copy) and opens the hand-off URI for the
// copy. Returns `name`. A failure before the copy leaves the hand-off folder
// untouched; a failure after it leaves the copy in place.
std::string bambu_handoff(const std::filesystem::path& directory, const std::filesystem::path& file,
                          const std::string& name, const BambuShell& shell = {});

}  // namespace vx
