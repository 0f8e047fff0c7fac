#include "agent.h"

#include "journal.h"

#include "core/constants.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/random.h"
#include "core/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <system_error>

#ifndef VX_STORAGE_HOST_SUFFIX
#define VX_STORAGE_HOST_SUFFIX ".supabase.co"
#endif

namespace vx {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A member that must be a text; anything else is a plain failure.
const std::string& text_member(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) throw PlainFailure(std::string("job member missing: ") + name);
  return value->get_ref<const std::string&>();
}

class ConnectorGateway final : public GatewayPort {
 public:
  explicit ConnectorGateway(const Json& record) : gateway_(record) {}
  StatusPair status() override { return gateway_.status(); }
  std::string upload(const std::filesystem::path& file, const std::string& name) override {
    return gateway_.upload(file, name);
  }
  std::optional<std::string> start(const std::string& path, const StartOptions& options) override {
    return gateway_.start(path, options);
  }
  std::optional<Json>& telemetry() override { return gateway_.telemetry; }

 private:
  Gateway gateway_;
};

// A private folder in the system's temporary area, removed with everything
// in it when the object goes, on every path.
class TransferFolder {
 public:
  TransferFolder() {
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0;; ++attempt) {
      auto candidate = base / ("vorlantix-transfer-" + hex(secure_random(8)));
      if (std::filesystem::create_directory(candidate)) {
        path = candidate;
        break;
      }
      if (attempt > 8) throw StorageError("no temporary folder could be made");
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  ~TransferFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TransferFolder(const TransferFolder&) = delete;
  TransferFolder& operator=(const TransferFolder&) = delete;

  std::filesystem::path path;
};

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Hashes and writes a download's body on a worker thread, piece by piece in
// arrival order, so that hashing overlaps with receiving. At most QUEUED
// pieces of 1 MiB wait at a time, so memory stays flat whatever the size.
class DigestingWriter {
 public:
  static constexpr std::size_t QUEUED = 3;

  DigestingWriter(std::FILE* file, EVP_MD_CTX* digest) : file_(file), digest_(digest) {
    current_.reserve(CHUNK_BYTES);
    worker_ = std::jthread([this] { work(); });
  }
  ~DigestingWriter() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      abandoned_ = true;
    }
    ready_.notify_all();
  }
  DigestingWriter(const DigestingWriter&) = delete;
  DigestingWriter& operator=(const DigestingWriter&) = delete;

  // False once hashing or writing has failed.
  bool add(std::string_view piece) {
    while (!piece.empty()) {
      std::size_t n = std::min(piece.size(), CHUNK_BYTES - current_.size());
      current_.append(piece.data(), n);
      piece.remove_prefix(n);
      if (current_.size() == CHUNK_BYTES && !hand_over()) return false;
    }
    std::lock_guard lock(mutex_);
    return !failed_;
  }

  // Hands over the rest and waits until every byte is hashed and written.
  bool finish() {
    if (!current_.empty() && !hand_over()) return false;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    worker_.join();
    return !failed_;
  }

 private:
  bool hand_over() {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [this] { return queue_.size() < QUEUED || failed_; });
    if (failed_) return false;
    queue_.push_back(std::move(current_));
    if (spare_.empty()) {
      current_ = std::string();
    } else {
      current_ = std::move(spare_.back());
      spare_.pop_back();
    }
    current_.clear();
    current_.reserve(CHUNK_BYTES);
    ready_.notify_one();
    return true;
  }

  void work() {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
        if (queue_.empty() || abandoned_) return;
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      bool ok = EVP_DigestUpdate(digest_, piece.data(), piece.size()) == 1 &&
                std::fwrite(piece.data(), 1, piece.size(), file_) == piece.size();
      {
        std::lock_guard lock(mutex_);
        if (!ok) failed_ = true;
        spare_.push_back(std::move(piece));
      }
      space_.notify_all();
    }
  }

  std::FILE* file_;
  EVP_MD_CTX* digest_;
  std::string current_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool closing_ = false;
  bool abandoned_ = false;
  bool failed_ = false;
  std::jthread worker_;  // last: it starts after every member above exists
};

// Reads exactly `count` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

int days_in_month(int y, int m) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : DAYS[m - 1];
}

std::string reading_value(const Json* value, const char* none) {
  if (!value || value->is_null()) return none;
  if (value->is_string()) return value->get<std::string>();
  return json_text(*value);
}

}  // namespace

void print_line(const std::string& line) { std::cout << line << std::endl; }

std::unique_ptr<GatewayPort> gateway_port(const Json& record) {
  return std::make_unique<ConnectorGateway>(record);
}

const std::string& storage_host_suffix() {
  static const std::string suffix = lower(VX_STORAGE_HOST_SUFFIX);
  return suffix;
}

bool download_address_allowed(const std::string& address, const Json& record) {
  const Json* development = member(record, "development");
  const Json* origin = member(record, "origin");
  if (development && development->is_boolean() && development->get<bool>() && origin &&
      origin->is_string()) {
    const auto& text = origin->get_ref<const std::string&>();
    auto parsed = boost::urls::parse_uri(text);
    if (parsed) {
      std::string host = lower(std::string(parsed->encoded_host()));
      if ((host == "localhost" || host == "127.0.0.1") &&
          starts_with(address, text + LOCAL_FILE_PATH)) {
        return true;
      }
    }
  }

  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (lower(std::string(url.scheme())) != "https" || url.has_userinfo()) return false;
  // Only a plain host name: a percent-encoded or otherwise unusual host could
  // be read differently by the HTTP client than by this check.
  if (url.host_type() != boost::urls::host_type::name) return false;
  std::string host = lower(std::string(url.encoded_host()));
  if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos) {
    return false;
  }
  const std::string& suffix = storage_host_suffix();
  if (host.size() < suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(),
                                                  suffix) != 0) {
    return false;
  }
  if (!starts_with(url.encoded_path(), STORAGE_PATH)) return false;
  // The client resolves dot segments before sending, which would leave the
  // transfer folder.
  for (auto segment : url.segments()) {
    if (segment == "." || segment == "..") return false;
  }
  return true;
}

double parse_expiry(const std::string& text) {
  std::string_view s = text;
  std::size_t pos = 0;
  int year, month, day, hour, minute, second = 0;
  double fraction = 0;
  auto expect = [&](char c) {
    if (pos >= s.size() || s[pos] != c) throw PlainFailure("expiry does not parse");
    ++pos;
  };
  if (!digits(s, pos, 4, year)) throw PlainFailure("expiry does not parse");
  expect('-');
  if (!digits(s, pos, 2, month)) throw PlainFailure("expiry does not parse");
  expect('-');
  if (!digits(s, pos, 2, day)) throw PlainFailure("expiry does not parse");
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) {
    throw PlainFailure("expiry has no time");
  }
  ++pos;
  if (!digits(s, pos, 2, hour)) throw PlainFailure("expiry does not parse");
  expect(':');
  if (!digits(s, pos, 2, minute)) throw PlainFailure("expiry does not parse");
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!digits(s, pos, 2, second)) throw PlainFailure("expiry does not parse");
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      std::size_t begin = pos;
      double scale = 0.1;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        fraction += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == begin) throw PlainFailure("expiry does not parse");
    }
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    throw PlainFailure("expiry out of range");
  }
  if (pos >= s.size()) throw PlainFailure("expiry without offset");
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om = 0;
    if (!digits(s, pos, 2, oh)) throw PlainFailure("expiry offset does not parse");
    if (pos < s.size() && s[pos] == ':') ++pos;
    if (pos < s.size() && !digits(s, pos, 2, om)) throw PlainFailure("expiry offset does not parse");
    if (oh > 23 || om > 59) throw PlainFailure("expiry offset out of range");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    throw PlainFailure("expiry without offset");
  }
  if (pos != s.size()) throw PlainFailure("expiry does not parse");
  long long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offset) + fraction;
}

std::string telemetry_line(const Json& reading) {
  const Json* state = member(reading, "jobState");
  std::string job_state =
      !state || state->is_null() || (state->is_string() && state->get_ref<const std::string&>().empty())
          ? std::string("status received")
          : reading_value(state, "");
  return "Connected · Kobra X beta · " + job_state + " · Nozzle " +
         reading_value(member(reading, "nozzleC"), "—") + " °C · Bed " +
         reading_value(member(reading, "bedC"), "—") + " °C";
}

Agent::Agent(Json config_, LogSink log_, std::filesystem::path directory_,
             GatewayFactory make_gateway, std::chrono::milliseconds wait)
    : config(std::move(config_)),
      log(std::move(log_)),
      directory(std::move(directory_)),
      gateway(make_gateway(config)),
      journal(directory / JOURNAL_FILE),
      wait_(wait) {
  std::filesystem::create_directories(directory);
}

Json Agent::cloud(const std::string& action, const Json& values) {
  Json body = Json::object();
  body["id"] = config.at("id");
  body["action"] = action;
  for (const auto& [name, value] : values.items()) body[name] = value;
  FetchOptions options;
  options.data = std::move(body);
  options.headers = {{"Authorization", "Bearer " + config.at("token").get<std::string>()}};
  options.timeout = 15;
  return fetch_json(config.at("origin").get<std::string>() + AGENT_PATH, options);
}

void Agent::run() {
  std::optional<Json> pending;
  while (!stop.is_set()) {
    try {
      if (cycle(pending)) continue;
    } catch (const HttpStatusError& e) {
      if (e.status() == 401) {
        log(LINE_REMOVED);
        return;
      }
      log(LINE_UNAVAILABLE);
    } catch (...) {
      log(LINE_INTERRUPTED);
    }
    stop.wait(wait_);
  }
}

// One cycle; true when a job ran, so that the next cycle begins at once.
bool Agent::cycle(std::optional<Json>& pending) {
  if (pending) {
    cloud("result", *pending);
    pending.reset();
  }

  StatusPair pair;
  try {
    pair = gateway->status();
  } catch (...) {
    pair = {"error", ""};
    gateway->telemetry().reset();
  }
  const std::string& kind = config.at("kind").get_ref<const std::string&>();
  const bool kobra = kind == "anycubic-lan";
  const auto& reading = gateway->telemetry();
  Json values = Json::object();
  values["status"] = pair.state;
  values["device"] = pair.device;
  values["telemetry"] = reading ? *reading : Json(nullptr);
  values["uploadOnly"] = kobra;
  values["startCapability"] = kobra ? Json(KOBRA_START_CAPABILITY) : Json(nullptr);
  Json reply = cloud("poll", values);

  if (pair.state == "ready") {
    log(kind == "bambu-connect" ? LINE_BAMBU_READY : LINE_READY);
  } else if (pair.state == "busy") {
    log(LINE_BUSY);
  } else if (pair.state == "identified") {
    log(LINE_IDENTIFIED);
  } else {
    log(LINE_ERROR);
  }
  if (reading && is_set(*reading)) log(telemetry_line(*reading));

  if (!reply.is_object()) throw PlainFailure("poll reply is not an object");
  const Json* job = member(reply, "job");
  if (!is_set(job) || stop.is_set()) return false;
  if (!job->is_object() || !job->contains("id")) throw PlainFailure("job without id");
  Outcome outcome = execute(*job);
  Json result = Json::object();
  result["jobId"] = job->at("id");
  result["status"] = outcome.status;
  result["path"] = outcome.path;
  pending = std::move(result);
  return true;
}

Outcome Agent::execute(const Json& job) {
  Journal db(journal);
  db.create_jobs();
  const std::string& id = text_member(job, "id");
  if (auto row = db.find(id)) return {row->status, row->path};
  const std::string& kind = text_member(job, "kind");
  const std::string& sha256 = text_member(job, "sha256");
  const std::string& connection = config.at("id").get_ref<const std::string&>();
  db.record(id, connection, kind, sha256);

  const std::string& record_kind = config.at("kind").get_ref<const std::string&>();
  Outcome outcome{"failed", nullptr};
  bool writing = false;
  try {
    const double expiry = parse_expiry(text_member(job, "expires"));
    if (!(expiry > now_seconds()) || stop.is_set()) throw ConnectorError(EXPIRED_OR_STOPPED);
    if (kind == "upload") {
      TransferFolder folder;
      const auto file = folder.path / "job.gcode";
      download(job, file);
      if (stop.is_set() || !(expiry > now_seconds()) || gateway->status().state != "ready") {
        throw ConnectorError(NOT_READY_OR_EXPIRED);
      }
      writing = true;
      const std::string name = id + (record_kind == "bambu-connect" ? ".gcode.3mf" : ".gcode");
      outcome.path = gateway->upload(file, name);
    } else if (kind == "start") {
      const std::string& parent = text_member(job, "parentId");
      const Json* path = member(job, "path");
      auto upload_path = db.find_upload(parent, connection, sha256);
      if (!upload_path || !path || !path->is_string() ||
          path->get_ref<const std::string&>() != *upload_path) {
        throw ConnectorError(NO_MATCHING_UPLOAD);
      }
      if (gateway->status().state != "ready" || stop.is_set()) throw ConnectorError(NOT_READY);
      writing = true;
      if (record_kind == "anycubic-lan") {
        db.create_kobra_starts();
        db.reserve_kobra_start(parent);
        StartOptions options;
        const Json* slots = member(job, "slots");
        const Json* slot = member(job, "slot");
        if (is_set(slots)) {
          options.slots = *slots;
        } else if (slot && is_integer(*slot)) {
          options.slots = Json::array({*slot});
        }
        options.sha256 = sha256;
        options.expires = expiry;
        gateway->start(*upload_path, options);
      } else {
        gateway->start(*upload_path, StartOptions{});
      }
      outcome.path = *upload_path;
    } else {
      throw ConnectorError(UNSUPPORTED_REQUEST);
    }
    outcome.status = "succeeded";
  } catch (...) {
    // The failure's own text may name an address or a raw reply; only the
    // outcome and one of two fixed lines leave here.
    outcome = {writing ? "unknown" : "failed", nullptr};
  }

  if (outcome.status == "succeeded") {
    log(record_kind == "bambu-connect" ? LINE_BAMBU_SENT
        : kind == "upload"             ? LINE_UPLOADED
                                       : LINE_STARTED);
  } else {
    log(writing ? LINE_MAYBE_SENT : LINE_NOT_SENT);
  }
  db.write_outcome(id, outcome.status, outcome.path);
  return outcome;
}

void Agent::download(const Json& job, const std::filesystem::path& destination) {
  const std::string& address = text_member(job, "downloadUrl");
  if (!download_address_allowed(address, config)) throw ConnectorError(UNEXPECTED_STORAGE);

  const Json* declared = member(job, "bytes");
  std::int64_t bytes = 0;
  if (declared && is_integer(*declared)) {
    if (declared->is_number_unsigned()) {
      auto value = declared->get<std::uint64_t>();
      bytes = value <= static_cast<std::uint64_t>(MAX_BYTES) ? static_cast<std::int64_t>(value) : 0;
    } else {
      bytes = declared->get<std::int64_t>();
    }
  }
  if (bytes < 1 || bytes > MAX_BYTES) throw ConnectorError(INVALID_SIZE);
  const std::string& sha256 = text_member(job, "sha256");

  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    throw PlainFailure("SHA-256 is not available");
  }
  std::unique_ptr<std::FILE, FileClose> file;
  std::optional<DigestingWriter> writer;  // declared after the file: it goes first
  auto open = [&] {
    file.reset(std::fopen(destination.string().c_str(), "wb"));
    if (!file) return false;
    writer.emplace(file.get(), digest.get());
    return true;
  };

  std::int64_t size = 0;
  enum class Stop { none, exceeded, stopped, storage } why = Stop::none;
  // Never throws: it runs inside the HTTP client's callback.
  BodySink sink = [&](std::string_view piece) {
    if (stop.is_set()) {
      why = Stop::stopped;
      return false;
    }
    if (!file && !open()) {
      why = Stop::storage;
      return false;
    }
    while (!piece.empty()) {
      auto chunk = piece.substr(0, CHUNK_BYTES);
      piece.remove_prefix(chunk.size());
      size += static_cast<std::int64_t>(chunk.size());
      if (size > bytes) {
        why = Stop::exceeded;
        return false;
      }
      if (!writer->add(chunk)) {
        why = Stop::storage;
        return false;
      }
    }
    return true;
  };

  HttpRequest request;
  request.url = address;
  request.timeout = DOWNLOAD_TIMEOUT;
  HttpResult result = http_send(request, sink);
  switch (why) {
    case Stop::exceeded:
      throw ConnectorError(EXCEEDED_SIZE);
    case Stop::stopped:
      throw ConnectorError(EXPIRED_OR_STOPPED);
    case Stop::storage:
      throw StorageError("the transfer file could not be written");
    case Stop::none:
      break;
  }
  if (result.stopped) throw PlainFailure("download stopped");
  if (!file && !open()) throw StorageError("the transfer file could not be written");
  if (!writer->finish()) throw StorageError("the transfer file could not be written");
  writer.reset();
  if (std::fclose(file.release()) != 0) throw StorageError("the transfer file could not be written");

  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), value, &length) != 1) throw PlainFailure("SHA-256 failed");
  std::string actual = hex(std::string_view(reinterpret_cast<const char*>(value), length));
  if (size != bytes || actual != sha256) throw ConnectorError(VERIFICATION_FAILED);
}

}  // namespace vx
