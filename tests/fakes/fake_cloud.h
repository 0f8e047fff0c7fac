// A fake Vorlantix agent endpoint on loopback. It checks the bearer token,
// records every accepted call in arrival order, hands out scripted jobs to
// polls and can answer chosen calls with a failure status, or let a
// responder choose each answer.
//
// Thread-safety: the server runs on its own threads; every public member may
// be called from the test thread at any time. The call hook and the responder
// run on a server thread without the fake's lock held; calls that overlap (a
// delayed answer and the retry that follows it) run them at once.
#pragma once

#include "fakes/http_server.h"

#include "core/json.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vx::fakes {

class FakeCloud {
 public:
  inline static const std::string PATH = "/api/printer-connections/agent";

  // Accepts only "Bearer " + `token`; an empty `token` accepts any bearer
  // token (a pairing makes its own). Call start() after mounting any other
  // routes (a fake storage) on http().
  explicit FakeCloud(std::string token);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  HttpServer& http() { return server_; }
  void start() { server_.start(); }
  std::string origin() const { return server_.origin(); }

  // Each poll takes the next job, in the order added; later polls get none.
  void add_job(Json job);
  // The next `times` calls of `action` are answered with `status` (and an
  // empty JSON object) and get no job.
  void fail(const std::string& action, int status, int times = 1);
  // Replaces the answer to every poll that has no job with this raw text
  // (e.g. a reply that is not an object).
  void set_poll_body(std::string body);
  // Runs for every accepted call, with its body, before it is answered.
  void on_call(std::function<void(const Json& body)> hook);
  // Calls of `action` are recorded on arrival but answered only after
  // release() (or when the fake stops), so a test can act while one is in
  // flight.
  void hold(const std::string& action);
  void release();

  // An answer chosen for one call: `body` goes out as it is (it need not be
  // JSON), as application/json, after `delay`.
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  using Responder = std::function<std::optional<Reply>(const Json& body)>;
  // Runs for every accepted call once it is recorded; its reply replaces the
  // scripted jobs and failures, which still answer when it returns nothing.
  // A delay holds the answer on the server thread until it passes or the
  // fake stops, so a reply can arrive after the client has given up.
  void respond_with(Responder responder);

  // Every answer (of the agent endpoint and of the home page "/") carries a
  // Date header, as real servers send it, this far off the machine's clock
  // (0 by default; nullopt: no Date header at all).
  void set_clock_offset(std::optional<std::chrono::seconds> offset);

  // Bodies of every call with the right token, in arrival order.
  std::vector<Json> calls() const;
  std::vector<Json> calls(const std::string& action) const;
  // The bearer token of the last accepted call.
  std::string last_token() const;
  // Calls refused because of a missing or wrong token.
  int refused() const;
  // Waits until `done` holds for the calls so far, or `limit` passes.
  bool wait_until(const std::function<bool(const std::vector<Json>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits until at least `count` calls of `action` arrived.
  bool wait_for(const std::string& action, std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  std::string token_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Json> jobs_;
  std::map<std::string, std::pair<int, int>> failures_;  // action -> (status, times)
  std::string poll_body_;
  std::string held_;
  bool released_ = false;
  std::function<void(const Json&)> hook_;
  Responder responder_;
  std::vector<Json> calls_;
  int refused_ = 0;
  std::string last_token_;
  std::optional<std::chrono::seconds> clock_offset_ = std::chrono::seconds(0);
  HttpServer server_;
};

}  // namespace vx::fakes
