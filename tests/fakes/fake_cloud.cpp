/*
 * Answers the agent endpoint over HTTP for tests and keeps what it was asked. A POST passes
 * through handle in a fixed order: token check, hook, recording, hold, responder, scripted
 * failure, then job or default answer; the first stage that answers ends it. Tests script those
 * stages through the setters and read the outcome through calls and the wait functions. One mutex
 * guards this shared state, and one condition variable wakes both waiting tests and held calls.
 */
#include "fake_cloud.h"

#include <chrono>
#include <cstdio>

namespace vx::fakes {
namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT", as HTTP servers write their Date.
std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Both floors round down, so the remainder is a time from 00:00:00 to 23:59:59. For 1994-11-06
  // the weekday is 0 (Sun) and month 11 reads MONTHS[10], Nov.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{seconds - day};
  const unsigned weekday = std::chrono::weekday{day}.c_encoding();
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", DAYS[weekday],
                static_cast<unsigned>(date.day()), MONTHS[static_cast<unsigned>(date.month()) - 1],
                static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace

FakeCloud::FakeCloud(std::string token) : token_(std::move(token)) {
  server_.server().Post(
      PATH, [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  // The service's home page: what a browser (or the connector's self-check)
  // finds at the origin.
  server_.server().Get("/", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (clock_offset_) {
      res.set_header("Date", http_date(std::chrono::system_clock::now() + *clock_offset_));
    }
    res.set_content("Vorlantix stand-in", "text/plain");
  });
}

FakeCloud::~FakeCloud() {
  // Let held calls go first; otherwise one could still be waiting in handle while the server
  // stops.
  release();
  server_.stop();
}

void FakeCloud::add_job(Json job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
}

void FakeCloud::fail(const std::string& action, int status, int times) {
  std::lock_guard lock(mutex_);
  // Sets the count anew instead of adding to what is left, so 0 times clears an earlier failure.
  failures_[action] = {status, times};
}

void FakeCloud::set_poll_body(std::string body) {
  std::lock_guard lock(mutex_);
  poll_body_ = std::move(body);
}

std::string FakeCloud::last_token() const {
  std::lock_guard lock(mutex_);
  return last_token_;
}

void FakeCloud::on_call(std::function<void(const Json&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void FakeCloud::hold(const std::string& action) {
  std::lock_guard lock(mutex_);
  held_ = action;
  released_ = false;
}

void FakeCloud::release() {
  std::lock_guard lock(mutex_);
  // held_ keeps its value, but later calls of that action find released_ true and pass until hold
  // clears it again.
  released_ = true;
  changed_.notify_all();
}

void FakeCloud::respond_with(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void FakeCloud::set_clock_offset(std::optional<std::chrono::seconds> offset) {
  std::lock_guard lock(mutex_);
  clock_offset_ = offset;
}

void FakeCloud::handle(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lock(mutex_);
    if (clock_offset_)
      res.set_header("Date", http_date(std::chrono::system_clock::now() + *clock_offset_));
  }
  std::string authorization = req.get_header_value("Authorization");
  bool any_token =
      token_.empty() && authorization.rfind("Bearer ", 0) == 0 && authorization.size() > 7;
  if (!any_token && authorization != "Bearer " + token_) {
    std::lock_guard lock(mutex_);
    ++refused_;
    changed_.notify_all();
    res.status = 401;
    res.set_content(R"({"error": "unauthorized"})", "application/json");
    return;
  }
  // With exceptions off, a body that is not JSON gives a discarded value. Such a call has an empty
  // action but is still recorded and answered.
  Json body = Json::parse(req.body, nullptr, false);
  std::string action = body.is_object() && body.contains("action") && body["action"].is_string()
                           ? body["action"].get<std::string>()
                           : std::string();
  std::function<void(const Json&)> hook;
  {
    // The copy lets the hook run unlocked, so it may call this object's own locking functions. It
    // runs before the recording, so a test waiting for this call wakes after its hook has
    // returned.
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(body);

  std::unique_lock lock(mutex_);
  last_token_ = authorization.substr(7);
  calls_.push_back(body);
  changed_.notify_all();
  // The wait gives up the lock, so other calls go on meanwhile. After 30 seconds the held call is
  // answered anyway.
  if (!action.empty() && action == held_) {
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
  }
  if (responder_) {
    Responder responder = responder_;
    lock.unlock();
    if (std::optional<Reply> reply = responder(body)) {
      if (reply->delay.count() > 0) server_.wait_released(reply->delay);
      res.status = reply->status;
      res.set_content(reply->body, "application/json");
      return;
    }
    // The jobs and failures below are shared, so the lock is needed again. A call that the
    // responder answers uses up neither.
    lock.lock();
  }
  // After fail("poll", 503, 2) two polls get 503 and leave the queue alone; the third can take a
  // job.
  auto failure = failures_.find(action);
  if (failure != failures_.end() && failure->second.second > 0) {
    --failure->second.second;
    res.status = failure->second.first;
    res.set_content("{}", "application/json");
    return;
  }
  res.status = 200;
  if (action == "poll") {
    if (!jobs_.empty()) {
      Json reply = {{"job", jobs_.front()}};
      jobs_.pop_front();
      res.set_content(reply.dump(), "application/json");
      return;
    }
    res.set_content(poll_body_.empty() ? std::string(R"({"job": null})") : poll_body_,
                    "application/json");
    return;
  }
  res.set_content(R"({"ok": true})", "application/json");
}

std::vector<Json> FakeCloud::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Json> FakeCloud::calls(const std::string& action) const {
  std::vector<Json> out;
  for (const auto& call : calls()) {
    if (call.is_object() && call.value("action", "") == action) out.push_back(call);
  }
  return out;
}

int FakeCloud::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

bool FakeCloud::wait_until(const std::function<bool(const std::vector<Json>&)>& done,
                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // done runs with the mutex held, so it must not call calls() or refused(), which would lock it
  // again. It is checked at the start, on each wake and once more when the limit passes.
  return changed_.wait_for(lock, limit, [&] { return done(calls_); });
}

bool FakeCloud::wait_for(const std::string& action, std::size_t count,
                         std::chrono::milliseconds limit) const {
  // Counts from the fake's creation: with two polls already recorded, waiting for one more takes a
  // count of 3.
  return wait_until(
      [&](const std::vector<Json>& calls) {
        std::size_t n = 0;
        for (const auto& call : calls) {
          if (call.is_object() && call.value("action", "") == action) ++n;
        }
        return n >= count;
      },
      limit);
}

}  // namespace vx::fakes
