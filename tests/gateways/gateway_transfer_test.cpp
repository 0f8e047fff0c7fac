// Upload and start details of OctoPrint, Moonraker and PrusaLink beyond the
// shared contract: the form on the wire, where PrusaLink puts a file, what
// the printers' upload replies may hold, and how starts are addressed.
#include "core/constants.h"
#include "core/http.h"
#include "gateway_test_support.h"
#include "gateways/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vx::test {
namespace {

// Pins the requests that uploads and starts put on the wire, and the replies that count as proof
// of success. OctoPrint and Moonraker take a multipart form and name the stored path in their
// reply; PrusaLink takes a plain PUT to a path built from the storage it lists beforehand. The
// tests run a gateway against a fake and read the recorded requests back, except one that sends
// its own PUTs to check the PrusaLink fake itself. is_boundary accepts nine fixed letters followed
// by 32 lower-case hex digits, which makes the 41 characters that the form lengths count on.
bool is_boundary(const std::string& text) {
  return text.size() == 41 && text.rfind("Vorlantix", 0) == 0 &&
         std::all_of(text.begin() + 9, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(FormUpload, SendsExactlyTheDeclaredHeadersAndLength) {
  struct Case {
    const char* kind;
    std::size_t overhead;  // form bytes around the file for a 41-character boundary
  };
  // The one byte between the two comes from the first field: "select" and "false" are 11
  // characters, "root" and "gcodes" are 10. The boundary is written four times, before each of the
  // two fields and the file and at the end, so a change of its length or of a field moves both
  // numbers.
  for (const Case& c : {Case{"octoprint", 437}, Case{"moonraker", 436}}) {
    SCOPED_TRACE(c.kind);
    auto printer = fakes::make_fake_printer(c.kind);
    printer->set_key("k");
    TempDir temp;
    auto file = temp.random_file("f", 12345);
    make_gateway(record_for(c.kind, printer->origin(), "k"))->upload(file, JOB_NAME);

    auto upload = printer->requests().back();
    EXPECT_EQ(upload.method, "POST");
    // For OctoPrint 12345 + 437 = 12782. The length is announced before the body goes out, so it
    // has to be computed from the form and not measured afterwards.
    EXPECT_EQ(upload.header("Content-Length"), std::to_string(12345 + c.overhead));
    std::string type = upload.header("Content-Type");
    const std::string form = "multipart/form-data; boundary=";
    ASSERT_EQ(type.rfind(form, 0), 0u) << type;
    EXPECT_TRUE(is_boundary(type.substr(form.size()))) << type;
    EXPECT_EQ(upload.header("Accept-Encoding"), "identity");
    // Sorted because the order of headers does not matter here. The whole list is compared, so one
    // extra header, such as a User-Agent, fails the test.
    auto names = sent_header_names(upload);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Accept-Encoding", "Content-Length", "Content-Type",
                                               "Host", "X-Api-Key"}));
  }
}

TEST(FormUpload, UsesAFreshBoundaryEachTime) {
  fakes::FakeMoonraker printer;
  TempDir temp;
  auto file = temp.random_file("f", 10);
  auto gateway = make_gateway(record_for("moonraker", printer.origin()));
  gateway->upload(file, JOB_NAME);
  gateway->upload(file, JOB_NAME);
  auto requests = printer.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The boundary is part of Content-Type, and the rest of that header is the same for both
  // uploads, so different headers mean different boundaries.
  EXPECT_NE(requests[0].header("Content-Type"), requests[1].header("Content-Type"));
}

TEST(FormUpload, ReadsThePathWhereEachPrinterPutsIt) {
  struct Case {
    const char* kind;
    const char* reply;
    const char* path;  // nullptr: refused as an invalid path
  };
  // Moonraker's path may be under "result" or at the top level. Once "result" is present, an
  // "item" beside it is not used, as the third row shows. For OctoPrint, an absent path and one
  // that is not a string are refused with the same sentence as an unsafe path.
  for (const Case& c : {
           Case{"moonraker", R"({"result": {"item": {"path": "r/x.gcode"}}})", "r/x.gcode"},
           Case{"moonraker", R"({"item": {"path": "t/x.gcode"}})", "t/x.gcode"},
           Case{"moonraker",
                R"({"result": {"action": "create_file"}, "item": {"path": "x.gcode"}})", nullptr},
           Case{"moonraker", R"({"item": {"path": "../x.gcode"}})", nullptr},
           Case{"octoprint", R"({"files": {"local": {"path": "o/x.gcode"}}})", "o/x.gcode"},
           Case{"octoprint", R"({"done": true, "files": {}})", nullptr},
           Case{"octoprint", R"({"files": {"local": {"path": 5}}})", nullptr},
       }) {
    SCOPED_TRACE(c.reply);
    auto printer = fakes::make_fake_printer(c.kind);
    std::string endpoint =
        std::string(c.kind) == "octoprint" ? "/api/files/local" : "/server/files/upload";
    // The canned body replaces the fake's own reply, so the path that upload() returns can only
    // come from the row.
    printer->override_reply(endpoint, 201, c.reply);
    TempDir temp;
    auto file = temp.random_file("f", 10);
    auto gateway = make_gateway(record_for(c.kind, printer->origin()));
    if (c.path) {
      EXPECT_EQ(gateway->upload(file, JOB_NAME).path, c.path);
    } else {
      expect_sentence([&] { gateway->upload(file, JOB_NAME); },
                      "The printer returned an invalid file path.");
    }
  }
}

TEST(FormUpload, RefusesRepliesThatConfirmNothing) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Receives the upload as an action and runs it under the row's own matcher, since the rows end
    // in different kinds of error.
    std::function<void(const std::function<void()>&)> expect;
  };
  // The status passes out, so that the job can tell a refusal by it.
  auto refused = [](const std::function<void()>& action) { expect_status(action, 403); };
  auto malformed = [](const std::function<void()>& action) {
    EXPECT_THROW(action(), MalformedJsonError);
  };
  auto too_large = [](const std::function<void()>& action) {
    expect_sentence(action, "Printer response too large.");
  };
  // The JSON text is 29 characters long, so padding it with REPLY_LIMIT - 29 blanks gives exactly
  // REPLY_LIMIT bytes. Blanks after a JSON value are legal, so nothing but the size can cause a
  // refusal; the last row adds one blank to go over.
  const std::string at_cap =
      R"({"item": {"path": "x.gcode"}})" + std::string(REPLY_LIMIT - 29, ' ');
  for (const Case& c : std::vector<Case>{
           {"204 without a body", 204, "", malformed},
           {"200 not JSON", 200, "<html>ok</html>", malformed},
           {"403", 403, R"({"error": "Forbidden"})", refused},
           {"reply one byte over the cap", 201, at_cap + " ", too_large},
       }) {
    SCOPED_TRACE(c.name);
    fakes::FakeMoonraker printer;
    printer.override_reply("/server/files/upload", c.status, c.body);
    TempDir temp;
    auto file = temp.random_file("f", 10);
    c.expect(
        [&] { make_gateway(record_for("moonraker", printer.origin()))->upload(file, JOB_NAME); });
  }

  fakes::FakeMoonraker printer;
  printer.override_reply("/server/files/upload", 201, at_cap);
  TempDir temp;
  auto file = temp.random_file("f", 10);
  // The cap is inclusive: a reply of exactly REPLY_LIMIT bytes is still read and its path
  // returned.
  EXPECT_EQ(make_gateway(record_for("moonraker", printer.origin()))->upload(file, JOB_NAME).path,
            "x.gcode");
}

TEST(FormUpload, ARedirectIsNotFollowedAndConfirmsNothing) {
  fakes::FakeOctoPrint printer;
  fakes::FakeOctoPrint elsewhere;
  printer.http().server().Post("/base/api/files/local",
                               [&](const httplib::Request&, httplib::Response& res) {
                                 // A 307 asks the client to repeat the same method and body at the
                                 // new address, so following it would hand the whole file to the
                                 // other server.
                                 res.set_redirect(elsewhere.origin() + "/api/files/local", 307);
                               });
  TempDir temp;
  auto file = temp.random_file("f", 10);
  // A redirect is neither a success nor an error status from the printer, so the message leaves
  // open whether the file arrived.
  expect_sentence(
      [&] {
        // The record's address has a path of its own, which stays in front of the endpoint: the
        // upload goes to "/base/api/files/local".
        make_gateway(record_for("octoprint", printer.origin() + "/base"))->upload(file, JOB_NAME);
      },
      "Printer did not confirm the upload. Check it before retrying.");
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(FormUpload, AMissingFileFailsPlainlyBeforeAnyTraffic) {
  fakes::FakeOctoPrint printer;
  expect_plain_failure([&] {
    make_gateway(record_for("octoprint", printer.origin()))
        ->upload("/nonexistent/vx/file", JOB_NAME);
  });
  // The file has to be opened before the first request, otherwise an unreadable one would leave
  // traffic behind.
  EXPECT_EQ(printer.request_count(), 0u);
}

TEST(PrusaLinkUpload, ChoosesTheFirstAvailableWritableStorage) {
  struct Case {
    const char* storage;
    const char* target;  // nullptr: refused with `sentence`
    const char* sentence;
  };
  const char* invalid = "The printer returned an invalid file path.";
  const char* no_storage = "Insert writable storage in the Prusa printer.";
  // An entry is usable when "available" is JSON true (the text "true" is skipped), "read_only" is
  // absent or falsy, and the path is a string; the first such entry wins. Slashes at both ends are
  // trimmed, so "//deep/er//" gives "deep/er/". If the chosen path trims to nothing, as "/" does,
  // or holds "..", the upload is refused as an invalid path and not as lacking storage.
  for (const Case& c : {
           Case{R"([{"path": "/ro", "available": true, "read_only": true},
                    {"path": "/usb", "available": true, "read_only": false}])",
                "usb/", nullptr},
           Case{R"([{"path": "/a", "available": "true"}, {"path": "/b", "available": true}])", "b/",
                nullptr},
           Case{R"([{"path": "/usb/", "available": true}])", "usb/", nullptr},
           Case{R"([{"path": "//deep/er//", "available": true, "read_only": 0}])", "deep/er/",
                nullptr},
           Case{R"([{"path": 7, "available": true}, {"path": "/usb", "available": false}])",
                nullptr, no_storage},
           Case{R"([])", nullptr, no_storage},
           Case{R"([{"path": "/", "available": true}])", nullptr, invalid},
           Case{R"([{"path": "/a/../b", "available": true}])", nullptr, invalid},
       }) {
    SCOPED_TRACE(c.storage);
    fakes::FakePrusaLink printer;
    printer.set_storage(c.storage);
    TempDir temp;
    std::string bytes;
    auto file = temp.random_file("f", 300, &bytes);
    auto gateway = make_gateway(record_for("prusalink", printer.origin()));
    if (c.target) {
      std::string target = std::string(c.target) + JOB_NAME;
      EXPECT_EQ(gateway->upload(file, JOB_NAME).path, target);
      EXPECT_TRUE(printer.file(target) == bytes);
    } else {
      expect_sentence([&] { gateway->upload(file, JOB_NAME); }, c.sentence);
      // The storage list is read before the PUT, so a refused choice leaves no file on the
      // printer.
      EXPECT_TRUE(printer.uploaded_files().empty());
    }
  }
}

// The mark comes first, then the file's bytes as they leave, up to all of it.
TEST(Upload, TellsHowMuchOfTheFileHasGoneOut) {
  for (const char* kind : {"octoprint", "moonraker", "prusalink"}) {
    SCOPED_TRACE(kind);
    auto printer = fakes::make_fake_printer(kind);
    printer->set_key("k");
    TempDir temp;
    // 3145745 bytes, so progress has to end on a short piece of 17 bytes.
    const std::int64_t size = 3 * 1024 * 1024 + 17;
    auto file = temp.random_file("f", static_cast<std::size_t>(size));
    int marks = 0;
    std::vector<std::int64_t> sent;
    SendingMark sending([&] { ++marks; },
                        [&](std::int64_t bytes) {
                          // Checked inside the callback, because only there can the order of mark
                          // and progress be seen.
                          EXPECT_EQ(marks, 1) << "before the mark";
                          sent.push_back(bytes);
                        });
    make_gateway(record_for(kind, printer->origin(), "k"))->upload(file, JOB_NAME, sending);
    EXPECT_EQ(marks, 1);
    // back() on an empty vector is undefined, so the test must stop here if no progress came.
    ASSERT_FALSE(sent.empty());
    // The numbers are running totals and not piece sizes. Equal neighbours pass; a total that
    // falls back does not.
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
    // The total counts the file alone. The form bytes that OctoPrint and Moonraker need around it
    // are not in it.
    EXPECT_EQ(sent.back(), size);
  }
}

// The fake answers as PrusaLink's printer adapter does, so an upload that
// declares another type is caught here and not only on a real printer.
TEST(PrusaLinkUpload, ThePrinterAdapterTakesGcodeOnlyAsTextXGcode) {
  struct Case {
    const char* type;
    long status;
    bool part_left;  // the hidden ".NAME.part" file stays behind
  };
  for (const Case& c :
       {Case{"text/x.gcode", 201, false}, Case{"application/octet-stream", 500, true},
        Case{"application/x-www-form-urlencoded", 415, false}, Case{"text/plain", 415, false}}) {
    SCOPED_TRACE(c.type);
    fakes::FakePrusaLink printer;
    // Built by hand, because the gateway sends a single content type and could not produce the
    // other rows.
    HttpRequest put;
    put.method = "PUT";
    put.url = printer.origin() + "/api/v1/files/usb/" + JOB_NAME;
    put.headers = {{"Content-Type", c.type}, {"Print-After-Upload", "?0"}, {"Overwrite", "?0"}};
    put.body = "G28\n";
    long status = 0;
    // http_send reports a refusal by throwing and a success by returning, so both ways are folded
    // into one status to compare.
    try {
      status = http_send(put, [](std::string_view) { return true; }).status;
    } catch (const HttpStatusError& e) {
      status = e.status();
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(printer.file(std::string("usb/") + JOB_NAME).has_value(), c.status == 201);
    EXPECT_EQ(printer.file(std::string("usb/.") + JOB_NAME + ".part").has_value(), c.part_left);
  }
}

TEST(PrusaLinkUpload, SendsThePutWithItsHeadersAndNeedsA201) {
  fakes::FakePrusaLink printer;
  printer.set_key("k");
  TempDir temp;
  auto file = temp.random_file("f", 5000);
  auto gateway = make_gateway(record_for("prusalink", printer.origin(), "k"));
  gateway->upload(file, JOB_NAME);
  // The storage question comes before the PUT, which is why the last request is taken.
  auto put = printer.requests().back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, std::string("/api/v1/files/usb/") + JOB_NAME);
  EXPECT_EQ(put.header("Content-Type"), "text/x.gcode");
  EXPECT_EQ(put.header("Print-After-Upload"), "?0");
  EXPECT_EQ(put.header("Overwrite"), "?0");
  EXPECT_EQ(put.header("X-Api-Key"), "k");
  EXPECT_EQ(put.header("Content-Length"), "5000");
  // With the length known in advance, the body goes out under Content-Length and not in chunks;
  // HTTP does not allow both headers in one message.
  EXPECT_FALSE(put.has_header("Transfer-Encoding"));

  // The file is there now and must not be replaced: the printer says 409.
  expect_status([&] { gateway->upload(file, JOB_NAME); }, 409);

  // A 200 is a success in HTTP but does not say that a file was created, so only 201 will do. The
  // override also hides the 409 that the file already there would cause.
  printer.override_reply(std::string("/api/v1/files/usb/") + JOB_NAME, 200);
  expect_sentence([&] { gateway->upload(file, JOB_NAME); },
                  "PrusaLink did not confirm a new file.");
}

TEST(PrinterStart, AddressesThePathAsEachPrinterExpects) {
  struct Case {
    const char* kind;
    const char* path;
    const char* target;
    const char* body;
    const char* content_type;
  };
  // Moonraker takes the path as a query value, so its slash becomes "%2F". The other two take it
  // as part of the URL path, where slashes stay; for OctoPrint "~" stays as well and the space
  // becomes "%20". OctoPrint also needs the body to say what to do with the file, while the others
  // send an empty object.
  for (const Case& c : {
           Case{"moonraker", "sub/x y.gcode", "/printer/print/start?filename=sub%2Fx%20y.gcode",
                "{}", "application/json"},
           Case{"prusalink", "usb/x.gcode", "/api/v1/files/usb/x.gcode", "{}",
                "application/x-www-form-urlencoded"},
           Case{"octoprint", "a/b~c d.gcode", "/api/files/local/a/b~c%20d.gcode",
                R"({"command": "select", "print": true})", "application/json"},
       }) {
    SCOPED_TRACE(c.kind);
    auto printer = fakes::make_fake_printer(c.kind);
    printer->add_file(c.path, "G28");
    make_gateway(record_for(c.kind, printer->origin()))->start(c.path);
    auto post = printer->requests().back();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, c.target);
    EXPECT_EQ(post.body, c.body);
    EXPECT_EQ(post.header("Content-Type"), c.content_type);
    // The fake reports the path after decoding it, so this shows that the encoding leads back to
    // the original name, space included.
    EXPECT_EQ(printer->started(), std::vector<std::string>{c.path});
  }
}

TEST(PrinterStart, APrinterThatRefusesTheStartFailsWithItsStatus) {
  fakes::FakeOctoPrint printer;
  // The fake is idle, so the readiness check passes and the 404 comes from the start request
  // itself, for a file the printer does not hold.
  expect_status(
      [&] { make_gateway(record_for("octoprint", printer.origin()))->start("missing.gcode"); },
      404);
}

}  // namespace
}  // namespace vx::test
