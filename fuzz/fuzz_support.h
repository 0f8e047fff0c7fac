// What the fuzz targets share: reading the input (a selector byte, pieces),
// a private scratch folder, and the replay transport that answers every
// HTTP request of the connector from the input instead of a socket.
//
// Input conventions of every target:
//  - a selector byte picks the case: '0' the first, '1' the second, and so
//    on (any byte picks one, modulo the number of cases);
//  - where a case needs several texts, they are separated by the byte 0x1e
//    (ASCII record separator), which JSON text never holds outside a string;
//  - an HTTP reply piece may start with "#NNN\n" to give its status (200
//    without one); past the last reply every request fails as a refused
//    connection unless the target says otherwise.
//
// Thread-safety: one input at a time; the replay queue is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vx::fuzz {

inline constexpr char SEPARATOR = '\x1e';

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the selector byte off the front of `input`; 0 for an empty input.
std::size_t pick(std::string_view& input, std::size_t count);

// The pieces of `input` between separators, at most `limit` (the last one
// keeps any further separators).
std::vector<std::string_view> pieces(std::string_view input, std::size_t limit = 16);

// The piece at `index`, or "" past the last one.
std::string_view piece(const std::vector<std::string_view>& all, std::size_t index);

// A private folder for this process, removed at exit. Made on first use,
// which also points TMPDIR, LOCALAPPDATA and XDG_CONFIG_HOME into it, so that
// no target ever touches the user's data folder or sealing key.
const std::filesystem::path& scratch();

// Writes `bytes` to `file`, replacing it.
void write_file(const std::filesystem::path& file, std::string_view bytes);

// One reply of the replay transport.
struct Reply {
  long status = 200;
  std::string body;
};

// "#NNN\n" and the body, or the whole piece as a 200 body.
Reply reply_of(std::string_view piece);

// Installs the replay transport under http_send (once per process) and
// queues `replies` for the next requests, dropping what an earlier input
// left. Past the last reply a request fails with HttpStatusError
// `after_last`, or with NetworkError when it is 0.
void serve(const std::vector<Reply>& replies, long after_last = 0);

// serve() with every piece from `first` on as a reply.
void serve_pieces(const std::vector<std::string_view>& all, std::size_t first, long after_last = 0);

// Requests the replay transport answered since the last serve().
std::size_t requests_served();

}  // namespace vx::fuzz
