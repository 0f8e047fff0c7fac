#include "kobra/kobra_pairing.h"

#include "core/clock.h"
#include "core/digest.h"
#include "core/handles.h"
#include "core/random.h"
#include "core/settings.h"
#include "core/text.h"
#include "kobra/kobra_services.h"
#include "kobra/kobra_trust.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <boost/url.hpp>

#include <algorithm>
#include <stdexcept>

namespace vx::kobra {

// Failures carry one fixed sentence, whichever field is at fault. The limit counts what
// utf8_length returns, not bytes.
std::string text_field(const Json& object, std::string_view name) {
  if (!object.is_object()) throw KobraStatusError(INCOMPLETE_PAIRING_DATA);
  auto it = object.find(std::string(name));
  if (it == object.end() || !it->is_string()) throw KobraStatusError(INCOMPLETE_PAIRING_DATA);
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty() || utf8_length(text) > 32768) throw KobraStatusError(INCOMPLETE_PAIRING_DATA);
  return text;
}

namespace {

Credentials open_bundle(const Json& data, const std::string& token) {
  std::string iv = text_field(data, "token");
  if (iv.size() != 16) throw std::runtime_error("IV");
  std::string key = utf8_slice(token, 16, 16);
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  if (!cipher) throw std::runtime_error("key");
  auto ciphertext = base64_decode(text_field(data, "info"));
  if (!ciphertext || ciphertext->empty() || ciphertext->size() % 16 != 0)
    throw std::runtime_error("info");
  CipherContext ctx(EVP_CIPHER_CTX_new());
  std::string plain(ciphertext->size() + 16, '\0');
  int written = 0, last = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(ciphertext->data()),
                        static_cast<int>(ciphertext->size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                          &last) != 1) {
    ERR_clear_error();
    throw std::runtime_error("padding");
  }
  plain.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
  Json bundle = parse_json(plain);
  if (!bundle.is_object()) throw std::runtime_error("bundle");
  const Json& model = bundle.contains("modelId")  ? bundle.at("modelId")
                      : bundle.contains("modeId") ? bundle.at("modeId")
                                                  : Json();
  if (model.is_null() || as_text(model) != MODEL_ID) throw std::runtime_error("model");
  Credentials credentials;
  credentials.device_id = text_field(bundle, "deviceId");
  credentials.username = text_field(bundle, "username");
  credentials.password = text_field(bundle, "password");
  credentials.devicecrt = text_field(bundle, "devicecrt");
  credentials.devicepk = text_field(bundle, "devicepk");
  const std::string& device = credentials.device_id;
  if (device.size() > 128 || !std::all_of(device.begin(), device.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
      })) {
    throw std::runtime_error("deviceId");
  }
  return credentials;
}

}  // namespace

Credentials provision(const std::string& url, const JsonFetch& fetch) {
  host_for(url);
  FetchOptions info;
  info.timeout = std::chrono::seconds(8);
  Json reply = fetch(url + "/info", info);
  kobra_identity(reply);
  const Json& identity = reply.contains("data") ? reply.at("data") : reply;
  std::string token = text_field(identity, "token");
  if (token.size() < 32) throw KobraStatusError(INVALID_PAIRING_TOKEN);
  std::string reference = text_field(identity, "ctrlInfoUrl");
  std::string endpoint = url + "/ctrl";
  {
    // The views point into these strings, which must outlive them.
    const std::string base_text = url + "/";
    auto base = boost::urls::parse_uri(base_text);
    auto ref = boost::urls::parse_uri_reference(reference);
    boost::urls::url resolved;
    if (!base || !ref || !boost::urls::resolve(*base, *ref, resolved) ||
        resolved.buffer() != endpoint) {
      throw KobraStatusError(UNEXPECTED_ENDPOINT);
    }
  }
  std::string ts = std::to_string(epoch_ms(wall_now()));
  std::string nonce = hex(secure_random(3));
  std::string sign = md5_hex(md5_hex(utf8_slice(token, 0, 16)) + ts + nonce);
  std::string did = uuid4_hex(true);
  FetchOptions pairing;
  pairing.timeout = std::chrono::seconds(8);
  pairing.method = "POST";
  Json answer =
      fetch(endpoint + "?ts=" + ts + "&nonce=" + nonce + "&sign=" + sign + "&did=" + did, pairing);
  if (!answer.is_object()) throw PlainFailure("The pairing reply is not a JSON object.");
  auto code = answer.find("code");
  auto data = answer.find("data");
  if (code == answer.end() || !equals_number(*code, 200) || data == answer.end() ||
      !data->is_object()) {
    throw KobraStatusError(PAIRING_REJECTED);
  }
  try {
    return open_bundle(*data, token);
  } catch (const std::exception&) {
    throw KobraStatusError(CREDENTIALS_INVALID);
  }
}

Json pairing_json(const PairingRecord& pairing) {
  Json stored = Json::object();
  stored["url"] = pairing.url;
  stored["credentials"] = credentials_json(pairing.credentials);
  return stored;
}

std::optional<PairingRecord> stored_pairing(const std::filesystem::path& directory,
                                            const std::string& url) {
  auto store = load_config(directory / PAIRING_STORE_FOLDER);
  if (!store || !store->is_object() || store->empty()) return std::nullopt;
  auto stored_url = store->find("url");
  if (stored_url == store->end() || !stored_url->is_string() ||
      stored_url->get_ref<const std::string&>() != url) {
    return std::nullopt;
  }
  auto credentials = store->find("credentials");
  if (credentials == store->end()) throw ConnectorError(PAIRING_STORE_UNREADABLE);
  return PairingRecord{url, credentials_from_json(*credentials)};
}

std::optional<std::string> kept_certificate(const std::filesystem::path& directory,
                                            const std::string& url) {
  std::optional<PairingRecord> pairing;
  try {
    pairing = stored_pairing(directory, url);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!pairing || pairing->credentials.server_certificate.empty()) return std::nullopt;
  return pairing->credentials.server_certificate;
}

std::optional<std::string> kept_pin(const std::filesystem::path& directory,
                                    const std::string& url) {
  std::optional<std::string> pem = kept_certificate(directory, url);
  if (!pem) return std::nullopt;
  try {
    return certificate_fingerprint(*pem);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

PinReview review_pin(const std::string& url, const std::string& kept_fingerprint) {
  PinReview review;
  review.kept_fingerprint = kept_fingerprint;
  review.current_certificate = enroll_certificate(host_for(url));
  review.current_fingerprint = certificate_fingerprint(review.current_certificate);
  return review;
}

void pair_printer(const std::string& url, const std::filesystem::path& directory,
                  const std::optional<std::string>& approved) {
  // The certificate comes first: a printer that shows another one than the
  // user approved hears no pairing request.
  std::string certificate = enroll_certificate(host_for(url));
  if (approved && certificate_fingerprint(certificate) != certificate_fingerprint(*approved)) {
    throw KobraStatusError(CERTIFICATE_CHANGED, LineClass::needs_user);
  }
  PairingRecord paired{url, provision(url)};
  paired.credentials.server_certificate = std::move(certificate);
  save_config(pairing_json(paired), directory / PAIRING_STORE_FOLDER);
}

}  // namespace vx::kobra
