// One class per printer kind, each implementing the printer interface of
// gateway.h, with the helpers they share:
//
//   OctoPrintGateway, MoonrakerGateway, PrusaLinkGateway (*_gateway.cpp):
//     the three HTTP printer services (form_upload.cpp holds the form
//     upload that OctoPrint and Moonraker share);
//   BambuGateway (bambu.cpp): the hand-off to the Bambu Connect application;
//   KobraGateway (kobra_gateway.cpp): the Kobra X through its LAN adapter.
//
// Each class keeps its state to itself; nothing here is shared between
// gateways or threads.
#pragma once

#include "texts/sentence.h"

#include "bambu.h"
#include "core/http.h"
#include "gateway.h"
#include "kobra/kobra_pairing.h"
#include "kobra/kobra_start.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx {

// Sentences the HTTP printer gateways fail with.
inline constexpr Sentence INVALID_TRANSFER_NAME{SentenceId::gateways_invalid_transfer_name};
inline constexpr Sentence PRINTER_TOO_LARGE{SentenceId::gateways_printer_too_large};
inline constexpr Sentence UPLOAD_NOT_CONFIRMED{SentenceId::gateways_upload_not_confirmed};
inline constexpr Sentence NOT_IDLE_AND_READY{SentenceId::gateways_not_idle_and_ready};
// An address whose service is not the kind the record names.
inline constexpr Sentence NOT_OCTOPRINT{SentenceId::gateways_not_octoprint};
inline constexpr Sentence NOT_MOONRAKER{SentenceId::gateways_not_moonraker};
inline constexpr Sentence NOT_PRUSALINK{SentenceId::gateways_not_prusalink};
// A Prusa printer without storage to take an upload, or that did not list
// the new file.
inline constexpr Sentence PRUSA_NO_STORAGE{SentenceId::gateways_prusa_no_storage};
inline constexpr Sentence PRUSA_FILE_NOT_CONFIRMED{SentenceId::gateways_prusa_file_not_confirmed};

// Every byte of the UTF-8 text except ASCII letters, digits, "_", ".", "-"
// and "~" as "%XX" (upper-case hex); "/" stays as it is when `keep_slash`.
std::string percent_encode(std::string_view text, bool keep_slash);

// A transfer file name is a job id (36 lower-case hex digits or "-") and
// ".gcode"; anything else fails with ConnectorError INVALID_TRANSFER_NAME
// before a printer hears of it.
void check_transfer_name(const std::string& name);

// A count of bytes a reply gives: a JSON integer from 0 up; nothing for any
// other value (a size of 1.0, true or "1" may describe something else).
std::optional<std::int64_t> byte_count(const Json* value);

// The path of a file that a printer stored, checked by safe_path.
std::string printer_path(const Json& value);

// A printer service reached over HTTP at the record's address.
class HttpGateway : public Gateway {
 public:
  explicit HttpGateway(GatewayRecord record) : record_(std::move(record)) {}

  // GET (no data) or POST (data) of `path` appended to the address; the
  // parsed reply. An empty body reads as an empty object.
  Json request(const std::string& path, const std::optional<Json>& data = std::nullopt) {
    return do_request(path, data);
  }

  const GatewayRecord& record() const { return record_; }

 protected:
  // The request by which the service says what it is: an error status
  // fails as IdentityStatusError, so that a service that fails every
  // request is not taken for one of the expected kind.
  Json identity_request(const std::string& path);

  // A start never reaches a printer that is not "ready" by a fresh status
  // check; fails with ConnectorError NOT_IDLE_AND_READY.
  void require_ready();

  // confirm_file for a printer whose read-only file request `endpoint`
  // answers 404 for an absent file and otherwise gives the file's size at
  // the dotted `member` of its reply.
  void confirm_listed_size(const std::string& endpoint, std::string_view member,
                           std::optional<std::int64_t> bytes);
  // listed_upload for a printer whose read-only file request `endpoint`
  // answers 404 for an absent file, and otherwise gives the file's path at
  // `path_member` (empty: `path` itself) and its size at `size_member`.
  std::optional<ListedFile> listed_at(const std::string& endpoint, const std::string& path,
                                      std::string_view path_member, std::string_view size_member);
  // The wait for each answer of a request, and for the answer to an upload.
  std::chrono::milliseconds answer_wait() const;
  std::chrono::milliseconds upload_wait() const;

  GatewayRecord record_;

 private:
  // The exchange behind request, with the service's key where its kind
  // takes one; PrusaLink logs in its own way.
  virtual Json do_request(const std::string& path, const std::optional<Json>& data);
};

// The multipart form upload of OctoPrint and Moonraker: `fields` (name,
// value) in order, then the file, POSTed to the record's address +
// `endpoint` with the file streamed in pieces, telling `sending` how much of
// it went out. Returns the parsed JSON reply.
using FormFields = std::vector<std::pair<std::string, std::string>>;
Json multipart_upload(const GatewayRecord& record, const std::string& endpoint,
                      const FormFields& fields, const std::filesystem::path& file,
                      const std::string& name, const SendingMark& sending);

class OctoPrintGateway final : public HttpGateway {
 public:
  using HttpGateway::HttpGateway;
  // True for the reply of "/api/version" of an OctoPrint service.
  static bool identifies(const Json& version);
  StatusPair status() override;
  void confirm_file(const std::string& path, std::optional<std::int64_t> bytes) override;
  std::optional<std::int64_t> free_space() override;
  bool can_be_asked() const override { return true; }
  std::optional<ListedFile> listed_upload(const std::string& name) override;
  std::optional<std::string> printing_file() override;

 private:
  UploadReceipt do_upload(const std::filesystem::path& file, const std::string& name,
                          const SendingMark& sending) override;
  std::optional<std::string> do_start(const std::string& path, const StartOptions& options,
                                      const SendingMark& sending) override;
};

class MoonrakerGateway final : public HttpGateway {
 public:
  using HttpGateway::HttpGateway;
  // True for the reply of "/server/info" of a Moonraker service.
  static bool identifies(const Json& info);
  StatusPair status() override;
  void confirm_file(const std::string& path, std::optional<std::int64_t> bytes) override;
  std::optional<std::int64_t> free_space() override;
  bool can_be_asked() const override { return true; }
  std::optional<ListedFile> listed_upload(const std::string& name) override;
  std::optional<std::string> printing_file() override;

 private:
  UploadReceipt do_upload(const std::filesystem::path& file, const std::string& name,
                          const SendingMark& sending) override;
  std::optional<std::string> do_start(const std::string& path, const StartOptions& options,
                                      const SendingMark& sending) override;
};

class PrusaLinkGateway final : public HttpGateway {
 public:
  using HttpGateway::HttpGateway;
  // True when "prusa" occurs, in any letter case, in some key or text value
  // of the reply of "/api/version", at any depth.
  static bool identifies(const Json& version);
  // PrusaLink traffic goes through the gateway's own client setup: no
  // proxy, no redirect, and the printer's login: Digest with the username
  // and the key as the password when a username is set, else X-Api-Key when
  // a key is set (with a username the key never travels as a header). 15 s
  // per wait.
  HttpRequest login_request(const std::string& method, const std::string& path) const;
  StatusPair status() override;
  void confirm_file(const std::string& path, std::optional<std::int64_t> bytes) override;
  std::optional<std::int64_t> free_space() override;
  bool can_be_asked() const override { return true; }
  std::optional<ListedFile> listed_upload(const std::string& name) override;
  std::optional<std::string> printing_file() override;

 private:
  Json do_request(const std::string& path, const std::optional<Json>& data) override;
  // The first storage entry of a /api/v1/storage reply that takes uploads;
  // fails with ConnectorError PRUSA_NO_STORAGE without one.
  static const Json* upload_storage(const Json& storage);
  // The printer path an upload named `name` goes to, asked of the printer.
  std::string upload_target(const std::string& name);
  UploadReceipt do_upload(const std::filesystem::path& file, const std::string& name,
                          const SendingMark& sending) override;
  std::optional<std::string> do_start(const std::string& path, const StartOptions& options,
                                      const SendingMark& sending) override;
};

// The hand-off to the Bambu Connect desktop application: the application
// chooses the printer and starts the print, so a start always refuses.
class BambuGateway final : public Gateway {
 public:
  explicit BambuGateway(GatewayRecord record, BambuShell shell = {})
      : record_(std::move(record)), shell_(std::move(shell)) {}
  StatusPair status() override;

 private:
  UploadReceipt do_upload(const std::filesystem::path& file, const std::string& name,
                          const SendingMark& sending) override;
  std::optional<std::string> do_start(const std::string& path, const StartOptions& options,
                                      const SendingMark& sending) override;

  GatewayRecord record_;
  BambuShell shell_;
};

// The Kobra X through its LAN adapter: live telemetry for a printer this
// connector holds a LAN pairing for, an identity check for any other; for a
// paired printer also the upload of checked slices, with their slice
// metadata kept beside them in "kobra-uploads", and the start of such an
// upload with its colours mapped to the printer's spools.
class KobraGateway final : public HttpGateway {
 public:
  static constexpr const char* UPLOADS_FOLDER = "kobra-uploads";
  static constexpr const char* PAIR_FIRST = "Pair with the printer first.";
  static constexpr const char* PAIR_THIS_FIRST = "Pair with this printer first.";
  static constexpr const char* VERIFIED_UPLOAD_REQUIRED =
      "Kobra direct printing requires a verified upload.";
  static constexpr const char* UPLOAD_MISMATCH =
      "The uploaded file does not match this start request.";

  // The spool query is an exchange of its own: at most one per this long
  // while the printer stays idle, although the agent checks every 15 s.
  static constexpr std::chrono::seconds SPOOL_CACHE_TIME{30};

  KobraGateway(GatewayRecord record, WallClock clock)
      : HttpGateway(std::move(record)), clock_(std::move(clock)) {}

  // The pairing store of the gateway's folder when it pairs exactly this
  // address, else nothing.
  std::optional<kobra::PairingRecord> pairing() const;

  StatusPair status() override;
  std::optional<Json> telemetry() const override { return telemetry_; }
  // A paired printer can be asked for an upload's file details; its reports
  // name no file, so printing_file stays unanswered.
  bool can_be_asked() const override { return pairing().has_value(); }
  // The upload's file as the printer's file details name it, with its size;
  // fails (cannot tell) for any answer that does not name it, since the
  // printer's word for an absent file is not known.
  std::optional<ListedFile> listed_upload(const std::string& name) override;

  // The cached spool snapshot, or nothing.
  const std::optional<kobra::SpoolSnapshot>& spools() const { return spools_; }

  // The upload sidecar of the printer file `name`.
  std::filesystem::path sidecar(const std::string& name) const;

 private:
  UploadReceipt do_upload(const std::filesystem::path& file, const std::string& name,
                          const SendingMark& sending) override;
  std::optional<std::string> do_start(const std::string& path, const StartOptions& options,
                                      const SendingMark& sending) override;

  WallClock clock_;
  std::optional<Json> telemetry_;
  std::optional<kobra::SpoolSnapshot> spools_;
  WallTime spools_at_{};  // when spools_ was read
};

}  // namespace vx
