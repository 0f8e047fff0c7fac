#include "kobra/kobra_slice.h"

#include "core/digest.h"
#include "core/handles.h"
#include "core/stop_flag.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace vx::kobra {

// The settings the checks read, in the order of SliceSettings::KEYS.
enum class SettingKey {
  filament_colour,
  printer_settings_id,
  nozzle_diameter,
  extruder_colour,
  filament_type,
  flush_volumes_matrix,
  enable_prime_tower,
};

constexpr std::size_t index_of(SettingKey key) {
  return static_cast<std::size_t>(key);
}

const std::array<std::string_view, SliceSettings::KEY_COUNT> SliceSettings::KEYS = {
    "filament_colour", "printer_settings_id",  "nozzle_diameter",    "extruder_colour",
    "filament_type",   "flush_volumes_matrix", "enable_prime_tower",
};

const std::string& SliceSettings::row(std::string_view key) const {
  auto it = std::find(KEYS.begin(), KEYS.end(), key);
  if (it == KEYS.end()) throw std::invalid_argument("The slice check does not keep this setting.");
  const Line& line = lines_[static_cast<std::size_t>(it - KEYS.begin())];
  if (line.count != 1) throw ConnectorError(MISSING_SLICE_METADATA);
  return line.value;
}

namespace {

// The line starts of setting lines: "; ", the key, " = ".
const std::array<std::string, SliceSettings::KEY_COUNT> SETTING_PREFIXES = [] {
  std::array<std::string, SliceSettings::KEY_COUNT> out;
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k] = "; " + std::string(SliceSettings::KEYS[k]) + " = ";
  }
  return out;
}();

constexpr std::string_view CONFIG_START = "; CONFIG_BLOCK_START";
constexpr std::string_view CONFIG_END = "; CONFIG_BLOCK_END";
constexpr std::string_view EXECUTABLE_START = "; EXECUTABLE_BLOCK_START";
constexpr std::string_view EXECUTABLE_END = "; EXECUTABLE_BLOCK_END";

constexpr const char* DIGEST_FAILED = "The digest could not be computed.";

// The longest line start the reader must see whole: every marker with its
// carriage return and every setting prefix fit.
constexpr std::size_t HEAD = 32;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_word(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_line_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}
bool is_value_blank(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

// One of the two block searches. Blocks never overlap and a START line inside
// a block is text, so the search is a two-state walk over the lines; a START
// without a later END is no block, and then no later START can have one
// either.
class BlockSearch {
 public:
  BlockSearch(std::string_view start, std::string_view end) : start_(start), end_(end) {}

  // True while the lines belong to the first block, the only one that can be
  // used: a second block makes the file ambiguous.
  bool in_first_block() const { return inside_ && found_ == 0; }
  int found() const { return found_; }

  // `head` holds the line's first bytes (up to HEAD), `length` its length
  // without the line feed.
  void line(std::string_view head, std::size_t length, bool terminated) {
    if (!inside_) {
      inside_ = terminated && is_marker(start_, head, length);
    } else if (is_marker(end_, head, length)) {
      inside_ = false;
      found_ = std::min(found_ + 1, 2);
    }
  }

 private:
  static bool is_marker(std::string_view marker, std::string_view head, std::size_t length) {
    if (length == marker.size()) return head == marker;
    return length == marker.size() + 1 && head.substr(0, marker.size()) == marker &&
           head[marker.size()] == '\r';
  }

  std::string_view start_, end_;
  bool inside_ = false;
  int found_ = 0;
};

// What a purge volume is to the purge rules.
enum class Volume { zero, positive, unfit /* infinite, not a number, or below 0 */ };

// Reads one comma-separated purge volume byte by byte, however long it is:
// it keeps the sign, the first SIGNIFICANT significant digits, whether a
// later digit was not 0, and the decimal exponent. Every midpoint between two
// doubles has fewer than 770 significant digits, so those are enough to round
// to the same double as the whole text does.
class VolumeReader {
 public:
  void feed(char c) {
    switch (phase_) {
      case Phase::lead:
      case Phase::sign:
        number_start(c);
        return;
      case Phase::integer:
      case Phase::point:
      case Phase::fraction:
        mantissa(c);
        return;
      case Phase::exponent_mark:
      case Phase::exponent_sign:
      case Phase::exponent:
        exponent_part(c);
        return;
      case Phase::word:
        if (is_letter(c)) {
          letter(c);
        } else if (is_value_blank(c) && is_special_word()) {
          phase_ = Phase::trail;
        } else {
          phase_ = Phase::invalid;
        }
        return;
      case Phase::trail:
        if (!is_value_blank(c)) phase_ = Phase::invalid;
        return;
      case Phase::invalid:
        return;
    }
  }

  // The volume, or nothing when the piece is not a number.
  std::optional<Volume> finish() const {
    switch (phase_) {
      case Phase::integer:
      case Phase::fraction:
      case Phase::exponent:
        break;
      case Phase::trail:
        if (!word_.empty()) return Volume::unfit;  // inf or nan before the blanks
        break;
      case Phase::word:
        if (is_special_word()) return Volume::unfit;
        return std::nullopt;
      default:
        return std::nullopt;
    }
    if (digits_.empty()) return Volume::zero;  // -0 is not below 0
    std::int64_t exponent = scale_ + (exponent_negative_ ? -exponent_ : exponent_);
    // The value is 0.DIGITS times ten to `exponent`: beyond these bounds it
    // is certainly infinite or certainly rounds to 0.
    if (exponent > 400) return Volume::unfit;
    if (exponent < -400) return Volume::zero;
    std::string text = "0." + digits_ + (sticky_ ? "1" : "") + "e" + std::to_string(exponent);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
      if (exponent <= 0) return Volume::zero;  // below the smallest double: 0
      return Volume::unfit;
    }
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value == 0) return Volume::zero;
    return negative_ ? Volume::unfit : Volume::positive;
  }

 private:
  static constexpr std::size_t SIGNIFICANT = 800;
  static constexpr std::int64_t EXPONENT_CAP = 1000000000;

  static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  void digit(char c, bool integer_part) {
    if (digits_.empty() && c == '0') {
      if (!integer_part) --scale_;  // 0.001 is 0.1e-2
      return;
    }
    if (integer_part) ++scale_;
    if (digits_.size() < SIGNIFICANT) {
      digits_ += c;
    } else if (c != '0') {
      sticky_ = true;
    }
  }

  // Blanks, then an optional sign, then the first digit, a point or the
  // first letter of inf or nan.
  void number_start(char c) {
    if (phase_ == Phase::lead) {
      if (is_value_blank(c)) return;
      if (c == '+' || c == '-') {
        negative_ = c == '-';
        phase_ = Phase::sign;
        return;
      }
    }
    if (is_digit(c)) {
      phase_ = Phase::integer;
      digit(c, true);
    } else if (c == '.') {
      phase_ = Phase::point;
    } else if (is_letter(c)) {
      phase_ = Phase::word;
      letter(c);
    } else {
      phase_ = Phase::invalid;
    }
  }

  // The digits before and after the point; a point needs a digit after it
  // when none came before it.
  void mantissa(char c) {
    if (is_digit(c)) {
      const bool integer_part = phase_ == Phase::integer;
      if (phase_ == Phase::point) phase_ = Phase::fraction;
      digit(c, integer_part);
    } else if (c == '.' && phase_ == Phase::integer) {
      phase_ = Phase::fraction;
    } else if (phase_ == Phase::point) {
      phase_ = Phase::invalid;
    } else {
      after_mantissa(c);
    }
  }

  // After the e: an optional sign, then digits, then only blanks.
  void exponent_part(char c) {
    if (phase_ == Phase::exponent_mark && (c == '+' || c == '-')) {
      exponent_negative_ = c == '-';
      phase_ = Phase::exponent_sign;
    } else if (is_digit(c)) {
      phase_ = Phase::exponent;
      exponent_ = std::min<std::int64_t>(exponent_ * 10 + (c - '0'), EXPONENT_CAP);
    } else if (phase_ == Phase::exponent && is_value_blank(c)) {
      phase_ = Phase::trail;
    } else {
      phase_ = Phase::invalid;
    }
  }

  void after_mantissa(char c) {
    if (c == 'e' || c == 'E') {
      phase_ = Phase::exponent_mark;
    } else if (is_value_blank(c)) {
      phase_ = Phase::trail;
    } else {
      phase_ = Phase::invalid;
    }
  }

  void letter(char c) {
    if (word_.size() == 8) {  // longer than "infinity"
      phase_ = Phase::invalid;
      return;
    }
    word_ += static_cast<char>(c | 0x20);
  }

  bool is_special_word() const { return word_ == "inf" || word_ == "infinity" || word_ == "nan"; }

  enum class Phase {
    lead,
    sign,
    integer,
    point,  // a point without digits before it
    fraction,
    exponent_mark,
    exponent_sign,
    exponent,
    word,
    trail,
    invalid,
  };
  Phase phase_ = Phase::lead;
  bool negative_ = false;
  std::string digits_;      // significant digits, the first one not 0
  bool sticky_ = false;     // a digit after the kept ones was not 0
  std::int64_t scale_ = 0;  // decimal exponent of 0.DIGITS before the written exponent
  bool exponent_negative_ = false;
  std::int64_t exponent_ = 0;
  std::string word_;  // lower-cased letters of inf, infinity or nan
};

// flush_volumes_matrix as it is read: the number of pieces, whether all are
// numbers, and the first pieces' volumes (a matrix the rules can accept has at
// most 4 x 4).
class PurgeList {
 public:
  static constexpr std::size_t KEPT = 16;

  void feed(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n && numbers_; ++i) {
      if (p[i] == ',') {
        close_piece();
        current_ = VolumeReader();
      } else {
        current_.feed(p[i]);
      }
    }
  }
  void finish() { close_piece(); }

  bool numbers() const { return numbers_; }
  std::size_t count() const { return count_; }
  Volume at(std::size_t i) const { return volumes_[i]; }

 private:
  void close_piece() {
    if (!numbers_) return;
    std::optional<Volume> volume = current_.finish();
    if (!volume) {
      numbers_ = false;
      return;
    }
    if (count_ < KEPT) volumes_[count_] = *volume;
    ++count_;
  }

  VolumeReader current_;
  bool numbers_ = true;
  std::size_t count_ = 0;
  std::array<Volume, KEPT> volumes_{};
};

// Streaming UTF-8 validation with the same rules and the same failure offset
// as vx::require_utf8: the first byte of the first sequence that does not
// decode, counted from the start of the file.
class Utf8Check {
 public:
  // False once a sequence failed; nothing more is looked at then.
  bool feed(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (need_ > 0 && i < n) {
      carried_[carried_size_++] = p[i++];
      --need_;
      if (need_ == 0 && !sequence_ok(carried_, carried_size_)) return fail(carried_at_);
    }
    while (i < n) {
      // Slicer output is ASCII almost throughout: take eight bytes at a time.
      while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
      }
      while (i < n && p[i] < 0x80) ++i;
      if (i == n) break;
      std::size_t extra = sequence_extra(p[i]);
      if (extra == 0) return fail(offset_ + i);
      if (i + extra >= n) {
        carried_at_ = offset_ + i;
        carried_size_ = n - i;
        std::memcpy(carried_, p + i, carried_size_);
        need_ = extra + 1 - carried_size_;
        i = n;
        break;
      }
      if (!sequence_ok(p + i, extra + 1)) return fail(offset_ + i);
      i += extra + 1;
    }
    offset_ += n;
    return true;
  }

  // A sequence cut off by the end of the file fails at its first byte.
  bool finish() { return need_ == 0 || fail(carried_at_); }

  std::uint64_t failed_at() const { return failed_at_; }

 private:
  // Bytes after a lead byte, or 0 for a byte that cannot start a sequence.
  static std::size_t sequence_extra(unsigned char c) {
    if ((c & 0xE0) == 0xC0) return 1;
    if ((c & 0xF0) == 0xE0) return 2;
    if ((c & 0xF8) == 0xF0) return 3;
    return 0;
  }

  static bool sequence_ok(const unsigned char* s, std::size_t size) {
    static constexpr unsigned char LEAD_BITS[] = {0, 0x1F, 0x0F, 0x07};
    static constexpr long MINIMUM[] = {0, 0x80, 0x800, 0x10000};
    std::size_t extra = size - 1;
    long cp = s[0] & LEAD_BITS[extra];
    for (std::size_t k = 1; k < size; ++k) {
      if ((s[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[k] & 0x3F);
    }
    return cp >= MINIMUM[extra] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  }

  bool fail(std::uint64_t at) {
    failed_at_ = at;
    return false;
  }

  std::uint64_t offset_ = 0;  // of the piece being fed
  unsigned char carried_[4] = {};
  std::size_t carried_size_ = 0;
  std::size_t need_ = 0;
  std::uint64_t carried_at_ = 0;
  std::uint64_t failed_at_ = 0;
};

}  // namespace

// The one pass over the file's lines: the two block searches, the setting
// lines of the first config block and the tool numbers of the first
// executable block. It keeps a line's first HEAD bytes and small per-line
// state, never a whole line.
class SliceReader {
 public:
  void feed(const char* p, std::size_t n) {
    while (n > 0) {
      const char* feed_end = static_cast<const char*>(std::memchr(p, '\n', n));
      if (feed_end == nullptr) {
        span(p, n);
        return;
      }
      std::size_t length = static_cast<std::size_t>(feed_end - p);
      span(p, length);
      end_line(true);
      p += length + 1;
      n -= length + 1;
    }
  }

  void finish() { end_line(false); }

  int config_blocks() const { return config_.found(); }
  int executable_blocks() const { return executable_.found(); }
  const SliceSettings& settings() const { return settings_; }
  const PurgeList& purge() const { return purge_; }
  // Bit t for each tool t below 4 in the executable block.
  unsigned tools() const { return tools_; }
  bool tool_beyond_four() const { return tool_beyond_four_; }

 private:
  enum class ToolPhase { lead, after_t, digits, done };

  // Bytes of the current line, without its line feed.
  void span(const char* p, std::size_t n) {
    if (n == 0) return;
    if (length_ == 0) comment_ = p[0] == ';';
    length_ += n;
    if (tool_ != ToolPhase::done) scan_tool(p, n);
    if (!comment_) return;
    std::size_t into_head = 0;
    if (head_size_ < HEAD) {
      into_head = std::min(n, HEAD - head_size_);
      std::memcpy(head_ + head_size_, p, into_head);
      head_size_ += into_head;
    }
    if (value_open_) {
      value(p, n);
    } else if (setting_open_) {
      match_setting();
      if (value_open_) value(p + into_head, n - into_head);
    }
  }

  void match_setting() {
    bool alive = false;
    for (std::size_t k = 0; k < SETTING_PREFIXES.size(); ++k) {
      const std::string& prefix = SETTING_PREFIXES[k];
      std::size_t compared = std::min(head_size_, prefix.size());
      if (std::memcmp(head_, prefix.data(), compared) != 0) continue;
      if (compared < prefix.size()) {
        alive = true;
        continue;
      }
      setting_open_ = false;
      SliceSettings::Line& line = settings_.lines_[k];
      if (line.count == 2) return;  // already ambiguous: its values no longer matter
      if (++line.count == 2) return;
      key_ = static_cast<SettingKey>(k);
      value_open_ = true;
      value(head_ + prefix.size(), head_size_ - prefix.size());
      return;
    }
    setting_open_ = alive;
  }

  // More of the current setting line's value, which ends at a carriage return.
  void value(const char* p, std::size_t n) {
    if (!value_open_ || n == 0) return;
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', n));
    std::size_t take = cr ? static_cast<std::size_t>(cr - p) : n;
    std::string& kept = settings_.lines_[index_of(key_)].value;
    if (kept.size() <= SliceSettings::VALUE_LIMIT) {
      std::size_t room = SliceSettings::VALUE_LIMIT - kept.size();
      kept.append(p, std::min(take, room));
      if (take > room) kept += '\n';
    }
    if (key_ == SettingKey::flush_volumes_matrix) purge_.feed(p, take);
    if (cr) close_value();
  }

  void close_value() {
    if (key_ == SettingKey::flush_volumes_matrix) purge_.finish();
    value_open_ = false;
  }

  void scan_tool(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n && tool_ != ToolPhase::done; ++i) {
      char c = p[i];
      switch (tool_) {
        case ToolPhase::lead:
          if (c == 'T') {
            tool_ = ToolPhase::after_t;
          } else if (!is_line_blank(c)) {
            tool_ = ToolPhase::done;
          }
          break;
        case ToolPhase::after_t:
          tool_ = is_digit(c) ? ToolPhase::digits : ToolPhase::done;
          tool_number_ = static_cast<unsigned>(c - '0');
          break;
        case ToolPhase::digits:
          if (is_digit(c)) {
            // Only 0 to 3 can be a colour's tool: 4 stands for every larger
            // number, however many digits it has.
            tool_number_ = std::min(tool_number_ * 10 + static_cast<unsigned>(c - '0'), 4u);
          } else {
            if (!is_word(c)) note_tool();
            tool_ = ToolPhase::done;
          }
          break;
        case ToolPhase::done:
          break;
      }
    }
  }

  void note_tool() {
    if (tool_number_ >= 4) {
      tool_beyond_four_ = true;
    } else {
      tools_ |= 1u << tool_number_;
    }
  }

  void end_line(bool terminated) {
    if (tool_ == ToolPhase::digits) note_tool();
    if (value_open_) close_value();
    if (comment_) {
      std::string_view head(head_, head_size_);
      config_.line(head, length_, terminated);
      executable_.line(head, length_, terminated);
    }
    length_ = 0;
    head_size_ = 0;
    comment_ = false;
    setting_open_ = config_.in_first_block();
    tool_ = executable_.in_first_block() ? ToolPhase::lead : ToolPhase::done;
  }

  BlockSearch config_{CONFIG_START, CONFIG_END};
  BlockSearch executable_{EXECUTABLE_START, EXECUTABLE_END};
  SliceSettings settings_;
  PurgeList purge_;
  unsigned tools_ = 0;
  bool tool_beyond_four_ = false;

  // The current line.
  std::size_t length_ = 0;
  char head_[HEAD] = {};
  std::size_t head_size_ = 0;
  bool comment_ = false;
  bool setting_open_ = false;  // may still turn out to be a setting line
  bool value_open_ = false;
  SettingKey key_ = SettingKey::filament_colour;  // the setting of an open value
  ToolPhase tool_ = ToolPhase::done;
  unsigned tool_number_ = 0;
};

namespace {

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

bool is_colour(const std::string& colour) {
  return colour.size() == 7 && colour[0] == '#' &&
         std::all_of(colour.begin() + 1, colour.end(),
                     [](char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); });
}

const std::string& row(const SliceSettings& settings, SettingKey key) {
  return settings.row(SliceSettings::KEYS[index_of(key)]);
}

// The rules, in the order that decides which sentence a file gets.
std::vector<std::string> judge(const SliceReader& reader) {
  if (reader.config_blocks() != 1 || reader.executable_blocks() != 1) {
    throw ConnectorError(MISSING_SLICE_METADATA);
  }
  const SliceSettings& settings = reader.settings();
  std::vector<std::string> colours =
      split(ascii_upper(row(settings, SettingKey::filament_colour)), ';');
  std::size_t n = colours.size();
  if (row(settings, SettingKey::printer_settings_id) != KOBRA_PRINTER_PROFILE)
    throw ConnectorError(KOBRA_SCOPE);
  if (row(settings, SettingKey::nozzle_diameter) != "0.4") throw ConnectorError(KOBRA_SCOPE);
  if (n < 1 || n > 4) throw ConnectorError(KOBRA_SCOPE);
  if (!std::all_of(colours.begin(), colours.end(), is_colour)) throw ConnectorError(KOBRA_SCOPE);
  if (split(ascii_upper(row(settings, SettingKey::extruder_colour)), ';') != colours) {
    throw ConnectorError(KOBRA_SCOPE);
  }
  if (split(row(settings, SettingKey::filament_type), ';') != std::vector<std::string>(n, "PLA")) {
    throw ConnectorError(KOBRA_SCOPE);
  }

  unsigned all_tools = (1u << n) - 1;
  if (reader.tool_beyond_four() || (reader.tools() & ~all_tools) != 0 ||
      (n >= 2 && reader.tools() != all_tools)) {
    throw ConnectorError(TOOLS_MISMATCH);
  }

  if (n >= 2) {
    try {
      row(settings, SettingKey::flush_volumes_matrix);
    } catch (const ConnectorError&) {
      throw ConnectorError(INVALID_PURGE);
    }
    const PurgeList& purge = reader.purge();
    if (!purge.numbers()) throw ConnectorError(INVALID_PURGE);
    if (row(settings, SettingKey::enable_prime_tower) != "1")
      throw ConnectorError(PRIME_TOWER_REQUIRED);
    if (purge.count() != n * n) throw ConnectorError(PRIME_TOWER_REQUIRED);
    for (std::size_t i = 0; i < n * n; ++i) {
      if (purge.at(i) == Volume::unfit) throw ConnectorError(PRIME_TOWER_REQUIRED);
    }
    for (std::size_t i = 0; i < n * n; ++i) {
      if (i / n != i % n && purge.at(i) != Volume::positive) {
        throw ConnectorError(PRIME_TOWER_REQUIRED);
      }
    }
  }
  return colours;
}

[[noreturn]] void file_failure(int error) {
  throw std::system_error(error, std::generic_category(), "The slice file cannot be read");
}

}  // namespace

Json slice_metadata_json(const SliceMetadata& metadata) {
  Json stored = Json::object();
  stored["sha256"] = metadata.sha256;
  stored["md5"] = metadata.md5;
  stored["size"] = metadata.size;
  stored["colors"] = metadata.colors;
  stored["materials"] = metadata.materials;
  return stored;
}

SliceMetadata file_metadata(const std::filesystem::path& file, std::size_t piece) {
  if (piece == 0) throw std::invalid_argument("The read size must be at least one byte.");
  errno = 0;
  File in = open_file(file, "rb");
  if (!in) file_failure(errno != 0 ? errno : EIO);

  Utf8Check utf8;
  SliceReader reader;
  Digest sha256(Digest::Kind::sha256);
  // MD5 goes to a worker thread: the two digests together cost more than
  // reading the file, and on two cores they then take about the time of the
  // slower one. The worker gathers small pieces into whole ones itself.
  DigestWorker md5{Digest(Digest::Kind::md5)};
  bool valid = true;
  std::uint64_t size = 0;
  auto buffer = std::make_unique_for_overwrite<char[]>(piece);
  while (true) {
    // A file of 250 MiB takes a second or more; a stop of the calling
    // thread need not wait for the rest.
    if (StopScope::stopping()) throw StoppedError();
    char* at = buffer.get();
    std::size_t got = std::fread(at, 1, piece, in.get());
    if (got < piece && std::ferror(in.get())) file_failure(errno != 0 ? errno : EIO);
    if (got == 0) break;
    size += got;
    // After invalid UTF-8 the outcome is settled, but the rest is still read:
    // a file that cannot be read fails as such wherever its damage is.
    if (!valid) continue;
    valid = utf8.feed(reinterpret_cast<const unsigned char*>(at), got);
    if (valid) {
      reader.feed(at, got);
      sha256.add(std::string_view(at, got));
      if (!md5.add(std::string_view(at, got))) throw PlainFailure(DIGEST_FAILED);
    }
  }
  std::optional<std::string> md5_digits = md5.finish();
  if (!md5_digits) throw PlainFailure(DIGEST_FAILED);
  if (valid) valid = utf8.finish();
  if (!valid) {
    throw ConnectorError("Text is not valid UTF-8 (byte " + std::to_string(utf8.failed_at()) +
                         ").");
  }
  reader.finish();

  std::vector<std::string> colours = judge(reader);
  SliceMetadata result;
  result.sha256 = sha256.finish();
  result.md5 = std::move(*md5_digits);
  result.size = size;
  result.materials.assign(colours.size(), "PLA");
  result.colors = std::move(colours);
  return result;
}

}  // namespace vx::kobra
