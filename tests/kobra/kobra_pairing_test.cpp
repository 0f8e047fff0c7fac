#include "core/errors.h"
#include "core/settings.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_rig.h"
#include "kobra/kobra_status.h"
#include "support.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vx::kobra {
namespace {

bool all_of(const std::string& s, const char* alphabet) {
  return !s.empty() && s.find_first_not_of(alphabet) == std::string::npos;
}

// "/ctrl?ts=<digits>&nonce=<6 hex>&sign=<32 hex>&did=<32 HEX>", in that order.
bool pairing_query_shape(const std::string& target) {
  const std::string prefix = "/ctrl?";
  if (target.rfind(prefix, 0) != 0) return false;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::istringstream query(target.substr(prefix.size()));
  std::string part;
  while (std::getline(query, part, '&')) {
    auto eq = part.find('=');
    if (eq == std::string::npos) return false;
    pairs.emplace_back(part.substr(0, eq), part.substr(eq + 1));
  }
  return pairs.size() == 4 && pairs[0].first == "ts" && all_of(pairs[0].second, "0123456789") &&
         pairs[1].first == "nonce" && pairs[1].second.size() == 6 &&
         all_of(pairs[1].second, "0123456789abcdef") && pairs[2].first == "sign" &&
         pairs[2].second.size() == 32 && all_of(pairs[2].second, "0123456789abcdef") &&
         pairs[3].first == "did" && pairs[3].second.size() == 32 &&
         all_of(pairs[3].second, "0123456789ABCDEF");
}

TEST(HostFor, AcceptsOnlyTheLanServiceAddress) {
  struct Case {
    const char* url;
    const char* result;  // host, or the failure
  } cases[] = {
      {"http://192.168.1.60:18910", "192.168.1.60"},
      {"http://10.0.0.5:18910?#", "10.0.0.5"},
      {"http://192.168.1.60:18910/", INVALID_SERVICE_ADDRESS},
      {"https://192.168.1.60:18910", INVALID_SERVICE_ADDRESS},
      {"http://192.168.1.60:1891", INVALID_SERVICE_ADDRESS},
      {"http://192.168.1.60", INVALID_SERVICE_ADDRESS},
      {"http://u:p@192.168.1.60:18910", INVALID_SERVICE_ADDRESS},
      {"http://192.168.1.60:18910?x=1", INVALID_SERVICE_ADDRESS},
      {"http://8.8.8.8:18910", PRIVATE_ADDRESS_ONLY},
      {"http://127.0.0.1:18910", PRIVATE_ADDRESS_ONLY},
      {"http://[fd00::5]:18910", PRIVATE_ADDRESS_ONLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(failure_of([&] { throw std::runtime_error(host_for(c.url)); }), c.result);
  }
  EXPECT_THROW(host_for("http://printer.local:18910"), ConnectorError);
  EXPECT_THROW(host_for("http://192.168.1.60:99999"), ConnectorError);
}

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
    subnet_ = std::make_unique<fakes::TestSubnet>();
    fakes::KobraRigOptions options;
    options.broker = false;
    rig_ = std::make_unique<fakes::KobraRig>(subnet_->address(10), options);
  }
  fakes::FakeKobraHttp& http() { return rig_->http(); }
  std::unique_ptr<fakes::TestSubnet> subnet_;
  std::unique_ptr<fakes::KobraRig> rig_;
};

TEST_F(Pairing, ReceivesThePrinterIssuedCredentials) {
  Credentials credentials = provision(rig_->url());
  // The pin is no part of what the printer issues; pairing adds it.
  Json expected = rig_->credentials();
  expected["serverCertificate"] = "";
  EXPECT_EQ(json_text(credentials_json(credentials)), json_text(expected));
  auto requests = rig_->http().http().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_TRUE(pairing_query_shape(requests[1].target)) << requests[1].target;
  EXPECT_EQ(requests[1].target.find(fakes::KOBRA_TOKEN), std::string::npos);
}

TEST_F(Pairing, RefusesBadEndpointsAndTokensBeforeAskingForCredentials) {
  struct Case {
    const char* name;
    const char* member;
    Json value;
    const char* error;
  } cases[] = {
      {"relative ctrl", "ctrlInfoUrl", "ctrl", nullptr},
      {"full address", "ctrlInfoUrl", rig_->url() + "/ctrl", nullptr},
      {"trailing slash", "ctrlInfoUrl", "/ctrl/", UNEXPECTED_ENDPOINT},
      {"with a query", "ctrlInfoUrl", "/ctrl?x=1", UNEXPECTED_ENDPOINT},
      {"another port", "ctrlInfoUrl", "http://" + rig_->host() + ":8080/ctrl", UNEXPECTED_ENDPOINT},
      {"missing endpoint", "ctrlInfoUrl", nullptr, INCOMPLETE_PAIRING_DATA},
      {"31-character token", "token", std::string(31, 'a'), INVALID_PAIRING_TOKEN},
      {"token not text", "token", 5, INCOMPLETE_PAIRING_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json info = Json::parse(
        R"({"data": {"modelId": 20030, "modelName": "Kobra X", "ctrlInfoUrl": "/ctrl"}})");
    info["data"]["token"] = fakes::KOBRA_TOKEN;
    if (c.value.is_null()) {
      info["data"].erase(c.member);
    } else {
      info["data"][c.member] = c.value;
    }
    http().set_info(info);
    std::size_t before = http().http().request_count();
    std::string failure = failure_of([&] { provision(rig_->url()); });
    if (c.error) {
      EXPECT_EQ(failure, c.error);
      EXPECT_EQ(http().http().request_count(), before + 1) << "a pairing request went out";
    } else {
      EXPECT_EQ(failure, "(no failure)");
    }
  }
}

TEST_F(Pairing, RefusesRepliesAndBundlesItCannotTrust) {
  Json good = Json::object();
  good["modelId"] = 20030;
  for (const char* k : {"deviceId", "username", "password", "devicecrt", "devicepk"})
    good[k] = std::string("v") + k;
  auto with = [&](const char* key, Json value) {
    Json b = good;
    if (value.is_null()) {
      b.erase(key);
    } else {
      b[key] = value;
    }
    return b;
  };
  Json mode_id = with("modelId", nullptr);
  mode_id["modeId"] = 20030;
  Json null_model = with("modelId", Json(nullptr));
  null_model["modelId"] = nullptr;
  null_model["modeId"] = 20030;
  std::string cipher = fakes::kobra_encrypt(
      json_text(good), std::string(fakes::KOBRA_TOKEN).substr(16, 16), fakes::KOBRA_IV);
  struct Case {
    const char* name;
    std::optional<Json> ctrl;
    std::optional<Json> bundle;
    std::optional<std::string> iv;
    const char* error;
  } cases[] = {
      {"modeId alone", std::nullopt, mode_id, std::nullopt, nullptr},
      {"modelId null beats modeId", std::nullopt, null_model, std::nullopt, CREDENTIALS_INVALID},
      {"deviceId with a dot", std::nullopt, with("deviceId", "a.b"), std::nullopt,
       CREDENTIALS_INVALID},
      {"deviceId of 129", std::nullopt, with("deviceId", std::string(129, 'a')), std::nullopt,
       CREDENTIALS_INVALID},
      {"deviceId of 128", std::nullopt, with("deviceId", std::string(128, 'a')), std::nullopt,
       nullptr},
      {"empty password", std::nullopt, with("password", ""), std::nullopt, CREDENTIALS_INVALID},
      {"15-byte IV", std::nullopt, std::nullopt, std::string(15, 'i'), CREDENTIALS_INVALID},
      {"17-byte IV", std::nullopt, std::nullopt, std::string(17, 'i'), CREDENTIALS_INVALID},
      {"code as text", Json::parse(R"({"code": "200", "data": {}})"), std::nullopt, std::nullopt,
       PAIRING_REJECTED},
      {"no data", Json::parse(R"({"code": 200})"), std::nullopt, std::nullopt, PAIRING_REJECTED},
      {"line break in info",
       Json{
           {"code", 200},
           {"data",
            {{"token", fakes::KOBRA_IV}, {"info", cipher.substr(0, 8) + "\n" + cipher.substr(8)}}}},
       std::nullopt, std::nullopt, CREDENTIALS_INVALID},
      {"truncated ciphertext",
       Json{{"code", 200},
            {"data", {{"token", fakes::KOBRA_IV}, {"info", cipher.substr(0, cipher.size() - 24)}}}},
       std::nullopt, std::nullopt, CREDENTIALS_INVALID},
      {"code 200.0",
       Json{{"code", 200.0}, {"data", {{"token", fakes::KOBRA_IV}, {"info", cipher}}}},
       std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http().set_ctrl_reply(c.ctrl);
    http().set_bundle(c.bundle.value_or(good));
    http().set_iv(c.iv.value_or(fakes::KOBRA_IV));
    EXPECT_EQ(failure_of([&] { provision(rig_->url()); }), c.error ? c.error : "(no failure)");
  }
  http().set_ctrl_reply(Json::array());
  EXPECT_THROW(provision(rig_->url()), PlainFailure);
}

// The pairing store is read once, into typed credentials, and written back
// in the very form it had: the same members in the same order.
TEST(PairingStore, ReadsBackWhatPairingWroteAndRefusesCredentialsItCannotRead) {
  test::TempFolder home("vx-kobra-store");
  home.use_own_user_key();
  const std::string url = "http://192.168.1.20:18910";
  const Json stored = J(R"({"url": "http://192.168.1.20:18910", "credentials": {
      "deviceId": "KX1", "username": "u", "password": "p", "devicecrt": "crt",
      "devicepk": "pk", "serverCertificate": "pin"}})");
  save_config(stored, home.path() / PAIRING_STORE_FOLDER);
  std::optional<PairingRecord> pairing = stored_pairing(home.path(), url);
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->credentials.device_id, "KX1");
  EXPECT_EQ(pairing->credentials.server_certificate, "pin");
  EXPECT_EQ(json_text(pairing_json(*pairing)), json_text(stored));
  EXPECT_EQ(kept_certificate(home.path(), url), "pin");
  EXPECT_FALSE(stored_pairing(home.path(), "http://192.168.1.21:18910"));

  struct Case {
    const char* name;
    const char* credentials;  // the member's JSON text; nullptr: absent
    std::string outcome;      // the device id read, or the failure
  };
  const std::vector<Case> cases = {
      {"absent members read as empty text", R"({"username": "u"})", ""},
      {"a member that is not text", R"({"deviceId": 7})", PAIRING_STORE_UNREADABLE},
      {"not an object", R"(["KX1"])", PAIRING_STORE_UNREADABLE},
      {"no credentials at all", nullptr, PAIRING_STORE_UNREADABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json store = Json::object();
    store["url"] = url;
    if (c.credentials) store["credentials"] = J(c.credentials);
    save_config(store, home.path() / PAIRING_STORE_FOLDER);
    std::string outcome = failure_of([&] {
      std::optional<PairingRecord> read = stored_pairing(home.path(), url);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->credentials.device_id, c.outcome);
    });
    if (outcome != "(no failure)") {
      EXPECT_EQ(outcome, c.outcome);
    }
    // Such a store pins nothing that could be shown.
    EXPECT_FALSE(kept_certificate(home.path(), url));
  }
}

TEST(EnrollCertificate, FetchesThePrintersCertificateWhateverItsDatesOrName) {
  if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
  fakes::TestSubnet subnet;
  fakes::KobraRigOptions options;
  options.server.expired = true;
  options.server.common_name = "another-host.example";
  fakes::KobraRig rig(subnet.address(10), options);
  std::string pem = enroll_certificate(rig.host());
  EXPECT_EQ(pem, rig.server_certificate().cert_pem);
  std::istringstream lines(pem);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("-----", 0) != 0) {
      EXPECT_LE(line.size(), 64u);
    }
  }
  EXPECT_EQ(pem.back(), '\n');
  EXPECT_TRUE(rig.broker().log().find("CONNECT") == std::string::npos ||
              rig.broker().log().find("vorlantix") == std::string::npos);
  EXPECT_THROW(enroll_certificate(subnet.address(11), std::chrono::seconds(2)), NetworkError);
}

}  // namespace
}  // namespace vx::kobra
