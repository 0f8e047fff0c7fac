// The gateway's construction from a connection record, its shared request,
// and the helpers every printer branch uses.
#include "core/constants.h"
#include "core/settings.h"
#include "gateway_test_support.h"
#include "gateways/gateway.h"
#include "gateways/gateway_kinds.h"

#include <gtest/gtest.h>

namespace vx::test {
namespace {

// Checks what the gateways share beneath status, upload and start: turning a connection record
// into a GatewayRecord, percent-encoding, and the request call. The construction tests need only a
// record and compare the resulting fields or the refusal. The request tests point a gateway at a
// local fake server, call request directly, and then read the recorded headers and body or the
// error raised. Passing JSON as a second argument to request makes it a POST.
TEST(GatewayConstruction, TakesItsFieldsFromTheRecord) {
  struct Case {
    const char* kind;
    const char* url;
    const char* expected;
  };
  // Outer spaces and trailing slashes go, and a missing scheme becomes http. PrusaLink keeps its
  // "/prusa" path, whereas anycubic-lan keeps only the host and gets port 18910 in place of 8080.
  // An empty address is accepted for bambu-connect.
  for (const Case& c : {
           Case{"octoprint", " http://127.0.0.1:5000/ ", "http://127.0.0.1:5000"},
           Case{"moonraker", "192.168.1.50//", "http://192.168.1.50"},
           Case{"prusalink", "https://10.0.0.5/prusa/", "https://10.0.0.5/prusa"},
           Case{"anycubic-lan", "http://192.168.1.60:8080/x", "http://192.168.1.60:18910"},
           Case{"bambu-connect", "", ""},
       }) {
    SCOPED_TRACE(c.kind);
    GatewayRecord gateway = gateway_record(record_for(c.kind, c.url, "key", "maker"));
    EXPECT_STREQ(gateway.kind->name, c.kind);
    EXPECT_EQ(gateway.url, c.expected);
    EXPECT_EQ(gateway.key, "key");
    EXPECT_EQ(gateway.username, "maker");
    EXPECT_EQ(gateway.directory, DATA_DIR);
    EXPECT_FALSE(make_gateway(record_for(c.kind, c.url, "key", "maker"))->telemetry().has_value());
  }
}

TEST(GatewayConstruction, KeepsTheRecordsDataFolderAndEmptyAbsentTexts) {
  // Built by hand so that key and username are really absent; they must read as empty texts.
  Json record = Json::object();
  record["kind"] = "octoprint";
  record["url"] = "127.0.0.1";
  record["dataDir"] = "/tmp/vx-data";
  GatewayRecord gateway = gateway_record(connection_record(record));
  EXPECT_EQ(gateway.directory, std::filesystem::path("/tmp/vx-data"));
  EXPECT_EQ(gateway.key, "");
  EXPECT_EQ(gateway.username, "");
}

TEST(GatewayConstruction, RefusesAnAddressLocalUrlRefuses) {
  // The refusal comes from construction itself, so no request is needed to find a bad address.
  expect_sentence([] { make_gateway(record_for("octoprint", "8.8.8.8")); },
                  "Use an address on your home network. Public and link-local addresses are not "
                  "supported.");
  expect_sentence([] { make_gateway(record_for("moonraker", "printer.local")); },
                  "Use the local IP address, for example 192.168.1.50.");
}

TEST(GatewayConstruction, RefusesARecordWithoutAKnownKind) {
  // The address is an accepted one in both halves, which leaves the kind as the cause: first
  // unknown, then absent.
  expect_plain_failure([] { make_gateway(record_for("klipper", "127.0.0.1")); });
  Json record = Json::object();
  record["url"] = "127.0.0.1";
  expect_plain_failure([&] { make_gateway(connection_record(record)); });
}

TEST(PercentEncode, KeepsOnlyUnreservedBytesAndOptionallySlashes) {
  EXPECT_EQ(percent_encode("usb/a b~_.-Z9.gcode", true), "usb/a%20b~_.-Z9.gcode");
  EXPECT_EQ(percent_encode("usb/a b.gcode", false), "usb%2Fa%20b.gcode");
  // Encoding works byte by byte, so the two UTF-8 bytes of one letter become "%C3%BC". The percent
  // sign is encoded as well, which means encoding a text twice changes it.
  EXPECT_EQ(percent_encode("\xC3\xBC?&=%+", true), "%C3%BC%3F%26%3D%25%2B");
}

TEST(GatewayRequest, SendsNoKeyWhereNoneIsSetAndDataAsJson) {
  fakes::FakeMoonraker printer;
  MoonrakerGateway(gateway_record(record_for("moonraker", printer.origin())))
      .request("/server/info");
  EXPECT_FALSE(printer.requests().back().has_header("X-Api-Key"));

  // Gives the start request below a file to refer to.
  printer.add_file("a.gcode", "G28");
  MoonrakerGateway(gateway_record(record_for("moonraker", printer.origin())))
      .request("/printer/print/start?filename=a.gcode", Json::object());
  auto post = printer.requests().back();
  EXPECT_EQ(post.method, "POST");
  // An empty object still counts as data: it makes the request a POST and is sent as two
  // characters.
  EXPECT_EQ(post.body, "{}");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
}

TEST(GatewayRequest, PrusaLinkPostsItsDataAsAFormTypedBody) {
  fakes::FakePrusaLink printer;
  printer.add_file("usb/x.gcode", "G28");
  PrusaLinkGateway gateway(gateway_record(record_for("prusalink", printer.origin(), "k")));
  EXPECT_EQ(gateway.request("/api/v1/files/usb/x.gcode", Json::object()), Json::object());
  auto post = printer.requests().back();
  EXPECT_EQ(post.method, "POST");
  // Only the declared type is that of a form; the body stays JSON text, hence the length of 2
  // below.
  EXPECT_EQ(post.body, "{}");
  EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(post.header("Content-Length"), "2");
}

TEST(GatewayRequest, PrusaLinkRepliesAreCappedAtOneMebibyte) {
  fakes::FakePrusaLink printer;
  PrusaLinkGateway gateway(gateway_record(record_for("prusalink", printer.origin())));
  // Trailing spaces are valid JSON, so this reply is exactly REPLY_LIMIT bytes long and still
  // parses. It shows the limit is inclusive; one more space is refused.
  std::string exact = "{}" + std::string(REPLY_LIMIT - 2, ' ');
  printer.override_reply("/api/v1/status", 200, exact);
  EXPECT_EQ(gateway.request("/api/v1/status"), Json::object());

  printer.override_reply("/api/v1/status", 200, exact + " ");
  expect_sentence([&] { gateway.request("/api/v1/status"); }, "Printer response too large.");
}

TEST(GatewayRequest, PrusaLinkBodiesMustBeJsonInUtf8AndEmptyReadsAsAnObject) {
  fakes::FakePrusaLink printer;
  PrusaLinkGateway gateway(gateway_record(record_for("prusalink", printer.origin())));
  printer.override_reply("/api/v1/status", 200, "");
  EXPECT_EQ(gateway.request("/api/v1/status"), Json::object());

  printer.override_reply("/api/v1/status", 200, "{\"state\": ");
  EXPECT_THROW(gateway.request("/api/v1/status"), MalformedJsonError);

  // The byte 0xff cannot occur in UTF-8, although the quotes around it would otherwise make a JSON
  // string.
  printer.override_reply("/api/v1/status", 200, "\"\xff\"");
  // The handler for MalformedJsonError comes first so that such an error is reported even if it
  // also counts as a ConnectorError. An exception of another type leaves the test body and fails
  // the test.
  try {
    gateway.request("/api/v1/status");
    ADD_FAILURE() << "a reply that is not UTF-8 was accepted";
  } catch (const MalformedJsonError&) {
    ADD_FAILURE() << "not UTF-8 must fail as the decoder says, before JSON";
  } catch (const ConnectorError&) {
  }
}

TEST(GatewayRequest, PrusaLinkRefusesRedirects) {
  fakes::FakePrusaLink printer;
  // Serves only as the redirect's target; its request count shows whether the redirect was
  // followed.
  fakes::FakePrusaLink elsewhere;
  PrusaLinkGateway gateway(gateway_record(record_for("prusalink", printer.origin())));
  printer.http().server().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.origin() + "/api/version");
  });
  expect_sentence([&] { gateway.request("/moved"); },
                  "A redirect was refused. Check the configured address.");
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(GatewayRequest, AKobraXNeverReceivesTheKey) {
  // The Kobra X port is fixed; a loopback address of its own keeps this
  // clear of anything else listening on the machine.
  fakes::HttpServer kobra("127.77.3.9");
  // Registered before the server starts, so the route exists by the time the request arrives.
  kobra.server().Get("/info", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"modelName": "Anycubic Kobra X"})", "application/json");
  });
  try {
    kobra.start(18910);
  } catch (const std::exception&) {
    GTEST_SKIP() << "127.77.3.9:18910 is not free here";
  }
  // The record holds a key and an address without a port. Construction adds 18910, which is why
  // the server above has to listen there.
  KobraGateway gateway(gateway_record(record_for("anycubic-lan", "127.77.3.9", "secret")),
                       wall_now);
  gateway.request("/info");
  // Must hold before the first request is indexed.
  ASSERT_EQ(kobra.request_count(), 1u);
  EXPECT_FALSE(kobra.requests()[0].has_header("X-Api-Key"));
}

}  // namespace
}  // namespace vx::test
