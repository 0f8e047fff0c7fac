/*
 * Turns a connection record into the gateway object of its kind, names how a status check came
 * out, and holds the request, readiness and file checks that the HTTP kinds can share. A record
 * first passes through gateway_record, which settles its address, key and directory, and the
 * checked result is moved into the chosen class. HttpGateway's helpers keep that record and read
 * the address, key and waits from it for each request. Failures travel as exceptions whose type,
 * code and status carry the meaning, and check_status is where they become a plain outcome.
 */
#include "gateway.h"

#include "core/addresses.h"
#include "core/errors.h"
#include "core/failure.h"
#include "core/platform.h"
#include "core/settings.h"
#include "core/text.h"
#include "gateway_kinds.h"
#include "kobra/kobra_start.h"

#include <limits>

namespace vx {
namespace {

// Exactly the JSON integer `bytes`: a size of 1.0, true or "1" may come
// from a reply that describes something else.
bool lists_size(const Json* size, std::int64_t bytes) {
  if (size == nullptr || !is_integer(*size)) return false;
  // Signed and unsigned JSON integers are compared apart, so that neither side wraps. Without the
  // test for a negative `bytes`, -1 would be cast to 18446744073709551615 and could match a huge
  // listed size.
  if (size->is_number_unsigned()) {
    return bytes >= 0 && size->get<std::uint64_t>() == static_cast<std::uint64_t>(bytes);
  }
  return size->get<std::int64_t>() == bytes;
}

}  // namespace

void Gateway::confirm_file(const std::string&, std::optional<std::int64_t>) {}

std::optional<ListedFile> Gateway::listed_upload(const std::string&) {
  throw PlainFailure("This printer cannot be asked what it holds.");
}

std::optional<std::string> Gateway::printing_file() {
  throw PlainFailure("This printer cannot be asked what it prints.");
}

FileNotIdentifiedError::FileNotIdentifiedError()
    : ConnectorError(FailureCode::file_not_identified, kobra::FILE_NOT_IDENTIFIED) {}

GatewayRecord gateway_record(const ConnectionRecord& record) {
  // Must come first: the address rule below reads has_address and name through this pointer, and
  // make_gateway later switches on it without a test of its own.
  if (record.kind == nullptr) throw PlainFailure("Connection record names no printer kind.");
  GatewayRecord out;
  out.kind = record.kind;
  if (out.kind->has_address) out.url = local_url(record.url.value_or(""), out.kind->name);
  out.key = record.api_key.value_or("");
  out.username = record.username.value_or("");
  std::string dir = record.data_dir.value_or("");
  // An absent dataDir and an empty one are treated alike; both fall back to the data folder.
  out.directory = dir.empty() ? DATA_DIR : platform::path_from_text(dir);
  return out;
}

std::unique_ptr<Gateway> make_gateway(const ConnectionRecord& record, const WallClock& clock) {
  return make_gateway(gateway_record(record), clock);
}

std::unique_ptr<Gateway> make_gateway(GatewayRecord checked, const WallClock& clock) {
  // `checked.kind` must not be null here. The switch has no default, so an id outside the listed
  // kinds falls through to the throw below.
  switch (checked.kind->id) {
    case PrinterKindId::octoprint:
      return std::make_unique<OctoPrintGateway>(std::move(checked));
    case PrinterKindId::moonraker:
      return std::make_unique<MoonrakerGateway>(std::move(checked));
    case PrinterKindId::prusalink:
      return std::make_unique<PrusaLinkGateway>(std::move(checked));
    case PrinterKindId::bambu_connect:
      return std::make_unique<BambuGateway>(std::move(checked));
    case PrinterKindId::anycubic_lan:
      return std::make_unique<KobraGateway>(std::move(checked), clock);
  }
  throw PlainFailure("Connection record names no printer kind.");
}

namespace {

// How a status check that failed came out, by the failure's code.
StatusOutcome status_outcome(const FailureInfo& failure) {
  // A status decides before the code does, and 401 or 403 before the question of which request
  // failed. So 401 to an identity request is login_refused, 503 to it is identity_error and 404 to
  // it is not_this_kind, while 503 to a later status request is refused.
  if (failure.http_status) {
    const long status = *failure.http_status;
    if (status == 401 || status == 403) return StatusOutcome::login_refused;
    if (failure.code != FailureCode::identity_status) return StatusOutcome::refused;
    return status >= 500 ? StatusOutcome::identity_error : StatusOutcome::not_this_kind;
  }
  switch (failure.code) {
    case FailureCode::stale_pairing:
      return StatusOutcome::stale_pairing;
    case FailureCode::not_http:
      return StatusOutcome::not_this_kind;
    case FailureCode::timed_out:
      return StatusOutcome::timed_out;
    case FailureCode::dropped:
      return StatusOutcome::dropped;
    case FailureCode::network:
    case FailureCode::too_slow:
    case FailureCode::stopped:
      return StatusOutcome::unreachable;
    // The kinds' own refusals: an identity reply of another service, a
    // reply that is no JSON, one too large to be theirs.
    case FailureCode::refused:
    case FailureCode::not_json:
    case FailureCode::reply_too_large:
    case FailureCode::file_not_identified:
    case FailureCode::file_mismatch:
      return StatusOutcome::not_this_kind;
    default:
      return StatusOutcome::failed;
  }
}

}  // namespace

StatusCheck check_status(Gateway& gateway) {
  StatusCheck check;
  try {
    check.pair = gateway.status();
    switch (check.pair.state) {
      case PrinterState::ready:
        check.outcome = StatusOutcome::ready;
        break;
      case PrinterState::busy:
        check.outcome = StatusOutcome::busy;
        break;
      case PrinterState::identified:
        check.outcome = StatusOutcome::identified;
        break;
      // No exception was thrown here, so the pair stays as the gateway returned it, device label
      // included; only the outcome says failed.
      case PrinterState::error:
        check.outcome = StatusOutcome::failed;
        break;
    }
    return check;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    trace_failure("status", error);
    const FailureInfo failure = failure_info(error);
    check.outcome = status_outcome(failure);
    check.http_status = failure.http_status;
    if (check.outcome == StatusOutcome::stale_pairing) check.stale = failure.sentence;
  }
  check.pair = {PrinterState::error, ""};
  return check;
}

Json HttpGateway::do_request(const std::string& path, const std::optional<Json>& data) {
  FetchOptions options;
  options.data = data;
  // A printer whose service takes no key (the Kobra X) never receives one,
  // whatever the record holds.
  if (!record_.key.empty() && record_.kind->takes_key) {
    options.headers.emplace_back("X-Api-Key", record_.key);
  }
  options.timeout = answer_wait();
  return fetch_json(record_.url + path, options);
}

std::chrono::milliseconds HttpGateway::answer_wait() const {
  // A wait set in the record wins; otherwise kinds with LAN pairing get 8 seconds and the others
  // 15.
  return record_.answer_wait.value_or(std::chrono::seconds(record_.kind->lan_pairing ? 8 : 15));
}

std::chrono::milliseconds HttpGateway::upload_wait() const {
  return record_.upload_wait.value_or(std::chrono::seconds(90));
}

// Rethrows an error status under the identity code, which is what lets status_outcome tell
// "something else answers here" from "the right service refused". Other failures pass through
// unchanged.
Json HttpGateway::identity_request(const std::string& path) {
  try {
    return request(path);
  } catch (const HttpStatusError& e) {
    throw IdentityStatusError(e.status());
  }
}

// Asks the printer anew through status() rather than relying on an earlier check, and a failure of
// that request passes out as it is. Busy gets a code of its own; the error and identified states
// both count as refused.
void HttpGateway::require_ready() {
  if (const PrinterState state = status().state; state != PrinterState::ready) {
    throw ConnectorError(
        state == PrinterState::busy ? FailureCode::printer_busy : FailureCode::refused,
        NOT_IDLE_AND_READY);
  }
}

void HttpGateway::confirm_listed_size(const std::string& endpoint, std::string_view member,
                                      std::optional<std::int64_t> bytes) {
  if (!bytes) throw FileNotIdentifiedError();
  Json details;
  try {
    details = request(endpoint);
  } catch (const HttpStatusError& error) {
    // Only 404 says that the file is gone. Another status, such as 500, settles nothing about the
    // file and must stay distinguishable from a mismatch.
    if (error.status() == 404) throw FileNotIdentifiedError();
    throw;
  }
  if (!lists_size(reply_member(details, member), *bytes)) {
    throw FileNotIdentifiedError();
  }
}

// Returns nothing only on a 404; other failures pass out, so a caller never takes an unclear
// answer for a missing file. An empty `path_member` means the reply's path is not read and `path`
// is kept as given.
std::optional<ListedFile> HttpGateway::listed_at(const std::string& endpoint,
                                                 const std::string& path,
                                                 std::string_view path_member,
                                                 std::string_view size_member) {
  Json details;
  try {
    details = request(endpoint);
  } catch (const HttpStatusError& error) {
    if (error.status() == 404) return std::nullopt;
    throw;
  }
  ListedFile listed{path, std::nullopt};
  if (!path_member.empty()) {
    const Json* named = reply_member(details, path_member);
    if (named == nullptr) throw PlainFailure("The file's details name no path.");
    listed.path = printer_path(*named);
  }
  // A missing or unusable size does not fail the lookup: the file is still listed, with its size
  // unknown.
  listed.bytes = byte_count(reply_member(details, size_member));
  return listed;
}

// Gives a count only when it is a JSON integer from 0 to 9223372036854775807. One more than that
// fits the unsigned type but would not survive the cast to int64, so it yields nothing, as a
// negative number does.
std::optional<std::int64_t> byte_count(const Json* value) {
  if (value == nullptr || !is_integer(*value)) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto count = value->get<std::uint64_t>();
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(count);
  }
  const auto count = value->get<std::int64_t>();
  if (count < 0) return std::nullopt;
  return count;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b/ü" gives
// "a%20b%2F%C3%BC", or keeps its slash with `keep_slash`. A "%" is escaped too, so text that is
// already encoded must not be passed in again: "%20" would become "%2520".
std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: as a negative char, a byte above 0x7F would make `c >> 4` a
  // negative index into DIGITS.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '.' || c == '-' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += DIGITS[c >> 4];
      out += DIGITS[c & 0x0F];
    }
  }
  return out;
}

void check_transfer_name(const std::string& name) {
  if (!is_job_file_name(name, ".gcode")) throw ConnectorError(INVALID_TRANSFER_NAME);
}

std::string printer_path(const Json& value) {
  // The string is taken from what safe_path returns, not from `value` itself, so listed_at stores
  // the path as that check passed it on.
  return safe_path(value).get<std::string>();
}

}  // namespace vx
