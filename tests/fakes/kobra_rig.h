// A whole Kobra X for tests on one private address of the test namespace:
// its HTTP service, its MQTT broker (TLS, client certificates, passwords),
// its firmware, and the credentials it issues to the connector.
#pragma once

#include "core/json.h"
#include "fakes/kobra_broker.h"
#include "fakes/kobra_certs.h"
#include "fakes/kobra_firmware.h"
#include "fakes/kobra_http.h"

#include <memory>
#include <string>

namespace vx::fakes {

struct KobraRigOptions {
  IssueOptions server;  // the broker's certificate (expired, another name)
  std::vector<std::string> deny_subscribe;
  std::string plugin;
  bool broker = true;  // false: only the HTTP service
  // false: no HTTP service, so that a test can put the printer's upload
  // service (FakeUploadSink) on the same address and port instead.
  bool http = true;
};

class KobraRig {
 public:
  explicit KobraRig(const std::string& host, KobraRigOptions options = {});

  std::string url() const { return "http://" + host_ + ":18910"; }
  const std::string& host() const { return host_; }
  // deviceId, username, password, devicecrt, devicepk, serverCertificate.
  const Json& credentials() const { return credentials_; }
  const KeyPair& server_certificate() const { return server_; }

  FakeKobraHttp& http() { return *http_; }  // only with options.http
  // Ends the HTTP service, so that the printer's upload service can take its
  // port once the connector has paired.
  void close_http() { http_.reset(); }
  MosquittoBroker& broker() { return *broker_; }
  FakeFirmware& firmware() { return *firmware_; }

 private:
  std::string host_;
  TestAuthority authority_;
  KeyPair server_;
  Json credentials_;
  std::unique_ptr<FakeKobraHttp> http_;
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<FakeFirmware> firmware_;
};

}  // namespace vx::fakes
