// A real HTTP(S) server on 127.0.0.1 (or a given address) with an ephemeral
// port, running on its own thread for the life of the object. Fake peers are
// built on it; it records every request it receives, in order.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::fakes {

// One request as it arrived.
struct Recorded {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

class HttpServer {
 public:
  // Plain HTTP on `host` (loopback by default).
  explicit HttpServer(std::string host = "127.0.0.1");
  // HTTPS with a certificate and key in PEM files.
  HttpServer(const std::string& cert_file, const std::string& key_file,
             std::string host = "127.0.0.1");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Register handlers before start(); the underlying server is httplib's.
  httplib::Server& server() { return *server_; }

  // Binds an ephemeral port (or `port`), starts serving and waits until ready.
  void start(int port = 0);
  void stop();

  int port() const { return port_; }
  std::string host() const { return host_; }
  // "http://127.0.0.1:PORT" (or https).
  std::string origin() const;

  std::vector<Recorded> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests arrived or `limit` passed.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

  // Runs on a server thread for every request as it arrives, before its
  // body is read and before any handler answers it. Set it before start().
  void on_arrival(std::function<void(const Recorded&)> hook) { arrival_ = std::move(hook); }

  // Wakes handlers that wait on release() (used to stall mid-reply) and lets
  // them finish; called by stop() too.
  void release();
  // For handlers: waits until release() or `limit`.
  void wait_released(std::chrono::milliseconds limit);

 private:
  void install_recorder();
  void record(const httplib::Request& req);
  void record_body(const httplib::Request& req);

  std::unique_ptr<httplib::Server> server_;
  std::string host_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Recorded> requests_;
  std::map<const httplib::Request*, std::size_t> open_;  // requests whose body is not read yet
  bool released_ = false;
  std::function<void(const Recorded&)> arrival_;
};

}  // namespace vx::fakes
