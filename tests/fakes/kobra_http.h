// The Kobra X's HTTP service on port 18910: "/info" with the printer's
// identity and pairing token, and "/ctrl", which answers a pairing request
// with a real credential bundle, AES-CBC encrypted under the token as the
// printer does. Switches replace either answer.
//
// Thread-safety: the server runs on its own thread; every public member may
// be called from the test thread at any time.
#pragma once

#include "core/json.h"
#include "fakes/http_server.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vx::fakes {

// A pairing token of 32 ASCII characters; its 17th to 32nd are the key.
inline constexpr const char* KOBRA_TOKEN = "TokenFirst16ChrsKeyOfSixteen!!!!";
inline constexpr const char* KOBRA_IV = "InitVector16Byte";

// base64(AES-CBC(key, iv, PKCS#7(plain))) with AES-128/192/256 by key size.
std::string kobra_encrypt(const std::string& plain, const std::string& key, const std::string& iv);

class FakeKobraHttp {
 public:
  explicit FakeKobraHttp(const std::string& host, int port = 18910);
  ~FakeKobraHttp();

  // The identity payload of "/info" (default: a Kobra X under "data" with
  // KOBRA_TOKEN and ctrlInfoUrl "/ctrl").
  void set_info(Json info);
  Json info() const;
  // The bundle "/ctrl" encrypts (default: empty object until set).
  void set_bundle(Json bundle);
  // Encrypts these bytes instead of the bundle's JSON text.
  void set_bundle_text(std::optional<std::string> text);
  // The "token" (IV) the reply carries; default KOBRA_IV.
  void set_iv(std::string iv);
  // Replaces the whole "/ctrl" answer.
  void set_ctrl_reply(std::optional<Json> reply);
  // Answers every request for `path` with `status` and `body`.
  void override_reply(const std::string& path, int status, std::string body);

  std::string url() const;  // "http://<host>:<port>"
  HttpServer& http() { return server_; }

 private:
  mutable std::mutex mutex_;
  Json info_;
  Json bundle_ = Json::object();
  std::optional<std::string> bundle_text_;
  std::string iv_ = KOBRA_IV;
  std::optional<Json> ctrl_reply_;
  std::map<std::string, std::pair<int, std::string>> overrides_;
  HttpServer server_;
};

}  // namespace vx::fakes
