// What every HTTP printer kind's gateway promises, run over OctoPrint,
// Moonraker and PrusaLink against their fakes: status, upload of a verified
// file without starting it, the check of that file before its start, start,
// and refusals.
#include "gateway_test_support.h"
#include "gateways/gateway.h"
#include "kobra/kobra_start.h"
#include "support/nested_json.h"

#include <gtest/gtest.h>

namespace vx::test {
namespace {

// Holds each gateway kind to one set of promises, with the differences between kinds supplied by
// the table that instantiates the suite at the end. The fixture starts a fake printer and a
// temporary folder, and gateway() builds a client pointed at that fake. A test prepares the fake
// with files, a key, a busy flag or canned replies, calls the gateway, then judges it by what it
// returns or throws and by the requests the fake recorded. That recording grows throughout a test,
// so a check on one step compares against a request count taken just before it.
struct KindCase {
  std::string kind;
  std::string device;
  // The key under which a test overrides the fake's upload reply. PrusaLink's value ends in the
  // file name itself, because its PUT addresses the final path and not a shared form endpoint.
  std::string upload_endpoint;  // where the file goes
  // Empty except for PrusaLink, where "usb/" makes the stored path "usb/" followed by the name.
  // Paths handed to start or confirm_file need it too.
  std::string stored_prefix;    // what the printer puts before the name
  long wrong_key_status;        // how the printer refuses a wrong key
  // The request target that starts `path`.
  std::function<std::string(const std::string& path)> start_target;
  // The read-only request target of the details of `path`, and where in
  // its reply the size is.
  std::function<std::string(const std::string& path)> details_target;
  // Either "size" or "result.size". The exact-size test wraps its canned reply in a "result"
  // object for anything other than "size", so a third spelling would need a change there.
  std::string size_member;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// KindCase; failures then show the kind instead of a dump of the struct.
void PrintTo(const KindCase& c, std::ostream* os) {
  *os << c.kind;
}

// `path` with each "/" as "%2F" (as in a query), or each " " as "%20".
std::string slashes_encoded(const std::string& path) {
  std::string encoded;
  // Changes "/" and nothing else, and leaves "%" alone, so it can be chained with spaces_encoded:
  // "sub/x y.gcode" becomes "sub/x%20y.gcode" and then "sub%2Fx%20y.gcode".
  for (char c : path) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  return encoded;
}
std::string spaces_encoded(const std::string& path) {
  std::string encoded;
  for (char c : path) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
  return encoded;
}

std::string case_name(const testing::TestParamInfo<KindCase>& info) {
  // Becomes part of the test's name, so a kind must be unique in the table and made of characters
  // GoogleTest accepts there, which rules out spaces and dashes.
  return info.param.kind;
}

class GatewayContract : public testing::TestWithParam<KindCase> {
 protected:
  void SetUp() override { printer = fakes::make_fake_printer(GetParam().kind); }

  // Each call makes a new gateway, so a test that calls it repeatedly carries nothing over on the
  // client side; what persists between calls is the state of the fake.
  std::unique_ptr<Gateway> gateway(const std::string& key = {}) {
    return make_gateway(record_for(GetParam().kind, printer->origin(), key));
  }

  std::unique_ptr<fakes::FakePrinter> printer;
  TempDir temp;
};

TEST_P(GatewayContract, IdlePrinterIsReadyAndAPrintingOneBusy) {
  EXPECT_EQ(gateway()->status(), (StatusPair{PrinterState::ready, GetParam().device}));
  printer->set_busy(true);
  EXPECT_EQ(gateway()->status(), (StatusPair{PrinterState::busy, GetParam().device}));
}

TEST_P(GatewayContract, UploadDeliversTheFileByteForByteWithoutStartingIt) {
  // More than three pieces of 1 MiB, and not a whole number of them.
  std::string bytes;
  // 3145735 bytes, so the last piece is just 7 bytes long; a dropped or repeated tail changes the
  // stored file.
  auto file = temp.random_file("download.part", 3 * 1048576 + 7, &bytes);

  std::string path = gateway()->upload(file, JOB_NAME).path;

  EXPECT_EQ(path, GetParam().stored_prefix + JOB_NAME);
  auto stored = printer->file(path);
  // Must stop the test here, since the next line dereferences the optional.
  ASSERT_TRUE(stored.has_value());
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of random bytes; the two
  // sizes already tell a cut-off file from a damaged one.
  EXPECT_TRUE(*stored == bytes) << "stored " << stored->size() << " bytes of " << bytes.size();
  EXPECT_TRUE(printer->started().empty());

  auto uploads = printer->uploaded_files();
  ASSERT_EQ(uploads.size(), 1u);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  if (GetParam().kind == "octoprint") {
    // The fields are compared as an ordered list, so an extra field or a changed order fails as
    // well as a wrong value.
    EXPECT_EQ(uploads[0].fields, (Fields{{"select", "false"}, {"print", "false"}}));
  } else if (GetParam().kind == "moonraker") {
    EXPECT_EQ(uploads[0].fields, (Fields{{"root", "gcodes"}, {"print", "false"}}));
  } else {
    const auto& headers = uploads[0].headers;
    // "?0" is the spelling of false in HTTP structured header fields.
    EXPECT_EQ(headers.find("Print-After-Upload")->second, "?0");
    EXPECT_EQ(headers.find("Overwrite")->second, "?0");
  }
  // PrusaLink's printer adapter fails an octet-stream PUT (see the fake).
  EXPECT_EQ(uploads[0].content_type,
            GetParam().kind == "prusalink" ? "text/x.gcode" : "application/octet-stream");
}

TEST_P(GatewayContract, StartReachesThePrinterAsItsStartRequest) {
  std::string path = GetParam().stored_prefix + "sub/x.gcode";
  printer->add_file(path, "G28\n");

  EXPECT_EQ(gateway()->start(path), std::nullopt);

  EXPECT_EQ(printer->started(), std::vector<std::string>{path});
  // Readiness is asked before the start is sent, so the POST is the last recorded request and not
  // the only one.
  auto last = printer->requests().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.target, GetParam().start_target(path));
}

// An upload's or a start's mark comes after every read-only request and
// right before the one request that may change the printer, so that a stop
// or a failure before it leaves nothing sent; a start refused by its
// readiness check is never marked.
TEST_P(GatewayContract, TheMarkComesRightBeforeTheOneRequestThatChangesThePrinter) {
  const std::string path = GetParam().stored_prefix + "sub/x.gcode";
  printer->add_file(path, "G28\n");
  const auto file = temp.random_file("f", 1000);
  for (bool start : {false, true}) {
    SCOPED_TRACE(start ? "start" : "upload");
    const std::size_t before = printer->request_count();
    std::optional<std::size_t> marked;
    // Saves how many requests had arrived when the mark fired, which is also the index of the
    // first request after it. If a step begins at 4 and marks at 6, requests 4 and 5 must be GETs
    // and the total must end at 7.
    SendingMark mark([&] { marked = printer->request_count(); });
    if (start) {
      gateway()->start(path, {}, mark);
    } else {
      gateway()->upload(file, JOB_NAME, mark);
    }
    ASSERT_TRUE(marked.has_value());
    const auto requests = printer->requests();
    for (std::size_t i = before; i < *marked; ++i) EXPECT_EQ(requests.at(i).method, "GET");
    EXPECT_EQ(requests.size(), *marked + 1) << "one request after the mark";
  }
  printer->set_busy(true);
  // With the printer busy, the readiness check throws before the point where the mark is called.
  bool marked = false;
  expect_sentence([&] { gateway()->start(path, {}, [&] { marked = true; }); },
                  "Printer is not idle and ready.");
  EXPECT_FALSE(marked);
}

TEST_P(GatewayContract, TheFileIsConfirmedByItsPathAndSizeWithARequestThatChangesNothing) {
  // The folder and the space make the encoding visible: the space must arrive as "%20", and for
  // Moonraker the slash as "%2F".
  const std::string path = GetParam().stored_prefix + "sub/x y.gcode";
  printer->add_file(path, "G28\n");

  gateway()->confirm_file(path, 4);

  // Exactly one request also shows that confirming a file does not repeat the identity and
  // readiness questions.
  ASSERT_EQ(printer->request_count(), 1u);
  auto asked = printer->requests().back();
  EXPECT_EQ(asked.method, "GET");
  EXPECT_EQ(asked.target, GetParam().details_target(path));
  EXPECT_TRUE(printer->started().empty());
}

// A start follows only a confirmed file: one replaced on the printer since
// its upload, one that is gone, or one whose size is not known, is refused
// with no request that could start a print.
TEST_P(GatewayContract, AFileReplacedGoneOrOfUnknownSizeIsNotConfirmed) {
  // An empty on_printer means the file is not put on the fake at all, and an empty bytes stands
  // for a size the caller does not know. That last case is refused without asking the printer,
  // hence 0 requests.
  struct Case {
    const char* name;
    std::optional<std::string> on_printer;
    std::optional<std::int64_t> bytes;
    std::size_t requests;
  };
  int n = 0;
  for (const Case& c : {
           // The stored text is 10 bytes long, against the 4 the caller expects.
           Case{"replaced by another size", "G28\nG1 X1\n", 4, 1},
           Case{"gone", std::nullopt, 4, 1},
           Case{"size not known", "G28\n", std::nullopt, 0},
       }) {
    SCOPED_TRACE(c.name);
    // A new name for each case (f1, f2, f3) keeps the file added by the first case from being
    // found by the "gone" case.
    const std::string path = GetParam().stored_prefix + "f" + std::to_string(++n) + ".gcode";
    if (c.on_printer) printer->add_file(path, *c.on_printer);
    const std::size_t before = printer->request_count();
    expect_sentence([&] { gateway()->confirm_file(path, c.bytes); }, kobra::FILE_NOT_IDENTIFIED);
    EXPECT_EQ(printer->request_count() - before, c.requests);
  }
  for (const auto& request : printer->requests()) EXPECT_EQ(request.method, "GET");
  EXPECT_TRUE(printer->started().empty());
}

TEST_P(GatewayContract, OnlyTheSizeAsThatExactJsonIntegerConfirmsAFile) {
  const std::string path = GetParam().stored_prefix + JOB_NAME;
  printer->add_file(path, "G");
  std::string target = GetParam().details_target(path);
  // Replies are overridden by path without the query, so Moonraker's target is cut to
  // "/server/files/metadata". Without a "?", find returns npos and the target stays whole.
  target = target.substr(0, target.find('?'));
  auto reply = [&](const std::string& size) {
    std::string member = "{\"size\": " + size + "}";
    return GetParam().size_member == "size" ? member : "{\"result\": " + member + "}";
  };
  // "1.0" and "1e0" equal the expected 1 in value and are still refused: the reply must spell the
  // size as an integer, with no conversion from other JSON forms.
  for (const char* size : {"2", "1.0", "1e0", "true", "\"1\"", "null"}) {
    SCOPED_TRACE(size);
    printer->override_reply(target, 200, reply(size));
    expect_sentence([&] { gateway()->confirm_file(path, 1); }, kobra::FILE_NOT_IDENTIFIED);
  }
  printer->override_reply(target, 200, "{}");
  expect_sentence([&] { gateway()->confirm_file(path, 1); }, kobra::FILE_NOT_IDENTIFIED);
  // Accepting the same reply shape with a plain 1 shows that the refusals above came from the size
  // value and not from the canned reply.
  printer->override_reply(target, 200, reply("1"));
  gateway()->confirm_file(path, 1);

  // Any other refusal is the printer's own.
  printer->override_reply(target, 500);
  expect_status([&] { gateway()->confirm_file(path, 1); }, 500);
  EXPECT_TRUE(printer->started().empty());
}

TEST_P(GatewayContract, StartWhileBusyIsRefusedAndNothingIsPosted) {
  printer->add_file(GetParam().stored_prefix + JOB_NAME, "G28\n");
  printer->set_busy(true);
  expect_sentence([&] { gateway()->start(GetParam().stored_prefix + JOB_NAME); },
                  "Printer is not idle and ready.");
  for (const auto& request : printer->requests()) EXPECT_EQ(request.method, "GET");
  EXPECT_TRUE(printer->started().empty());
}

TEST_P(GatewayContract, StartOfAnUnsafePathIsRefusedBeforeAnythingIsPosted) {
  // A parent step, an absolute path, an empty segment and a backslash. Read-only requests before
  // the refusal are allowed here, unlike in the file name test below.
  for (const std::string path : {"../x.gcode", "/x.gcode", "a//b.gcode", "a\\b.gcode"}) {
    SCOPED_TRACE(path);
    expect_sentence([&] { gateway()->start(path); }, "The printer returned an invalid file path.");
  }
  for (const auto& request : printer->requests()) EXPECT_EQ(request.method, "GET");
}

TEST_P(GatewayContract, BadFileNamesAreRefusedBeforeAnyTraffic) {
  auto file = temp.random_file("f", 10);
  // The last name still has 36 characters before ".gcode", since "../fad5b" is as long as
  // "0f8fad5b"; a check of the length alone would let it through.
  for (const std::string name : {
           "0F8FAD5B-D9CB-469F-A165-70867728950E.gcode",      // upper-case hex
           "0f8fad5b-d9cb-469f-a165-70867728950e.gcode.3mf",  // another suffix
           "0f8fad5b-d9cb-469f-a165-7086772895e.gcode",       // 35 characters
           "0f8fad5b-d9cb-469f-a165-70867728950ee.gcode",     // 37 characters
           "0f8fad5b-d9cb-469f-a165-70867728950e.GCODE",
           "../fad5b-d9cb-469f-a165-70867728950e.gcode",
       }) {
    SCOPED_TRACE(name);
    expect_sentence([&] { gateway()->upload(file, name); }, "Invalid transfer filename.");
  }
  EXPECT_EQ(printer->request_count(), 0u);
}

TEST_P(GatewayContract, AKeyTravelsOnEveryRequestAndNoneWithoutOne) {
  printer->set_key("k3y");
  auto file = temp.random_file("f", 100);
  auto keyed = gateway("k3y");
  keyed->status();
  std::string path = keyed->upload(file, JOB_NAME).path;
  keyed->confirm_file(path, 100);
  keyed->start(path);
  // Keeps the loop below from passing on a short recording.
  ASSERT_GE(printer->request_count(), 7u);
  for (const auto& request : printer->requests()) {
    SCOPED_TRACE(request.target);
    EXPECT_EQ(request.header("X-Api-Key"), "k3y");
  }

  printer->set_key("");
  std::size_t before = printer->request_count();
  gateway()->status();
  auto requests = printer->requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    // Looks only at requests made after the key was dropped, as the earlier ones do carry the
    // header.
    EXPECT_FALSE(requests[i].has_header("X-Api-Key")) << requests[i].target;
  }
}

TEST_P(GatewayContract, PrinterRefusalsReachTheCallerAsTheirStatus) {
  printer->set_key("right");
  expect_status([&] { gateway("wrong")->status(); }, GetParam().wrong_key_status);

  printer->set_key("");
  // Both identity endpoints are overridden, so the test needs no branch by kind; each gateway
  // meets the one it asks.
  printer->override_reply("/api/version", 500);
  printer->override_reply("/server/info", 500);
  expect_status([&] { gateway()->status(); }, 500);
}

TEST_P(GatewayContract, ADeeplyNestedReplyFailsTheStatusCheck) {
  // The service's identity first, then its printer state.
  const std::vector<std::vector<std::string>> steps = {
      {"/api/version", "/server/info"},
      {"/api/printer", "/printer/objects/query", "/api/v1/status"},
  };
  for (const std::string& deep : {nested_arrays(DEEP, R"("prusa")"), nested_objects(DEEP, "api")}) {
    for (const auto& paths : steps) {
      SCOPED_TRACE(paths.front());
      // Removes the deep identity reply before the second step. If it stayed, status() would fail
      // on identity again and the state reply would go untested.
      printer->clear_overrides();
      for (const auto& path : paths) printer->override_reply(path, 200, deep);
      EXPECT_THROW(gateway()->status(), MalformedJsonError);
    }
  }
}

TEST_P(GatewayContract, AnUploadThePrinterDoesNotConfirmFails) {
  auto file = temp.random_file("f", 2000);
  printer->override_reply(GetParam().upload_endpoint, 500, R"({"error": "disk full"})");
  expect_status([&] { gateway()->upload(file, JOB_NAME); }, 500);
}

// A row here runs the whole suite for a kind. The upload test also branches on the kind and treats
// whatever is neither OctoPrint nor Moonraker as PrusaLink, so a new kind needs a branch there.
INSTANTIATE_TEST_SUITE_P(
    PrinterKinds, GatewayContract,
    testing::Values(
        KindCase{"octoprint", "OctoPrint", "/api/files/local", "", 403,
                 [](const std::string& path) { return "/api/files/local/" + path; },
                 [](const std::string& path) { return "/api/files/local/" + spaces_encoded(path); },
                 "size"},
        KindCase{"moonraker", "Moonraker", "/server/files/upload", "", 401,
                 [](const std::string& path) {
                   // Encodes slashes only, which is enough because the path compared with this
                   // target has no space.
                   return "/printer/print/start?filename=" + slashes_encoded(path);
                 },
                 [](const std::string& path) {
                   return "/server/files/metadata?filename=" +
                          slashes_encoded(spaces_encoded(path));
                 },
                 "result.size"},
        KindCase{"prusalink", "PrusaLink", "/api/v1/files/usb/" + std::string(JOB_NAME), "usb/",
                 403, [](const std::string& path) { return "/api/v1/files/" + path; },
                 [](const std::string& path) { return "/api/v1/files/" + spaces_encoded(path); },
                 "size"}),
    case_name);

}  // namespace
}  // namespace vx::test
