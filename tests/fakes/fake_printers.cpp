/*
 * Simulates three printer services (OctoPrint, Moonraker and PrusaLink) over HTTP, keeping files,
 * print state and a request log in memory. A derived constructor registers its routes and then
 * starts serving. A request is logged, checked by the service's own authorised(), offered to the
 * overrides and then handed to its handler, with mutex_ held throughout. Helpers that handlers
 * call, such as start_print, printing, listed and store_upload, therefore take no lock themselves,
 * while the setters and getters meant for a test do. The optional delay of an answer runs after
 * the lock is released.
 */
#include "fake_printers.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>
#include <thread>

namespace vx::fakes {

using nlohmann::ordered_json;

// Gives lower-case hex, the form Digest authentication hashes over: MD5's 16 bytes become 32
// characters. `pair` has room for two digits and the terminating NUL, and "%02x" keeps the leading
// zero, so byte 0x0a becomes "0a".
std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string out;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    out += pair;
  }
  return out;
}

// ---- FakePrinter ----

FakePrinter::FakePrinter() = default;
FakePrinter::FakePrinter(std::string host) : server_(std::move(host)) {}
FakePrinter::~FakePrinter() {
  server_.stop();
}

std::string FakePrinter::origin() const {
  return server_.origin();
}

void FakePrinter::set_busy(bool busy) {
  std::lock_guard lock(mutex_);
  busy_ = busy;
}

void FakePrinter::set_key(std::string key) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
}

// The key is the bare path, so the reply serves whatever method the path is asked with, unless
// override_method set one for that method. A second call for the same path replaces the first.
void FakePrinter::override_reply(const std::string& path, int status, std::string body,
                                 std::string content_type) {
  std::lock_guard lock(mutex_);
  overrides_[path] = Override{status, std::move(body), std::move(content_type)};
}

// Stored in the same map as the path-only overrides, under a key such as "POST /api/job". Paths
// begin with a slash, so the two kinds of key do not collide.
void FakePrinter::override_method(const std::string& method, const std::string& path, int status,
                                  std::string body) {
  std::lock_guard lock(mutex_);
  overrides_[method + " " + path] = Override{status, std::move(body), "application/json"};
}

// Holds back answers to requests other than GET; see hold_answer.
void FakePrinter::answer_late(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  answer_delay_ = delay;
}

// With false, a start is still noted in started_ but leaves busy_ alone, so the printer goes on
// accepting starts.
void FakePrinter::prints_run(bool run) {
  std::lock_guard lock(mutex_);
  prints_run_ = run;
}

// With nullopt the replies leave the free-space field out altogether rather than reporting zero.
void FakePrinter::set_free_space(std::optional<std::int64_t> bytes) {
  std::lock_guard lock(mutex_);
  free_space_ = bytes;
}

// The caller holds mutex_ and has already checked that the file exists and the printer is idle;
// neither is checked here.
void FakePrinter::start_print(const std::string& path) {
  started_.push_back(path);
  if (prints_run_) busy_ = true;
}

// Needs all three: prints that run, a started file and busy_. After set_busy(true) with nothing
// started it is empty, so a printer can report itself busy without naming a job. The newest entry
// of started_ counts as the running one.
std::optional<std::string> FakePrinter::printing() const {
  if (!prints_run_ || started_.empty() || !busy_) return std::nullopt;
  return started_.back();
}

// Called once the handler has finished, so the upload or start has already taken effect while the
// client still waits. A client that gives up in that time can find its file stored.
void FakePrinter::hold_answer(const httplib::Request& req) const {
  std::chrono::milliseconds delay{0};
  {
    // The delay is copied out under the lock and slept without it; sleeping with mutex_ held would
    // stall other requests and the test's own getters.
    std::lock_guard lock(mutex_);
    if (req.method != "GET") delay = answer_delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

void FakePrinter::clear_overrides() {
  std::lock_guard lock(mutex_);
  overrides_.clear();
}

std::vector<StoredFile> FakePrinter::uploaded_files() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

// Looks in files_ directly, so it finds an upload at once even while list_late still hides it from
// the HTTP routes.
std::optional<std::string> FakePrinter::file(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

// Dropping the listing time makes the file visible at once, even if an earlier upload to the same
// path was still hidden.
void FakePrinter::add_file(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(bytes);
  listed_from_.erase(path);
}

// The next `drops` GETs, counted across all routes made by route(), break off before their body.
// With 2, the first two fail and the third is answered.
void FakePrinter::doze(int drops) {
  std::lock_guard lock(mutex_);
  drops_ = drops;
}

// Applies to uploads stored from now on; those already stored keep the time they were given.
void FakePrinter::list_late(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  list_delay_ = delay;
}

// Replaces a file of the same path and hides it afresh for list_delay_. The caller holds mutex_.
void FakePrinter::store_upload(const std::string& path, const std::string& bytes) {
  files_[path] = bytes;
  listed_from_[path] = std::chrono::steady_clock::now() + list_delay_;
}

// Null means either unknown or not listed yet, which the routes report alike as 404. The pointer
// refers into files_, so it may be used only while mutex_ is held and the entry stays in place.
const std::string* FakePrinter::listed(const std::string& path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return nullptr;
  auto from = listed_from_.find(path);
  // The comparison is strict: with a zero delay the stored time is already reached, and the file
  // shows immediately. Files from add_file have no entry here and are not held back.
  if (from != listed_from_.end() && std::chrono::steady_clock::now() < from->second) return nullptr;
  return &it->second;
}

std::vector<std::string> FakePrinter::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::vector<Recorded> FakePrinter::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakePrinter::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// `count` is the total in the log, not the number still to come: with 3 requests logged, pass 5 to
// wait for two more. False means the limit passed first. The wait releases mutex_, which lets the
// server threads log meanwhile.
bool FakePrinter::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// Runs with mutex_ held by the route, which keeps it until the handler is done. A waiter woken
// here must get the lock first, so it sees the handler's effects too, though the answer may not
// have been sent.
void FakePrinter::record(const httplib::Request& req, const std::string& body) {
  std::string target = req.target.empty() ? req.path : req.target;
  requests_.push_back(Recorded{req.method, req.path, target, body, req.headers});
  changed_.notify_all();
}

// The key with the method is tried before the bare path, so the more specific override wins. True
// means the response is filled in and the real handler must not run; an overridden upload is
// therefore logged but not stored.
bool FakePrinter::answer_override(const httplib::Request& req, httplib::Response& res) {
  auto it = overrides_.find(req.method + " " + req.path);
  if (it == overrides_.end()) it = overrides_.find(req.path);
  if (it == overrides_.end()) return false;
  res.status = it->second.status;
  // An empty body leaves the response without content or content type, as for a bare 204.
  if (!it->second.body.empty()) res.set_content(it->second.body, it->second.content_type.c_str());
  return true;
}

void FakePrinter::json_reply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Wraps the handler in the common steps. Refusals from authorised() and overridden replies return
// early and skip the delay, while a handler's own refusals go through hold_answer. A method other
// than GET, POST or PUT registers nothing.
void FakePrinter::route(const std::string& method, const std::string& pattern, Handler handler) {
  auto wrapped = [this, handler = std::move(handler)](const httplib::Request& req,
                                                      httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      record(req, req.body);
      // Checked after record(), so dropped requests still appear in the log, and before
      // authorised(), so a GET without a key is dropped as well.
      if (drops_ > 0 && req.method == "GET") {
        // The answer begins and the connection breaks off before its body.
        --drops_;
        // Promises 64 bytes, then the provider returns false at its first call, which makes
        // httplib abandon the connection with the body missing.
        res.set_content_provider(
            64, "application/json",
            [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
      }
      // The key check comes first, so a request with a bad key gets the service's own refusal even
      // where an override is set.
      if (!authorised(req, res) || answer_override(req, res)) return;
      handler(req, res);
    }
    // Placed outside the block so that the lock_guard has released mutex_; hold_answer locks it
    // again.
    hold_answer(req);
  };
  auto& http = server_.server();
  if (method == "GET") {
    http.Get(pattern, wrapped);
  } else if (method == "POST") {
    http.Post(pattern, wrapped);
  } else if (method == "PUT") {
    http.Put(pattern, wrapped);
  }
}

// Takes the body through a ContentReader, so that the parts of a form can be collected one by one.
// Reading happens without mutex_, and a slow upload does not block other requests.
void FakePrinter::upload_route(const std::string& pattern, UploadHandler handler) {
  server_.server().Post(pattern, [this, handler = std::move(handler)](
                                     const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    // The whole request is read before any answer, as a real service does;
    // answering early would cut a client off mid-send.
    StoredFile file;
    // Filled for a body that is not a multipart form. For a form it stays empty, so the logged
    // request has an empty body and the content is found in the StoredFile instead.
    std::string raw;
    bool file_seen = false;
    bool whole = false;
    if (req.is_multipart_form_data()) {
      std::string* sink = nullptr;
      whole = reader(
          [&](const httplib::MultipartFormData& part) {
            // The part must be called "file" and carry a file name; a part named "file" without
            // one is kept as an ordinary field, and the upload then gets the 400 below.
            if (part.name == "file" && !part.filename.empty()) {
              file_seen = true;
              file.name = part.filename;
              file.content_type = part.content_type;
              sink = &file.bytes;
            } else {
              file.fields.emplace_back(part.name, std::string());
              // Points into a vector that may reallocate when the next field is added. That does
              // no harm because `sink` is set again for each part before its data arrives.
              sink = &file.fields.back().second;
            }
            return true;
          },
          [&](const char* data, std::size_t size) {
            if (sink) sink->append(data, size);
            return true;
          });
    } else {
      whole = reader([&](const char* data, std::size_t size) {
        raw.append(data, size);
        return true;
      });
    }
    file.headers = req.headers;
    {
      std::lock_guard lock(mutex_);
      // Logged before the check for completeness, so a broken-off upload still counts as a
      // request.
      record(req, raw);
      // A client that went away mid-body left a form that is not whole: a
      // real service stores nothing of it.
      if (!whole) return;
      if (!authorised(req, res) || answer_override(req, res)) return;
      // A body that is not a form also ends here: it is read to its end, logged and refused.
      if (!file_seen) {
        json_reply(res, 400, R"({"error": "No file included"})");
        return;
      }
      handler(req, res, file);
    }
    // The file is already stored when the delay starts; refused, overridden and incomplete uploads
    // have returned before this.
    hold_answer(req);
  });
}

// ---- FakeOctoPrint ----

namespace {

// Returns the first field of that name. A missing field and an empty one both give an empty
// string, so callers cannot tell them apart.
std::string form_field(const StoredFile& file, const std::string& name) {
  for (const auto& [field, value] : file.fields) {
    if (field == name) return value;
  }
  return {};
}

}  // namespace

FakeOctoPrint::FakeOctoPrint(std::string host) : FakePrinter(std::move(host)) {
  route("GET", "/plugin/discovery/discovery.xml",
        [this](const httplib::Request&, httplib::Response& res) {
          // Without a uuid there is no description to find, as if discovery were switched off.
          if (uuid_.empty()) {
            res.status = 404;
            return;
          }
          res.set_content(
              "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
              "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
              "<friendlyName>OctoPrint instance on octopi</friendlyName>"
              "<manufacturer>The OctoPrint Project</manufacturer><modelName>OctoPrint</modelName>"
              "<UDN>uuid:" +
                  uuid_ + "</UDN></device></root>",
              "text/xml");
        });
  route("GET", "/api/version", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, 200, R"({"api": "0.1", "server": "1.9.3", "text": "OctoPrint 1.9.3"})");
  });
  route("GET", "/api/printer", [this](const httplib::Request&, httplib::Response& res) {
    // 409 stands for a server that runs while its printer is not connected; the other routes do
    // not look at connected_.
    if (!connected_) {
      json_reply(res, 409, R"({"error": "Printer is not operational"})");
      return;
    }
    ordered_json flags = {{"cancelling", false}, {"closedOrError", false}, {"error", false},
                          {"finishing", false},  {"operational", true},    {"paused", false},
                          {"pausing", false},    {"printing", busy_},      {"ready", !busy_},
                          {"resuming", false},   {"sdReady", false}};
    ordered_json reply = {
        {"state", {{"error", ""}, {"flags", flags}, {"text", busy_ ? "Printing" : "Operational"}}}};
    json_reply(res, 200, reply.dump());
  });
  upload_route("/api/files/local", [this](const httplib::Request&, httplib::Response& res,
                                          StoredFile& file) {
    // The path is the file name as the client sent it, so a name containing slashes is stored with
    // its folders. Other form fields are kept in file.fields but do not affect the path.
    file.path = file.name;
    store_upload(file.path, file.bytes);
    // Noted directly instead of through start_print, so busy_ does not change, even with
    // prints_run(true).
    if (form_field(file, "print") == "true") started_.push_back(file.path);
    uploads_.push_back(file);
    ordered_json local = {{"name", file.name},
                          {"origin", "local"},
                          {"path", file.path},
                          {"refs",
                           {{"download", origin() + "/downloads/files/local/" + file.path},
                            {"resource", origin() + "/api/files/local/" + file.path}}}};
    res.set_header("Location", origin() + "/api/files/local/" + file.path);
    json_reply(res, 201, ordered_json{{"done", true}, {"files", {{"local", local}}}}.dump());
  });
  route("GET", R"(/api/files/local/(.+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          const std::string path = req.matches[1];
          const std::string* bytes = listed(path);
          if (bytes == nullptr) {
            json_reply(res, 404, R"({"error": "File not found"})");
            return;
          }
          // For "parts/a.gcode" this gives "a.gcode". Without a slash rfind returns npos, npos + 1
          // wraps to 0, and the whole path is the name.
          const std::string name = path.substr(path.rfind('/') + 1);
          ordered_json info = {{"name", name},
                               {"display", name},
                               {"path", path},
                               {"type", "machinecode"},
                               {"typePath", {"machinecode", "gcode"}},
                               {"origin", "local"},
                               {"size", bytes->size()},
                               {"date", 1700000000}};
          json_reply(res, 200, info.dump());
        });
  route("POST", R"(/api/files/local/(.+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          const std::string path = req.matches[1];
          // With exceptions off, malformed JSON yields a discarded value, which is not an object
          // and so gets the 400 below instead of throwing.
          auto command = ordered_json::parse(req.body, nullptr, false);
          if (!command.is_object() || command.value("command", "") != "select") {
            json_reply(res, 400, R"({"error": "Unknown command"})");
            return;
          }
          // Asks files_, not listed(): a file still hidden by list_late can be selected although a
          // GET for it answers 404.
          if (!files_.count(path)) {
            json_reply(res, 404, R"({"error": "File not found"})");
            return;
          }
          if (busy_) {
            json_reply(res, 409,
                       R"({"error": "Printer is already printing, cannot select a new file"})");
            return;
          }
          // A select without "print" succeeds and changes nothing here, since no selection is
          // kept.
          if (command.value("print", false) == true) start_print(path);
          res.status = 204;
        });
  route("GET", "/api/job", [this](const httplib::Request&, httplib::Response& res) {
    // Follows printing(), not busy_. After set_busy(true) with nothing started, /api/printer says
    // "Printing" while this route says "Operational" with null file fields.
    const std::optional<std::string> path = printing();
    ordered_json file = {{"name", nullptr}, {"origin", nullptr}, {"path", nullptr}};
    if (path) file = {{"name", *path}, {"origin", "local"}, {"path", *path}};
    ordered_json reply = {{"job", {{"file", file}}},
                          {"progress", {{"completion", path ? 0.5 : 0.0}}},
                          {"state", path ? "Printing" : "Operational"}};
    json_reply(res, 200, reply.dump());
  });
  route("GET", "/api/files/local", [this](const httplib::Request&, httplib::Response& res) {
    // The list stays empty whatever has been uploaded; what this route conveys is the free space.
    ordered_json reply = {{"files", ordered_json::array()}};
    if (free_space_) reply["free"] = *free_space_;
    json_reply(res, 200, reply.dump());
  });
  route("GET", "/plugin/appkeys/probe", [this](const httplib::Request&, httplib::Response& res) {
    res.status = app_keys_ == AppKeys::absent ? 404 : 204;
  });
  route("POST", "/plugin/appkeys/request",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (app_keys_ == AppKeys::absent) {
            res.status = 404;
            return;
          }
          auto ask = ordered_json::parse(req.body, nullptr, false);
          if (!ask.is_object() || !ask.contains("app")) {
            res.status = 400;
            res.set_content("No app name provided", "text/plain");
            return;
          }
          // Numbering the tokens keeps parallel requests apart, and key_requests_ counts the polls
          // of each.
          const std::string token = "t0k3n-" + std::to_string(++tokens_);
          key_requests_[token] = 0;
          // A location set by the test replaces the header alone; the body still carries the
          // token, which stays valid for polling.
          res.set_header("Location",
                         location_.value_or(origin() + "/plugin/appkeys/request/" + token));
          json_reply(res, 201, ordered_json{{"app_token", token}}.dump());
        });
  route("GET", R"(/plugin/appkeys/request/(.+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          // Counted before the lookup, so polls for unknown or already settled tokens are
          // included.
          ++polls_;
          auto pending = key_requests_.find(req.matches[1]);
          if (app_keys_ == AppKeys::absent || pending == key_requests_.end()) {
            res.status = 404;
            return;
          }
          // With pending_polls_ at 2, the count goes 0, 1, 2 over two 202 answers, and the third
          // poll gets the decision. AppKeys::pending never decides.
          if (app_keys_ == AppKeys::pending || pending->second < pending_polls_) {
            ++pending->second;
            json_reply(res, 202, R"({"message": "Awaiting decision"})");
            return;
          }
          // A decision is given once: the token is gone afterwards, and a further poll gets 404,
          // the same status as a refusal.
          key_requests_.erase(pending);
          if (app_keys_ == AppKeys::grant) {
            // Granting does not touch key_. Where a key is required, the test must have set this
            // one with set_key for later requests to pass.
            json_reply(res, 200, ordered_json{{"api_key", GRANTED_KEY}}.dump());
          } else {
            res.status = 404;
          }
        });
  // Comes last because requests may arrive from here on: the routes must be registered, and the
  // derived object's members must exist for its handlers and authorised().
  start_serving();
}

void FakeOctoPrint::set_uuid(std::string uuid) {
  std::lock_guard lock(mutex_);
  uuid_ = std::move(uuid);
}

void FakeOctoPrint::set_connected(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
}

// Read afresh at each poll, so it also changes the outcome for tokens already handed out. Their
// poll counts are kept.
void FakeOctoPrint::set_app_keys(AppKeys answer, int pending_polls) {
  std::lock_guard lock(mutex_);
  app_keys_ = answer;
  pending_polls_ = pending_polls;
}

void FakeOctoPrint::set_app_keys_location(std::string location) {
  std::lock_guard lock(mutex_);
  location_ = std::move(location);
}

int FakeOctoPrint::app_key_polls() const {
  std::lock_guard lock(mutex_);
  return polls_;
}

// An empty key_ switches the check off. Otherwise a missing key and a wrong one are answered
// differently, so that a client's handling of both can be tested.
bool FakeOctoPrint::authorised(const httplib::Request& req, httplib::Response& res) {
  // The flow that hands out keys needs none, nor does the discovery
  // description.
  if (key_.empty() || req.path.rfind("/plugin/appkeys/", 0) == 0 ||
      req.path == "/plugin/discovery/discovery.xml") {
    return true;
  }
  if (!req.has_header("X-Api-Key")) {
    // A POST without a key meets the CSRF check first and gets 400, so a client must not expect
    // 403 for every missing key.
    if (req.method == "POST") {
      json_reply(res, 400, R"({"error": "CSRF validation failed"})");
    } else {
      json_reply(res, 403,
                 R"({"error": "You don't have the permission to access the requested resource."})");
    }
    return false;
  }
  if (req.get_header_value("X-Api-Key") != key_) {
    json_reply(res, 403, R"({"error": "Invalid API key"})");
    return false;
  }
  return true;
}

// ---- FakeMoonraker ----

FakeMoonraker::FakeMoonraker() {
  route("GET", "/server/info", [this](const httplib::Request&, httplib::Response& res) {
    // Answers 200 even when Klipper is disconnected: the web service itself is still up, and the
    // state is told in the fields.
    ordered_json result = {{"klippy_connected", klippy_state_ != "disconnected"},
                           {"klippy_state", klippy_state_},
                           {"components", {"file_manager", "klippy_apis"}},
                           {"moonraker_version", "v0.8.0-286-gf0bfe2d"},
                           {"api_version", {1, 4, 0}},
                           {"api_version_string", "1.4.0"}};
    json_reply(res, 200, ordered_json{{"result", result}}.dump());
  });
  route("GET", "/printer/objects/query", [this](const httplib::Request&, httplib::Response& res) {
    if (klippy_state_ == "disconnected") {
      // The test chooses how a missing Klipper shows: as an unknown route (404) or with the "not
      // connected" error under away_status_.
      if (away_status_ == 404) {
        json_reply(res, 404, R"({"error": {"code": 404, "message": "Not Found"}})");
      } else {
        json_reply(res, away_status_,
                   R"({"error": {"code": 503, "message": "Klippy Host not connected"}})");
      }
      return;
    }
    // Klipper's own words for its states (an emergency stop by M112).
    const std::map<std::string, std::string> messages = {
        {"ready", "Printer is ready"},
        {"startup", "Startup"},
        {"shutdown", "Shutdown due to M112 command"},
        {"error", "Error loading config file"}};
    // A state outside the table is passed on as it is, with an empty message.
    const auto known = messages.find(klippy_state_);
    const std::string message = known == messages.end() ? "" : known->second;
    const std::optional<std::string> running = printing();
    // The file name is that of the running print; if the test only set busy_, a placeholder
    // "job.gcode"; if idle, empty. The query's own list of objects is not consulted.
    ordered_json status = {{"webhooks", {{"state", klippy_state_}, {"state_message", message}}},
                           {"print_stats",
                            {{"filename", running ? *running
                                          : busy_ ? "job.gcode"
                                                  : ""},
                             {"state", busy_ ? "printing" : "standby"}}}};
    ordered_json reply = {{"result", {{"eventtime", 5120.25}, {"status", status}}}};
    json_reply(res, 200, reply.dump());
  });
  upload_route("/server/files/upload", [this](const httplib::Request&, httplib::Response& res,
                                              StoredFile& file) {
    std::string root = form_field(file, "root");
    // A missing or empty root becomes "gcodes". The root is only echoed in the reply; files_ is
    // keyed by the file name without it.
    if (root.empty()) root = "gcodes";
    file.path = file.name;
    // Object processing adds its labels as it stores the file.
    const std::string stored =
        rewrite_ ? "; objects labelled\nEXCLUDE_OBJECT_DEFINE NAME=part_0\n" + file.bytes
                 : file.bytes;
    // files_ gets the rewritten text while uploads_ below keeps the bytes as sent. The added lines
    // are 53 bytes long, so a 100-byte upload is reported here and in the metadata as 153.
    store_upload(file.path, stored);
    bool print = form_field(file, "print") == "true";
    if (print) started_.push_back(file.path);
    uploads_.push_back(file);
    ordered_json item = {{"path", file.path},
                         {"root", root},
                         {"modified", 1700000000.5},
                         {"size", stored.size()},
                         {"permissions", "rw"}};
    ordered_json reply = {{"item", item},
                          {"print_started", print},
                          {"print_queued", false},
                          {"action", "create_file"}};
    json_reply(res, 201, reply.dump());
  });
  route("GET", "/server/files/metadata",
        [this](const httplib::Request& req, httplib::Response& res) {
          // A missing parameter reads as an empty string, which is looked up like any other path.
          const std::string path = req.get_param_value("filename");
          const std::string* bytes = listed(path);
          if (bytes == nullptr) {
            json_reply(
                res, 404,
                ordered_json{
                    {"error", {{"code", 404}, {"message", "Metadata not available for " + path}}}}
                    .dump());
            return;
          }
          ordered_json result = {{"size", bytes->size()},
                                 {"modified", 1700000000.5},
                                 {"uuid", "5f3b2a8e-0000-4000-8000-000000000000"},
                                 {"filename", path}};
          json_reply(res, 200, ordered_json{{"result", result}}.dump());
        });
  route("POST", "/printer/print/start",
        [this](const httplib::Request& req, httplib::Response& res) {
          const std::string path = req.get_param_value("filename");
          // Both refusals use status 400, so only the message separates a missing file from a busy
          // printer. As files_ is asked directly, a file still without metadata can be started.
          if (!files_.count(path)) {
            json_reply(res, 400, R"({"error": {"code": 400, "message": "File not found"}})");
            return;
          }
          if (busy_) {
            json_reply(res, 400,
                       R"({"error": {"code": 400, "message": "Print is already in progress"}})");
            return;
          }
          start_print(path);
          json_reply(res, 200, R"({"result": "ok"})");
        });
  route("GET", "/server/files/directory", [this](const httplib::Request&, httplib::Response& res) {
    ordered_json result = {{"dirs", ordered_json::array()},
                           {"files", ordered_json::array()},
                           {"root_info", {{"name", "gcodes"}, {"permissions", "rw"}}}};
    // The total is made up to fit: 5000000 free gives 6000000 in total with 1000000 used. Without
    // a set value "disk_usage" is absent.
    if (free_space_) {
      result["disk_usage"] = {
          {"total", *free_space_ + 1000000}, {"used", 1000000}, {"free", *free_space_}};
    }
    json_reply(res, 200, ordered_json{{"result", result}}.dump());
  });
  start_serving();
}

void FakeMoonraker::rewrite_uploads(bool rewrite) {
  std::lock_guard lock(mutex_);
  rewrite_ = rewrite;
}

// away_status takes effect only in the state "disconnected"; other states are answered with 200.
void FakeMoonraker::set_klippy_state(std::string state, int away_status) {
  std::lock_guard lock(mutex_);
  klippy_state_ = std::move(state);
  away_status_ = away_status;
}

bool FakeMoonraker::authorised(const httplib::Request& req, httplib::Response& res) {
  // A missing header reads as an empty string and cannot equal a non-empty key, so missing and
  // wrong keys share the one 401.
  if (key_.empty() || req.get_header_value("X-Api-Key") == key_) return true;
  json_reply(res, 401, R"({"error": {"code": 401, "message": "Unauthorized"}})");
  return false;
}

// ---- FakePrusaLink ----

FakePrusaLink::FakePrusaLink() {
  route("GET", "/api/version", [](const httplib::Request&, httplib::Response& res) {
    json_reply(
        res, 200,
        R"({"api": "2.0.0", "server": "2.1.2", "nozzle_diameter": 0.4, "text": "PrusaLink", )"
        R"("hostname": "PRUSA-MK4", "capabilities": {"upload-by-put": true}})");
  });
  route("GET", "/api/v1/status", [this](const httplib::Request&, httplib::Response& res) {
    ordered_json reply = {
        {"storage", {{"path", "/usb/"}, {"name", "usb"}, {"read_only", false}}},
        {"printer",
         {{"state", busy_ ? "PRINTING" : "IDLE"}, {"temp_bed", 22.5}, {"temp_nozzle", 23.1}}}};
    json_reply(res, 200, reply.dump());
  });
  route("GET", "/api/v1/storage", [this](const httplib::Request&, httplib::Response& res) {
    // storage_ is pasted in as text, so set_storage must be given a complete JSON array for the
    // reply to parse.
    json_reply(res, 200, R"({"storage_list": )" + storage_ + "}");
  });
  route("PUT", R"(/api/v1/files/(.+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          const std::string path = req.matches[1];
          // Checked before the content type, so an existing file gives 409 even for a type that
          // would be refused. "?1" is the structured-header form of true; other values count as
          // no. A file not yet listed conflicts too.
          if (files_.count(path) && req.get_header_value("Overwrite") != "?1") {
            json_reply(res, 409, R"({"title": "Conflict", "message": "File already exists"})");
            return;
          }
          // As the real printer adapter: two declared types only, and an
          // octet-stream upload fails after its part file was written (the
          // adapter sniffs the final name before moving the part file there).
          const std::string type = req.get_header_value("Content-Type");
          // Compared as a whole string: a type with a parameter, such as "text/x.gcode;
          // charset=utf-8", gets 415.
          if (type != "text/x.gcode" && type != "application/octet-stream") {
            json_reply(res, 415,
                       R"({"title": "Unsupported Media Type", "message": "Only G-Code for FDM )"
                       R"(printer can be uploaded."})");
            return;
          }
          if (type == "application/octet-stream") {
            const auto slash = path.rfind('/');
            // "usb/a.gcode" leaves "usb/.a.gcode.part" behind. The final name is not created, so a
            // retry with the right type meets no conflict.
            files_[path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".part"] = req.body;
            json_reply(res, 500, R"({"title": "Internal Server Error"})");
            return;
          }
          StoredFile file;
          file.path = path;
          file.name = path.substr(path.rfind('/') + 1);
          file.bytes = req.body;
          file.content_type = req.get_header_value("Content-Type");
          file.headers = req.headers;
          store_upload(path, req.body);
          // On a busy printer the upload still succeeds with 201 and the print request is dropped
          // without a word; a client must ask for the job to know. busy_ is not changed here.
          if (req.get_header_value("Print-After-Upload") == "?1" && !busy_)
            started_.push_back(path);
          uploads_.push_back(std::move(file));
          res.status = 201;
        });
  route("GET", R"(/api/v1/files/(.+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          const std::string path = req.matches[1];
          const std::string* bytes = listed(path);
          if (bytes == nullptr) {
            json_reply(res, 404, R"({"title": "Not Found", "message": "File not found"})");
            return;
          }
          const std::string name = path.substr(path.rfind('/') + 1);
          ordered_json info = {{"name", name},          {"display_name", name},
                               {"type", "PRINT_FILE"},  {"read_only", false},
                               {"size", bytes->size()}, {"m_timestamp", 1700000000}};
          json_reply(res, 200, info.dump());
        });
  route("POST", R"(/api/v1/files/(.+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          const std::string path = req.matches[1];
          if (!files_.count(path)) {
            json_reply(res, 404, R"({"title": "Not Found", "message": "File not found"})");
            return;
          }
          if (busy_) {
            json_reply(res, 409, R"({"title": "Conflict", "message": "Printer is busy"})");
            return;
          }
          start_print(path);
          res.status = 204;
        });
  route("GET", "/api/v1/job", [this](const httplib::Request&, httplib::Response& res) {
    // No running print is a 204 without a body, so a client must not try to parse it. A printer
    // that is merely set busy also answers this way.
    const std::optional<std::string> path = printing();
    if (!path) {
      res.status = 204;
      return;
    }
    // "usb/parts/a.gcode" is split into the name "a.gcode" and the folder "/usb/parts". The size
    // is looked up behind a count() check, because files_[...] would add an empty file for an
    // unknown path.
    const auto slash = path->rfind('/');
    const std::string name = path->substr(slash + 1);
    ordered_json reply = {{"id", 7},
                          {"state", "PRINTING"},
                          {"progress", 1.0},
                          {"file",
                           {{"name", name},
                            {"display_name", name},
                            {"path", "/" + path->substr(0, slash)},
                            {"size", files_.count(*path) ? files_[*path].size() : 0}}}};
    json_reply(res, 200, reply.dump());
  });
  route("GET", "/api/printer", [this](const httplib::Request&, httplib::Response& res) {
    ordered_json reply = {
        {"state",
         {{"text", busy_ ? "Printing" : "Operational"}, {"flags", {{"printing", busy_}}}}}};
    // Free space is told by this older route; /api/v1/storage shows what set_storage gave it and
    // does not follow free_space_.
    if (free_space_) reply["storage"] = {{"local", {{"free_space", *free_space_}}}};
    json_reply(res, 200, reply.dump());
  });
  start_serving();
}

// A non-empty user name turns Digest on, and the API key is then no longer looked at; an empty one
// returns to key checking.
void FakePrusaLink::set_digest(std::string username, std::string password) {
  std::lock_guard lock(mutex_);
  username_ = std::move(username);
  password_ = std::move(password);
}

void FakePrusaLink::set_storage(std::string storage_list_json) {
  std::lock_guard lock(mutex_);
  storage_ = std::move(storage_list_json);
}

int FakePrusaLink::challenges() const {
  std::lock_guard lock(mutex_);
  return challenges_;
}

void FakePrusaLink::challenge(httplib::Response& res) {
  static std::mt19937_64 random{std::random_device{}()};
  // 16 hex digits for the 64-bit number, zero-padded, and the NUL.
  char nonce[17];
  std::snprintf(nonce, sizeof nonce, "%016llx", static_cast<unsigned long long>(random()));
  // Nonces are kept for the life of the printer, so a client may go on using an earlier one after
  // a newer challenge. The caller holds mutex_.
  nonces_.emplace_back(nonce);
  ++challenges_;
  res.status = 401;
  res.set_header("WWW-Authenticate", std::string("Digest realm=\"") + REALM + "\", nonce=\"" +
                                         nonce + "\", qop=\"auth\", algorithm=MD5");
  res.set_content(R"({"title": "Unauthorized"})", "application/json");
}

namespace {

// The parameters of a Digest Authorization header: name=value or
// name="value", separated by commas.
std::map<std::string, std::string> digest_params(const std::string& header) {
  std::map<std::string, std::string> params;
  // Starts at the space after the scheme word; a header without a space gives an empty map. For
  // `Digest qop=auth, uri="/a,b"` the result is qop "auth" and uri "/a,b": quoted values run to
  // the closing quote, so their commas do not split them.
  std::size_t i = header.find(' ');
  while (i != std::string::npos && i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
    std::size_t eq = header.find('=', i);
    if (eq == std::string::npos) break;
    std::string name = header.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    if (i < header.size() && header[i] == '"') {
      std::size_t end = header.find('"', i + 1);
      // An unclosed quote ends the parsing; the parameters read before it are kept.
      if (end == std::string::npos) break;
      value = header.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      std::size_t end = header.find(',', i);
      value = header.substr(i, end == std::string::npos ? std::string::npos : end - i);
      // After the last unquoted value `end` is npos, which ends the loop.
      i = end;
    }
    params[name] = value;
  }
  return params;
}

}  // namespace

// Recomputes the response from the stored password and compares it with the client's. Reading a
// missing parameter through p[...] yields an empty string, so an incomplete header fails the
// comparisons instead of needing its own checks.
bool FakePrusaLink::digest_valid(const httplib::Request& req) const {
  const std::string header = req.get_header_value("Authorization");
  if (header.rfind("Digest ", 0) != 0) return false;
  auto p = digest_params(header);
  bool known_nonce = false;
  for (const auto& nonce : nonces_) known_nonce = known_nonce || nonce == p["nonce"];
  // The uri must equal the request target including its query string, so a client that signs the
  // path alone is refused when there is a query.
  if (!known_nonce || p["username"] != username_ || p["realm"] != REALM || p["qop"] != "auth" ||
      p["uri"] != req.target) {
    return false;
  }
  std::string ha1 = md5_hex(username_ + ":" + REALM + ":" + password_);
  std::string ha2 = md5_hex(req.method + ":" + p["uri"]);
  // The formula for qop=auth: MD5 of HA1:nonce:nc:cnonce:auth:HA2. nc and cnonce are taken exactly
  // as sent, so "00000001" must keep its zeros.
  std::string expected =
      md5_hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
  return p["response"] == expected;
}

// Three modes: Digest if a user name is set, otherwise the API key, otherwise open. A wrong Digest
// response gets a new challenge, so a client must limit its own retries.
bool FakePrusaLink::authorised(const httplib::Request& req, httplib::Response& res) {
  if (!username_.empty()) {
    if (digest_valid(req)) return true;
    challenge(res);
    return false;
  }
  if (key_.empty()) return true;
  // A missing key is answered with a 401 challenge and counted in challenges(), a wrong one with
  // 403 and no challenge.
  if (!req.has_header("X-Api-Key")) {
    challenge(res);
    return false;
  }
  if (req.get_header_value("X-Api-Key") != key_) {
    json_reply(res, 403, R"({"title": "Forbidden"})");
    return false;
  }
  return true;
}

// The printer returned is already serving, as its constructor started it. The kind must match
// exactly, and an unknown one throws rather than returning null.
std::unique_ptr<FakePrinter> make_fake_printer(const std::string& kind) {
  if (kind == "octoprint") return std::make_unique<FakeOctoPrint>();
  if (kind == "moonraker") return std::make_unique<FakeMoonraker>();
  if (kind == "prusalink") return std::make_unique<FakePrusaLink>();
  throw std::invalid_argument("no fake printer for kind " + kind);
}

}  // namespace vx::fakes
