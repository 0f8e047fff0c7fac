/*
 * Serves the printer's "/info" and "/ctrl" on a local HTTP server. Both handlers read state that
 * the test thread changes through the setters, so one mutex guards it and a change takes effect
 * from the next request. "/ctrl" encrypts the credential bundle with a key taken from the pairing
 * token, unless a replacement answer is set.
 */
#include "fakes/kobra_http.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace vx::fakes {

std::string kobra_encrypt(const std::string& plain, const std::string& key, const std::string& iv) {
  // A key that is neither 16 nor 24 bytes long selects AES-256 and must then hold 32 bytes. The IV
  // must hold 16.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // Padding adds 1 to 16 bytes, so this always has room: 16 bytes of text become 32.
  std::string out(plain.size() + 32, '\0');
  int n = 0, last = 0;
  EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &last);
  out.resize(static_cast<std::size_t>(n + last));
  // One byte more than the base64 text, for the zero that EVP_EncodeBlock writes: 32 bytes need 44
  // characters, so 45 are reserved and the resize below drops the last.
  std::string b64(4 * ((out.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(out.data()),
                            static_cast<int>(out.size()));
  b64.resize(static_cast<std::size_t>(len));
  return b64;
}

FakeKobraHttp::FakeKobraHttp(const std::string& host, int port) : server_(host) {
  info_ = Json::parse(R"({"code": 200, "data": {"modelId": 20030, "modelName": "Anycubic Kobra X",
    "token": ")" + std::string(KOBRA_TOKEN) +
                      R"(", "ctrlInfoUrl": "/ctrl"}})");
  // Returns true when it has filled the response. Its lock ends with the call, so the handlers can
  // take the same mutex afterwards. They capture it by value because this local is gone once the
  // constructor returns.
  auto overridden = [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = overrides_.find(req.path);
    if (it == overrides_.end()) return false;
    res.status = it->second.first;
    res.set_content(it->second.second, "application/json");
    return true;
  };
  server_.server().Get("/info",
                       [this, overridden](const httplib::Request& req, httplib::Response& res) {
                         if (overridden(req, res)) return;
                         std::lock_guard lock(mutex_);
                         res.set_content(json_text(info_), "application/json");
                       });
  server_.server().Post(
      "/ctrl", [this, overridden](const httplib::Request& req, httplib::Response& res) {
        if (overridden(req, res)) return;
        std::lock_guard lock(mutex_);
        // After a path override this comes first, then the raw bundle text, then the bundle's
        // JSON.
        if (ctrl_reply_) {
          res.set_content(json_text(*ctrl_reply_), "application/json");
          return;
        }
        // The constant is used even when set_info announces another token, so the key does not
        // follow that change.
        std::string token = KOBRA_TOKEN;
        std::string plain = bundle_text_ ? *bundle_text_ : json_text(bundle_);
        Json reply = Json::object();
        reply["code"] = 200;
        reply["data"] = Json::object();
        reply["data"]["token"] = iv_;
        // The 16-byte key selects AES-128. The reply carries the IV exactly as set, but CBC reads
        // 16 bytes, so one of another length is replaced by the default for encrypting.
        reply["data"]["info"] = kobra_encrypt(plain, token.substr(16, 16),
                                              iv_.size() == 16 ? iv_ : std::string(KOBRA_IV));
        res.set_content(json_text(reply), "application/json");
      });
  // Started last, when the routes and the default answers are in place.
  server_.start(port);
}

FakeKobraHttp::~FakeKobraHttp() {
  // The handlers use the members through `this`, so serving stops before those are destroyed.
  server_.stop();
}

void FakeKobraHttp::set_info(Json info) {
  std::lock_guard lock(mutex_);
  info_ = std::move(info);
}
Json FakeKobraHttp::info() const {
  std::lock_guard lock(mutex_);
  return info_;
}
void FakeKobraHttp::set_bundle(Json bundle) {
  std::lock_guard lock(mutex_);
  bundle_ = std::move(bundle);
}
// An empty optional goes back to the JSON bundle.
void FakeKobraHttp::set_bundle_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  bundle_text_ = std::move(text);
}
void FakeKobraHttp::set_iv(std::string iv) {
  std::lock_guard lock(mutex_);
  iv_ = std::move(iv);
}
void FakeKobraHttp::set_ctrl_reply(std::optional<Json> reply) {
  std::lock_guard lock(mutex_);
  ctrl_reply_ = std::move(reply);
}
// A second call for the same path replaces the first; an override lasts as long as the object.
void FakeKobraHttp::override_reply(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  overrides_[path] = {status, std::move(body)};
}

std::string FakeKobraHttp::url() const {
  return "http://" + server_.host() + ":" + std::to_string(server_.port());
}

}  // namespace vx::fakes
