/*
 * Assembles a complete fake printer: certificates from one authority, random credentials, and on
 * request the HTTP service, the broker and the firmware client. The same credentials go into the
 * pairing bundle and the broker's password file, so what a client learns by pairing also lets it
 * log in.
 */
#include "fakes/kobra_rig.h"

#include <random>

namespace vx::fakes {
namespace {

// Only lowercase letters and digits, so a password cannot contain the ":" that separates the
// fields of the password file. The remainder of 36 leaves out the array's closing zero.
std::string random_word(std::size_t n) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += letters[device() % 36];
  return s;
}

}  // namespace

KobraRig::KobraRig(const std::string& host, KobraRigOptions options) : host_(host) {
  server_ = authority_.issue(options.server);
  IssueOptions connector_cert;
  connector_cert.common_name = "connector";
  KeyPair connector = authority_.issue(connector_cert);
  IssueOptions firmware_cert;
  firmware_cert.common_name = "firmware";
  KeyPair firmware = authority_.issue(firmware_cert);
  std::string device = "KX" + random_word(10);
  credentials_ = Json::object();
  credentials_["deviceId"] = device;
  credentials_["username"] = "user_" + random_word(8);
  credentials_["password"] = random_word(24);
  credentials_["devicecrt"] = connector.cert_pem;
  credentials_["devicepk"] = connector.key_pem;
  Json bundle = Json::object();
  bundle["modelId"] = 20030;
  for (auto& [k, v] : credentials_.items()) bundle[k] = v;
  // Added after the bundle was copied, so "/ctrl" does not hand out the broker's certificate.
  credentials_["serverCertificate"] = server_.cert_pem;

  if (options.http) {
    http_ = std::make_unique<FakeKobraHttp>(host_);
    http_->set_bundle(bundle);
  }
  // Without a broker there is no firmware either, as it would have nothing to connect to.
  if (!options.broker) return;
  BrokerOptions broker;
  broker.host = host_;
  broker.server = server_;
  broker.client_ca = authority_.own().cert_pem;
  std::string firmware_password = random_word(24);
  broker.users = {
      {credentials_["username"].get<std::string>(), credentials_["password"].get<std::string>()},
      {"firmware", firmware_password}};
  broker.deny_subscribe = options.deny_subscribe;
  broker.plugin = options.plugin;
  // Returns once the port accepts connections, so it must come before the firmware, whose
  // constructor connects straight away.
  broker_ = std::make_unique<MosquittoBroker>(broker);
  FirmwareOptions fw;
  fw.host = host_;
  fw.device_id = device;
  fw.username = "firmware";
  fw.password = firmware_password;
  fw.client = firmware;
  firmware_ = std::make_unique<FakeFirmware>(fw);
}

}  // namespace vx::fakes
