// A real mosquitto broker standing in for the Kobra X's MQTT service: TLS on
// the printer's port with a client-certificate requirement and a password
// file, logging everything to a file that tests can read (to show, for
// example, that a connection never got as far as CONNECT).
#pragma once

#include "fakes/kobra_certs.h"

#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>

namespace vx::fakes {

struct BrokerUser {
  std::string username;
  std::string password;
};

struct BrokerOptions {
  std::string host;  // the address it listens on
  int port = 9883;
  KeyPair server;         // the certificate it shows (the pin)
  std::string client_ca;  // authority of the client certificates it accepts
  std::vector<BrokerUser> users;
  // Subscriptions to these exact filters are refused (SUBACK 0x80); needs
  // the test plugin (`plugin`), else ignored.
  std::vector<std::string> deny_subscribe;
  std::string plugin;  // path of the deny plugin, or empty
};

class MosquittoBroker {
 public:
  // Starts the broker and waits until it accepts connections.
  explicit MosquittoBroker(BrokerOptions options);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  const BrokerOptions& options() const { return options_; }
  const std::filesystem::path& folder() const { return folder_.path(); }
  std::string log() const;
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  BrokerOptions options_;
  TempFolder folder_;
  pid_t pid_ = -1;
};

// Runs a program with arguments (no shell); returns its exit status.
int run_program(const std::vector<std::string>& argv);

}  // namespace vx::fakes
