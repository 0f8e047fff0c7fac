// Fake OctoPrint, Moonraker and PrusaLink services on loopback, answering as
// the real ones do for the requests the connector makes. Each keeps the files
// it was sent (so a test can compare bytes), the prints it was asked to
// start, and every request with its body. Switches turn the printer busy,
// demand a key or a Digest login, or replace the answer for a path.
//
// Thread-safety: the servers run on their own threads; every public member
// may be called from the test thread at any time.
#pragma once

#include "fakes/http_server.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx::fakes {

// One file a printer accepted.
struct StoredFile {
  std::string path;   // the printer's path for it, as the printer reports it
  std::string name;   // the file name the upload gave
  std::string bytes;  // the file's content as received
  // The form fields before the file part, in the order they arrived
  // (OctoPrint, Moonraker); empty for PrusaLink.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string content_type;  // of the file part (form) or of the request (PUT)
  httplib::Headers headers;  // of the upload request
};

class FakePrinter {
 public:
  virtual ~FakePrinter();
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  // The printer kind this fake stands for ("octoprint", ...).
  virtual std::string kind() const = 0;
  // "http://127.0.0.1:PORT": the address for a connection record.
  std::string origin() const;

  // A busy printer is printing: status says so and a start is refused.
  void set_busy(bool busy);
  // The API key the printer demands in X-Api-Key; empty demands none.
  void set_key(std::string key);
  // Answers every request for `path` (without its query) with `status` and
  // `body` in place of the printer's own answer, after any login check.
  void override_reply(const std::string& path, int status, std::string body = {},
                      std::string content_type = "application/json");
  // The same for requests of `method` alone ("PUT"), before an override of
  // the path for every method.
  void override_method(const std::string& method, const std::string& path, int status,
                       std::string body = {});
  void clear_overrides();

  std::vector<StoredFile> uploaded_files() const;
  // The bytes stored under a printer path, if any.
  std::optional<std::string> file(const std::string& path) const;
  // Puts a file on the printer as if uploaded earlier; over a file of the
  // same path, as if the file was replaced on the printer since.
  void add_file(const std::string& path, std::string bytes);
  // A file an upload stores is listed (its details request answers) only
  // `delay` after the upload was answered, as PrusaLink does for a moment
  // after its 201; zero (the default) lists it at once.
  void list_late(std::chrono::milliseconds delay);
  // A request that changes the printer (an upload, a start) is carried out
  // at once but answered only `delay` later, as a slow printer answers a
  // start after counting a big file's lines; zero (the default) at once.
  void answer_late(std::chrono::milliseconds delay);
  // A started print runs: the printer is busy printing that file, and its
  // job state (OctoPrint /api/job, Moonraker print_stats, PrusaLink
  // /api/v1/job) names it. Off (the default), a start changes nothing
  // but started().
  void prints_run(bool run);
  // The free space the printer reports for its upload storage (OctoPrint's
  // file listing, Moonraker's directory listing, PrusaLink's /api/printer);
  // nothing (the default) reports none.
  void set_free_space(std::optional<std::int64_t> bytes);
  // A printer that dozed (a Wi-Fi printer after a while): the next `drops`
  // read-only requests lose their connection mid-answer; then it is awake.
  void doze(int drops);
  // Printer paths the printer was asked to print, in order.
  std::vector<std::string> started() const;
  // Every request in arrival order, with its body (a form upload's body is
  // in uploaded_files() instead).
  std::vector<Recorded> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

  HttpServer& http() { return server_; }

 protected:
  FakePrinter();
  // Serving on `host` (a test namespace's address) instead of loopback.
  explicit FakePrinter(std::string host);
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Registers a route whose handler runs after recording, the login check
  // and any override; the handler is called with the fake's lock held.
  void route(const std::string& method, const std::string& pattern, Handler handler);
  // A form upload route: the form's parts are read in order into `file`
  // (path still empty) before the checks.
  using UploadHandler =
      std::function<void(const httplib::Request&, httplib::Response&, StoredFile& file)>;
  void upload_route(const std::string& pattern, UploadHandler handler);
  // Answers the request itself (returns false) when its login is refused.
  virtual bool authorised(const httplib::Request& req, httplib::Response& res) = 0;
  static void json_reply(httplib::Response& res, int status, const std::string& body);
  void start_serving() { server_.start(); }
  // Derived fakes stop serving in their destructors, before their own
  // members go away under a running handler.
  void stop_serving() { server_.stop(); }

  // Keeps what an upload stored at `path`, listed after list_late's delay.
  // Called with the fake's lock held.
  void store_upload(const std::string& path, const std::string& bytes);
  // The bytes its details request shows for `path`: nothing while it is not
  // listed yet. Called with the fake's lock held.
  const std::string* listed(const std::string& path) const;
  // A start of `path` was accepted: kept in started(), and printing when
  // prints run. Called with the fake's lock held.
  void start_print(const std::string& path);
  // The file a running print prints, if any. Called with the lock held.
  std::optional<std::string> printing() const;

  mutable std::mutex mutex_;
  bool busy_ = false;
  std::string key_;
  std::map<std::string, std::string> files_;  // printer path -> bytes
  std::vector<StoredFile> uploads_;
  std::vector<std::string> started_;
  std::optional<std::int64_t> free_space_;

 private:
  std::chrono::milliseconds list_delay_{0};
  std::chrono::milliseconds answer_delay_{0};
  bool prints_run_ = false;
  // Holds the answer of a request that changed the printer, outside the lock.
  void hold_answer(const httplib::Request& req) const;
  int drops_ = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> listed_from_;
  bool answer_override(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req, const std::string& body);

  struct Override {
    int status;
    std::string body;
    std::string content_type;
  };
  std::map<std::string, Override> overrides_;  // by path, or by "METHOD path"
  std::vector<Recorded> requests_;
  mutable std::condition_variable changed_;
  HttpServer server_;
};

// OctoPrint 1.x: /api/version, /api/printer, /api/files/local (a file's
// information by GET of its path, 404 when absent). A missing key
// is refused with 403 (400 for a POST, its CSRF guard), a wrong one with 403.
// Its Application Keys flow takes no key, as OctoPrint's: the probe
// (/plugin/appkeys/probe, 204), the request (POST /plugin/appkeys/request
// with {"app"}, 201 with {"app_token"} and a Location) and the poll for the
// decision (/plugin/appkeys/request/<app_token>: 202 while pending, then the
// decision that set_app_keys chose).
class FakeOctoPrint : public FakePrinter {
 public:
  // How the user (or OctoPrint) decides a key request.
  enum class AppKeys {
    grant,    // allowed: 200 with GRANTED_KEY, then the request is gone (404)
    refuse,   // denied: 404
    expire,   // OctoPrint forgot it (not asked about for 5 s, or 10 minutes old): 404 as well
    pending,  // nobody decides: 202 for ever
    absent,   // the plugin is off: every appkeys path answers 404
  };
  static constexpr const char* GRANTED_KEY = "granted-3c5e7a9b1d";

  // On `host`: loopback, or an address of the test namespace.
  explicit FakeOctoPrint(std::string host = "127.0.0.1");
  ~FakeOctoPrint() override { stop_serving(); }
  // Its bundled discovery's description (/plugin/discovery/discovery.xml,
  // no login, as OctoPrint serves it) with the UDN "uuid:<uuid>"; without
  // one (the default) that path answers 404, as with the plugin off.
  void set_uuid(std::string uuid);
  std::string kind() const override { return "octoprint"; }
  // Without a connected printer /api/printer answers 409 with no state.
  void set_connected(bool connected);
  // Key requests are decided by `answer` once `pending_polls` polls were
  // answered 202 (default: grant after one).
  void set_app_keys(AppKeys answer, int pending_polls = 1);
  // The Location a key request's 201 names; by default the fake's own poll
  // address for it.
  void set_app_keys_location(std::string location);
  // How many polls for a decision arrived, over every request.
  int app_key_polls() const;

 private:
  bool authorised(const httplib::Request& req, httplib::Response& res) override;
  bool connected_ = true;
  std::string uuid_;
  AppKeys app_keys_ = AppKeys::grant;
  int pending_polls_ = 1;
  std::optional<std::string> location_;
  std::map<std::string, int> key_requests_;  // app_token -> polls answered so far
  int tokens_ = 0;                           // key requests made
  int polls_ = 0;
};

// Moonraker: /server/info, /printer/objects/query, /server/files/upload,
// /server/files/metadata (404 for an absent file), /printer/print/start. A
// missing or wrong key is refused with 401.
class FakeMoonraker : public FakePrinter {
 public:
  FakeMoonraker();
  ~FakeMoonraker() override { stop_serving(); }
  std::string kind() const override { return "moonraker"; }
  // Object processing: an upload is rewritten as it is stored (a line that
  // labels the objects goes in), so that the stored file and the size the
  // upload's answer states differ from what was sent, as Moonraker with
  // `enable_object_processing` does.
  void rewrite_uploads(bool rewrite);
  // Klipper's state as /server/info reports it: "ready" (the default),
  // "startup", "shutdown", "error" or "disconnected". The object query
  // reports it as webhooks.state; while Klipper is "disconnected" it answers
  // `away_status` instead: 404 as after a start of Moonraker without
  // Klipper (its printer endpoints do not exist yet), 503 once Klipper went
  // away.
  void set_klippy_state(std::string state, int away_status = 503);

 private:
  bool authorised(const httplib::Request& req, httplib::Response& res) override;
  std::string klippy_state_ = "ready";
  bool rewrite_ = false;
  int away_status_ = 503;
};

// PrusaLink: /api/version, /api/v1/status, /api/v1/storage, GET (the file's
// information, 404 when absent), PUT and POST on
// /api/v1/files/<storage>/<path>. In key mode (the default) a missing key is
// refused with 401 and a Digest challenge, a wrong key with 403. In Digest
// mode (MD5, qop "auth") every request needs a valid Digest answer. An
// upload declares "text/x.gcode" or "application/octet-stream" (any other
// type: 415); an octet-stream one fails with 500 and leaves its hidden
// ".NAME.part" file behind, as the real printer adapter does.
class FakePrusaLink : public FakePrinter {
 public:
  FakePrusaLink();
  ~FakePrusaLink() override { stop_serving(); }
  std::string kind() const override { return "prusalink"; }
  void set_digest(std::string username, std::string password);
  // The printer's storage_list (JSON text); by default one USB drive "/usb".
  void set_storage(std::string storage_list_json);
  // How many requests were answered with a Digest challenge.
  int challenges() const;

  static constexpr const char* REALM = "Printer API";

 private:
  bool authorised(const httplib::Request& req, httplib::Response& res) override;
  bool digest_valid(const httplib::Request& req) const;
  void challenge(httplib::Response& res);

  std::string username_;
  std::string password_;
  std::string storage_ =
      R"([{"path": "/usb", "name": "usb", "type": "USB", "read_only": false, "available": true}])";
  std::vector<std::string> nonces_;
  int challenges_ = 0;
};

// A started fake of the given kind: "octoprint", "moonraker" or "prusalink".
std::unique_ptr<FakePrinter> make_fake_printer(const std::string& kind);

// MD5 of `text` as 32 lower-case hex digits (Digest logins).
std::string md5_hex(const std::string& text);

}  // namespace vx::fakes
