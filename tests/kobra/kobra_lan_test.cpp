#include "kobra/kobra_lan.h"
#include "core/errors.h"
#include "fakes/kobra_http.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_upload_sink.h"
#include "support.h"
#include "support/nested_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace vx::kobra {
namespace {

TEST(KobraIdentity, AcceptsOnlyAKobraXByModelIdAndName) {
  struct Case {
    const char* name;
    const char* payload;
    const char* error;  // nullptr: identified
  } cases[] = {
      {"integer id", R"({"modelId": 20030, "modelName": "Anycubic Kobra X"})", nullptr},
      {"text id under data", R"({"data": {"modelId": "20030", "modelName": "KOBRA X"}})", nullptr},
      {"deviceName when no modelName", R"({"modelId": 20030, "deviceName": "my kobra x"})",
       nullptr},
      {"fraction id", R"({"modelId": 20030.0, "modelName": "Kobra X"})", MODEL_ID_UNCONFIRMED},
      {"leading zero text", R"({"modelId": "020030", "modelName": "Kobra X"})",
       MODEL_ID_UNCONFIRMED},
      {"null id", R"({"modelId": null, "modelName": "Kobra X"})", MODEL_ID_UNCONFIRMED},
      {"empty body", R"({})", MODEL_ID_UNCONFIRMED},
      {"modelName wins over deviceName",
       R"({"modelId": 20030, "modelName": "Kobra 3", "deviceName": "Kobra X"})",
       MODEL_NAME_UNCONFIRMED},
      {"null data beats a good top level",
       R"({"data": null, "modelId": 20030, "modelName": "Kobra X"})", INVALID_IDENTITY},
      {"not an object", R"([1, 2])", INVALID_IDENTITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error) {
      Identity identity = kobra_identity(J(c.payload));
      EXPECT_EQ(identity.model, "Anycubic Kobra X");
      EXPECT_EQ(identity.model_id, "20030");
    } else {
      try {
        kobra_identity(J(c.payload));
        ADD_FAILURE() << "accepted";
      } catch (const ConnectorError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

TEST(CheckKobra, TurnsEachOutcomeOfTheIdentityFetchIntoAVerdict) {
  fakes::FakeKobraHttp printer("127.0.0.1", 0);
  EXPECT_EQ(
      json_text(verdict_json(check_kobra(printer.url()))),
      std::string(
          R"({"status": "identified", "model": "Anycubic Kobra X", "modelId": "20030", "message": ")") +
          IDENTIFIED_MESSAGE + "\"}");
  ASSERT_EQ(printer.http().requests().at(0).path, "/info");

  printer.override_reply("/info", 404, "");
  EXPECT_EQ(
      json_text(verdict_json(check_kobra(printer.url()))),
      R"({"status": "http_error", "httpStatus": 404, "message": "The local printer service replied with HTTP 404. No credentials were requested."})");

  printer.override_reply("/info", 200, "{not json");
  EXPECT_EQ(check_kobra(printer.url()).status, IdentityVerdict::Status::invalid_response);

  printer.override_reply("/info", 200, "");
  IdentityVerdict unconfirmed = check_kobra(printer.url());
  EXPECT_EQ(unconfirmed.status, IdentityVerdict::Status::unconfirmed);
  EXPECT_EQ(unconfirmed.message, MODEL_ID_UNCONFIRMED);
  EXPECT_EQ(
      json_text(verdict_json(unconfirmed)),
      std::string(R"({"status": "unconfirmed", "message": ")") + MODEL_ID_UNCONFIRMED + "\"}");

  auto refused = [](const std::string&, const FetchOptions& options) -> Json {
    EXPECT_EQ(options.timeout, std::chrono::seconds(8));
    throw NetworkError("refused");
  };
  EXPECT_EQ(json_text(verdict_json(check_kobra("http://10.0.0.9:18910", refused))),
            std::string(R"({"status": "unreachable", "message": ")") + UNREACHABLE_MESSAGE + "\"}");
}

TEST(CheckMode, PrintsOneVerdictLineOrRefusesTheAddress) {
  std::string asked;
  auto off = [&](const std::string& url, const FetchOptions&) -> Json {
    asked = url;
    throw NetworkError("timed out");
  };
  std::ostringstream out, err;
  EXPECT_EQ(run_check_kobra(" 192.168.1.60 ", out, err, off), 0);
  EXPECT_EQ(asked, "http://192.168.1.60:18910/info");
  EXPECT_EQ(out.str().find(R"({"status": "unreachable")"), 0u);
  EXPECT_EQ(out.str().back(), '\n');
  EXPECT_EQ(err.str(), "");

  std::ostringstream out2, err2;
  EXPECT_NE(run_check_kobra("8.8.8.8", out2, err2, off), 0);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(
      err2.str(),
      "Use an address on your home network. Public and link-local addresses are not supported.\n");
}

// The command line's check against whatever answers on a printer's port 18910.
// The window's "Check printer" calls check_kobra, whose verdict this prints.
TEST(CheckMode, PrintsAVerdictOnlyForAnHttpAnswerAndPassesOnABrokenOne) {
  if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
  fakes::TestSubnet subnet;
  using test::DEEP;
  const std::string identity = R"({"data": {"modelId": 20030, "modelName": "Anycubic Kobra X"}})";
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: nothing listens
    int exit;
    const char* status;  // of the verdict on the output, or nullptr: none
    std::string error;   // the error stream
  } cases[] = {
      {"identity", fakes::http_answer(200, identity), 0, "identified", ""},
      {"nothing listens", std::nullopt, 0, "unreachable", ""},
      {"arrays nested 100 000 deep", fakes::http_answer(200, test::nested_arrays(DEEP)), 0,
       "invalid_response", ""},
      {"objects nested 100 000 deep", fakes::http_answer(200, test::nested_objects(DEEP)), 0,
       "invalid_response", ""},
      {"deep model name after a good id",
       fakes::http_answer(200, R"({"modelId": 20030, "modelName": )" +
                                   test::nested_arrays(DEEP, R"("Kobra X")") + "}"),
       0, "invalid_response", ""},
      {"text that is not HTTP", "garbage\r\n\r\n", 1, nullptr, std::string(NOT_HTTP_REPLY) + "\n"},
      {"binary", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), 1, nullptr,
       std::string(NOT_HTTP_REPLY) + "\n"},
  };
  int host = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = subnet.address(host++);
    std::optional<fakes::FakeUploadSink> printer;
    if (c.answer) printer.emplace(address, 18910).set_answer(*c.answer);
    std::ostringstream out, err;
    EXPECT_EQ(run_check_kobra(address, out, err), c.exit);
    EXPECT_EQ(err.str(), c.error);
    if (c.status) {
      EXPECT_EQ(out.str().rfind(std::string(R"({"status": ")") + c.status + "\"", 0), 0u)
          << out.str();
    } else {
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST(PrivateSubnet, AcceptsOnlySmallPrivateIpv4Networks) {
  struct Case {
    const char* text;
    const char* normal;  // nullptr: refused with the rule
  } cases[] = {
      {"10.1.2.3/30", "10.1.2.0/30"},  {"192.168.1.77/24", "192.168.1.0/24"},
      {"172.31.9.9", "172.31.9.9/32"}, {"192.168.0.0/23", nullptr},
      {"100.64.0.0/24", nullptr},      {"8.8.8.0/24", nullptr},
      {"fd00::/120", nullptr},         {"::1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.normal) {
      EXPECT_EQ(private_subnet(c.text).text(), c.normal);
    } else {
      try {
        private_subnet(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const ConnectorError& e) {
        EXPECT_STREQ(e.what(), SUBNET_REFUSED);
      }
    }
  }
  EXPECT_THROW(private_subnet("not a network"), ConnectorError);
}

TEST(SsdpCandidate, KeepsKobraHintsFromHostsOfTheSubnet) {
  const std::string good = "HTTP/1.1 200 OK\r\nUSN: UUID:FDM:abc\r\n\r\n";
  struct Case {
    const char* name;
    std::string datagram;
    const char* sender;
    const char* subnet;
    bool kept;
  } cases[] = {
      {"usn in upper case", good, "192.168.1.9", "192.168.1.0/24", true},
      {"server names anycubic", "http/1.1 200 ok\r\nServer: AnyCubic/1.0\r\n", "192.168.1.9",
       "192.168.1.0/24", true},
      {"later header replaces earlier", "HTTP/1.1 200 OK\r\nusn: uuid:fdm:x\r\nusn: other\r\n",
       "192.168.1.9", "192.168.1.0/24", false},
      {"bare LF line ends", "HTTP/1.1 200 OK\nUSN: uuid:fdm:abc\n", "192.168.1.9", "192.168.1.0/24",
       false},
      {"status 404", "HTTP/1.1 404 Not Found\r\nUSN: uuid:fdm:abc\r\n", "192.168.1.9",
       "192.168.1.0/24", false},
      {"neither header", "HTTP/1.1 200 OK\r\nST: ssdp:all\r\n", "192.168.1.9", "192.168.1.0/24",
       false},
      {"broadcast sender", good, "192.168.1.255", "192.168.1.0/24", false},
      {"network sender", good, "192.168.1.0", "192.168.1.0/24", false},
      {"outside the subnet", good, "192.168.2.9", "192.168.1.0/24", false},
      {"a /32 has no hosts", good, "192.168.1.9", "192.168.1.9/32", false},
      {"a /31 has no hosts", good, "192.168.1.9", "192.168.1.8/31", false},
      {"refused subnet", good, "8.8.8.8", "8.8.8.0/24", false},
      {"sender not an address", good, "printer.local", "192.168.1.0/24", false},
      {"8193 bytes", good + std::string(8193 - good.size(), 'x'), "192.168.1.9", "192.168.1.0/24",
       false},
      {"8192 bytes", good + std::string(8192 - good.size(), 'x'), "192.168.1.9", "192.168.1.0/24",
       true},
      {"bytes above 127 dropped", "HTTP/1.1 200 \xC3\xA9OK\r\nUSN: uuid:fdm:1\r\n", "192.168.1.9",
       "192.168.1.0/24", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ssdp_candidate(c.datagram, c.sender, c.subnet);
    EXPECT_EQ(result.has_value(), c.kept);
    if (c.kept && result) {
      EXPECT_EQ(*result, c.sender);
    }
  }
}

TEST(SsdpSearch, DatagramIsTheStandardSearchForEverything) {
  EXPECT_EQ(ssdp_search_datagram().size(), 94u);
  EXPECT_THROW(ssdp_candidates("8.8.8.0/24"), ConnectorError);
}

}  // namespace
}  // namespace vx::kobra
