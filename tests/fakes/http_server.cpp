#include "http_server.h"

#include <cstdio>
#include <stdexcept>

namespace vx::fakes {

std::string Recorded::header(const std::string& name) const {
  auto it = headers.find(name);  // httplib compares header names without case
  return it == headers.end() ? std::string() : it->second;
}

bool Recorded::has_header(const std::string& name) const {
  return headers.count(name) > 0;
}

HttpServer::HttpServer(std::string host)
    : server_(std::make_unique<httplib::Server>()), host_(std::move(host)) {
  install_recorder();
}

HttpServer::HttpServer(const std::string& cert_file, const std::string& key_file, std::string host)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      host_(std::move(host)),
      tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("TLS test server could not load its key");
  install_recorder();
}

HttpServer::~HttpServer() {
  stop();
}

// A request is recorded when it arrives, so a handler that stalls is already
// seen; its body is filled in once the server has read it.
void HttpServer::install_recorder() {
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    record(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response&) { record_body(req); });
}

void HttpServer::record_body(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(&req);
  if (it == open_.end()) return;
  requests_[it->second].body = req.body;
  open_.erase(it);
  changed_.notify_all();
}

void HttpServer::record(const httplib::Request& req) {
  Recorded r{req.method, req.path, req.target, req.body, req.headers};
  {
    std::lock_guard lock(mutex_);
    open_[&req] = requests_.size();
    requests_.push_back(r);
    changed_.notify_all();
  }
  if (arrival_) arrival_(r);
}

void HttpServer::start(int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port(host_);
  } else {
    // A fixed port of a test address may still be held for a while by a
    // test that used the same address before and is still tearing down on
    // a loaded machine; wait for it, up to a minute (10 s was seen to run
    // out now and then with the Kobra X tests running two at a time).
    for (int attempt = 0; attempt < 3000; ++attempt) {
      if (server_->bind_to_port(host_, port)) {
        port_ = port;
        break;
      }
      port_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (port_ <= 0) {
    std::string holders;
#ifndef _WIN32
    // Who holds the port, for the failure message.
    const std::string command = "ss -tanpH 'sport = :" + std::to_string(port) + "' 2>&1";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, pipe) != nullptr) holders += line;
      ::pclose(pipe);
    }
#endif
    throw std::runtime_error("test server could not bind " + host_ + ":" + std::to_string(port) +
                             (holders.empty() ? "" : "; held by:\n" + holders));
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // This httplib has no ready signal: poll briefly until it serves.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) throw std::runtime_error("test server did not start");
}

void HttpServer::stop() {
  release();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpServer::origin() const {
  return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

std::vector<Recorded> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void HttpServer::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

void HttpServer::wait_released(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return released_; });
}

}  // namespace vx::fakes
