// Readiness of each printer kind, read from the replies its service gives.
#include "gateway_test_support.h"
#include "gateways/gateway.h"

#include <gtest/gtest.h>

namespace vx::test {
namespace {

// Feeds canned replies to the fakes and checks what status() makes of them: ready, busy, or an
// error. A check runs in two steps, first the service's identity and then the printer's state, and
// for Moonraker the first reply can already settle the answer. The tables mostly replace one of
// the two replies and leave the other to the fake, so a result can be traced to the reply under
// test. Other tests count or search the recorded requests to show that the second question was not
// asked. The last two cover PrusaLink's logins, by key and by username.
enum class Outcome { Ready, Busy, PlainFailure };

// Only the name and the outcome are read by expect_outcome; the reply is for the caller to install
// on the fake.
struct ReplyCase {
  const char* name;
  const char* reply;
  Outcome outcome;
};

// Precondition: the reply under test is already in place on the fake, because this only calls
// status() and compares.
void expect_outcome(Gateway& gateway, const ReplyCase& c, const std::string& device) {
  SCOPED_TRACE(c.name);
  switch (c.outcome) {
    case Outcome::Ready:
      EXPECT_EQ(gateway.status(), (StatusPair{PrinterState::ready, device}));
      break;
    case Outcome::Busy:
      EXPECT_EQ(gateway.status(), (StatusPair{PrinterState::busy, device}));
      break;
    case Outcome::PlainFailure:
      // Here status() must throw. A reply of the wrong shape is an error to report and not a busy
      // printer.
      expect_plain_failure([&] { gateway.status(); });
      break;
  }
}

TEST(OctoPrintReadiness, FollowsTheFlagsExactly) {
  fakes::FakeOctoPrint printer;
  auto gateway = make_gateway(record_for("octoprint", printer.origin()));
  // "operational" and "ready" must be JSON true, so 1 and "true" do not count. The flags that
  // block a start go by truthiness instead: 0, "", null, [] and {} leave the printer ready, while
  // "yes" makes it busy. Absent members mean busy, but a null state or a list in place of an
  // object is a failure. The list type is spelled out because a range-for cannot deduce one from
  // bare braces.
  for (const ReplyCase& c : std::initializer_list<ReplyCase>{
           {"operational and ready",
            R"({"state": {"flags": {"operational": true, "ready": true}}})", Outcome::Ready},
           {"falsy flags are not set",
            R"({"state": {"flags": {"operational": true, "ready": true, "printing": 0, "paused": "",
               "cancelling": null, "pausing": [], "error": {}, "closedOrError": false}}})",
            Outcome::Ready},
           {"operational as 1", R"({"state": {"flags": {"operational": 1, "ready": true}}})",
            Outcome::Busy},
           {"operational as text",
            R"({"state": {"flags": {"operational": "true", "ready": true}}})", Outcome::Busy},
           {"closedOrError", R"({"state": {"flags": {"operational": true, "ready": true,
               "closedOrError": true}}})",
            Outcome::Busy},
           {"printing",
            R"({"state": {"flags": {"operational": true, "ready": true, "printing": true}}})",
            Outcome::Busy},
           {"pausing as text", R"({"state": {"flags": {"operational": true, "ready": true,
               "pausing": "yes"}}})",
            Outcome::Busy},
           {"no flags", R"({"state": {"text": "Offline"}})", Outcome::Busy},
           {"empty reply", R"({})", Outcome::Busy},
           {"not operational", R"({"state": {"flags": {"operational": false, "ready": true}}})",
            Outcome::Busy},
           {"state is null", R"({"state": null})", Outcome::PlainFailure},
           {"flags is a list", R"({"state": {"flags": []}})", Outcome::PlainFailure},
           {"reply is a list", R"([])", Outcome::PlainFailure},
       }) {
    // Only the state reply is replaced; the version reply stays the fake's own, so the identity
    // check passes and each row reaches the flags.
    printer.override_reply("/api/printer", 200, c.reply);
    expect_outcome(*gateway, c, "OctoPrint");
  }
}

TEST(OctoPrintReadiness, AskThePrinterOnlyOnceTheServiceIdentifiedItself) {
  // An empty "api", no "api" at all, and an empty body. The last is not even JSON, yet it gives
  // the same sentence and not a parsing error.
  for (const char* version : {R"({"api": ""})", R"({"server": "1.9.3"})", ""}) {
    SCOPED_TRACE(version);
    fakes::FakeOctoPrint printer;
    printer.override_reply("/api/version", 200, version);
    auto gateway = make_gateway(record_for("octoprint", printer.origin()));
    expect_sentence([&] { gateway->status(); }, "This address is not an OctoPrint service.");
    for (const auto& request : printer.requests()) EXPECT_NE(request.path, "/api/printer");
  }
}

TEST(OctoPrintReadiness, AsksWithTheExactQueryAndFailsOnAMissingPrinter) {
  fakes::FakeOctoPrint printer;
  auto gateway = make_gateway(record_for("octoprint", printer.origin()));
  gateway->status();
  auto requests = printer.requests();
  // Stops the test before the indexing below if a request is absent.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/version");
  // The query tells OctoPrint to leave temperature and SD data out of its reply; readiness is read
  // from the state flags.
  EXPECT_EQ(requests[1].target, "/api/printer?exclude=temperature,sd");

  printer.set_connected(false);
  // The service is there but has no printer attached. Its 409 reaches the caller as an HTTP status
  // and is not turned into busy.
  expect_status([&] { gateway->status(); }, 409);
}

TEST(MoonrakerReadiness, NeedsKlipperReadyAndAnIdleJob) {
  fakes::FakeMoonraker printer;
  auto gateway = make_gateway(record_for("moonraker", printer.origin()));
  // Puts both words into one object query reply: "ready" and "standby" give webhooks.state and
  // print_stats.state under result.status.
  auto reply = [](const std::string& webhooks, const std::string& job) {
    return R"({"result": {"status": {"webhooks": {"state": ")" + webhooks +
           R"("}, "print_stats": {"state": ")" + job + R"("}}}})";
  };
  constexpr auto READY = PrinterState::ready;
  constexpr auto BUSY = PrinterState::busy;
  struct Case {
    const char* webhooks;
    const char* job;
    PrinterState state;
    // Left empty in the rows where no firmware state may be reported.
    std::optional<FirmwareState> firmware = {};
  };
  // Ready takes webhooks "ready" together with a job that is standby, complete or cancelled. Words
  // are compared with their case, so "Standby" and "Ready" are both busy. "error" means different
  // things by place: in webhooks it is also reported as the firmware state, as a job state it only
  // makes the printer busy.
  for (const Case& c : {
           Case{"ready", "standby", READY},
           Case{"ready", "complete", READY},
           Case{"ready", "cancelled", READY},
           Case{"ready", "printing", BUSY},
           Case{"ready", "paused", BUSY},
           Case{"ready", "error", BUSY},
           Case{"ready", "Standby", BUSY},
           Case{"startup", "standby", BUSY, FirmwareState::startup},
           Case{"shutdown", "standby", BUSY, FirmwareState::shutdown},
           Case{"error", "complete", BUSY, FirmwareState::error},
           Case{"Ready", "standby", BUSY},
       }) {
    std::string body = reply(c.webhooks, c.job);
    SCOPED_TRACE(body);
    printer.override_reply("/printer/objects/query", 200, body);
    EXPECT_EQ(gateway->status(), (StatusPair{c.state, "Moonraker", c.firmware}));
  }
  // The same split as for OctoPrint: an absent print_stats is busy, while null or a list where an
  // object belongs is a failure.
  for (const ReplyCase& c : std::initializer_list<ReplyCase>{
           {"result null", R"({"result": null})", Outcome::PlainFailure},
           {"status a list", R"({"result": {"status": []}})", Outcome::PlainFailure},
           {"no print_stats", R"({"result": {"status": {"webhooks": {"state": "ready"}}}})",
            Outcome::Busy},
       }) {
    printer.override_reply("/printer/objects/query", 200, c.reply);
    expect_outcome(*gateway, c, "Moonraker");
  }
  printer.override_reply("/printer/objects/query", 200,
                         R"({"result": {"status": {"webhooks": {"state": "startup"},
                             "print_stats": 5}}})");
  EXPECT_EQ(gateway->status(), (StatusPair{BUSY, "Moonraker", FirmwareState::startup}))
      << "webhooks decides first";
}

// Klipper's state in /server/info decides before the printer is asked: a
// Moonraker whose Klipper is away, starting or stopped answers as Moonraker
// with a busy printer, and says which. A Klipper that went away between the
// two answers leaves the object query answering 404 or 503.
TEST(MoonrakerReadiness, ReadsKlippersStateBeforeAskingThePrinter) {
  struct Case {
    const char* name;
    const char* klippy_state;
    // Passed to the fake along with the state. The two "disconnected" rows differ only in this
    // number and expect the same answer.
    int away_status;
    StatusPair status;
    bool asks_printer;
  };
  const Case cases[] = {
      {"ready", "ready", 503, {PrinterState::ready, "Moonraker"}, true},
      {"starting",
       "startup",
       503,
       {PrinterState::busy, "Moonraker", FirmwareState::startup},
       false},
      {"emergency stop",
       "shutdown",
       503,
       {PrinterState::busy, "Moonraker", FirmwareState::shutdown},
       false},
      {"configuration error",
       "error",
       503,
       {PrinterState::busy, "Moonraker", FirmwareState::error},
       false},
      {"Klipper not started since Moonraker was",
       "disconnected",
       404,
       {PrinterState::busy, "Moonraker", FirmwareState::disconnected},
       false},
      {"Klipper gone away",
       "disconnected",
       503,
       {PrinterState::busy, "Moonraker", FirmwareState::disconnected},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row, so the search through its requests below sees those of a single
    // status() call.
    fakes::FakeMoonraker printer;
    printer.set_klippy_state(c.klippy_state, c.away_status);
    auto gateway = make_gateway(record_for("moonraker", printer.origin()));
    EXPECT_EQ(gateway->status(), c.status);
    bool asked = false;
    for (const auto& r : printer.requests()) asked = asked || r.path == "/printer/objects/query";
    EXPECT_EQ(asked, c.asks_printer);
  }

  fakes::FakeMoonraker printer;
  auto gateway = make_gateway(record_for("moonraker", printer.origin()));
  // /server/info still lets the check go on here, and the object query then fails. 404 and 503 are
  // read as Klipper being disconnected; the 500 further down stays an error.
  for (int status : {404, 503}) {
    SCOPED_TRACE(status);
    printer.override_reply("/printer/objects/query", status, R"({"error": {"code": 0}})");
    EXPECT_EQ(gateway->status(),
              (StatusPair{PrinterState::busy, "Moonraker", FirmwareState::disconnected}));
  }
  printer.override_reply("/printer/objects/query", 500, R"({"error": {"code": 500}})");
  expect_status([&] { gateway->status(); }, 500);
  // A state word this connector does not know leaves it to the printer's
  // own answer.
  printer.clear_overrides();
  // The 500 on the object query has been cleared by now, so the fake's normal answer decides and
  // the printer comes out ready.
  printer.override_reply("/server/info", 200,
                         R"({"result": {"moonraker_version": "v1", "klippy_state": "later"}})");
  EXPECT_EQ(gateway->status(), (StatusPair{PrinterState::ready, "Moonraker"}));
}

TEST(MoonrakerReadiness, IdentifiesByItsVersionAndAsksWithTheExactQuery) {
  fakes::FakeMoonraker printer;
  auto gateway = make_gateway(record_for("moonraker", printer.origin()));
  gateway->status();
  EXPECT_EQ(printer.requests().back().target, "/printer/objects/query?webhooks&print_stats");

  // The first has an empty version; the second has a good one, but outside the "result" object
  // where it is looked for.
  for (const char* info :
       {R"({"result": {"moonraker_version": ""}})", R"({"moonraker_version": "v1"})"}) {
    SCOPED_TRACE(info);
    printer.override_reply("/server/info", 200, info);
    std::size_t before = printer.request_count();
    expect_sentence([&] { gateway->status(); }, "This address is not a Moonraker service.");
    // One request more means that the identity question was asked and the printer was not.
    EXPECT_EQ(printer.request_count(), before + 1);
  }
}

TEST(PrusaLinkReadiness, ReadyOnlyInTheIdleStatesInCapitals) {
  fakes::FakePrusaLink printer;
  auto gateway = make_gateway(record_for("prusalink", printer.origin()));
  struct Case {
    const char* state;
    Outcome outcome;
  };
  // Four states count as ready and the comparison is exact, so "idle" is busy. ATTENTION is busy
  // too, although nothing is printing.
  for (const Case& c : {
           Case{"IDLE", Outcome::Ready},
           Case{"READY", Outcome::Ready},
           Case{"FINISHED", Outcome::Ready},
           Case{"STOPPED", Outcome::Ready},
           Case{"ATTENTION", Outcome::Busy},
           Case{"PRINTING", Outcome::Busy},
           Case{"BUSY", Outcome::Busy},
           Case{"PAUSED", Outcome::Busy},
           Case{"idle", Outcome::Busy},
       }) {
    std::string body = std::string(R"({"printer": {"state": ")") + c.state + R"("}})";
    printer.override_reply("/api/v1/status", 200, body);
    // body outlives this call, so the pointer taken from it stays valid while the case is used.
    expect_outcome(*gateway, ReplyCase{c.state, body.c_str(), c.outcome}, "PrusaLink");
  }
  // No "printer" member is busy, whereas a null one below is a failure. The reply text given to
  // expect_outcome is empty because it is not read there.
  printer.override_reply("/api/v1/status", 200, R"({"storage": {}})");
  expect_outcome(*gateway, ReplyCase{"no printer", "", Outcome::Busy}, "PrusaLink");
  printer.override_reply("/api/v1/status", 200, R"({"printer": null})");
  expect_outcome(*gateway, ReplyCase{"printer null", "", Outcome::PlainFailure}, "PrusaLink");
}

TEST(PrusaLinkReadiness, IdentifiesByPrusaAnywhereInTheVersionReply) {
  fakes::FakePrusaLink printer;
  auto gateway = make_gateway(record_for("prusalink", printer.origin()));
  struct Case {
    const char* reply;
    bool passes;
  };
  // The search ignores case and covers member names as well as values at any depth, even a reply
  // that is one bare string. "prus" is too short to match, and an empty body is refused with the
  // same sentence as valid JSON without the word.
  for (const Case& c : {
           Case{R"({"api": "2.0.0", "hostname": "PRUSA-MK4"})", true},
           Case{R"({"capabilities": {"PrusaConnect": false}})", true},
           Case{R"([1, {"deep": [["my-prusa-xl"]]}])", true},
           Case{R"("Original Prusa")", true},
           Case{R"({"api": "0.1", "text": "OctoPrint 1.9.3"})", false},
           Case{R"({"count": 7, "prus": "a"})", false},
           Case{R"({})", false},
           Case{"", false},
       }) {
    SCOPED_TRACE(c.reply);
    printer.override_reply("/api/version", 200, c.reply);
    if (c.passes) {
      EXPECT_EQ(gateway->status().device, "PrusaLink");
    } else {
      std::size_t before = printer.request_count();
      expect_sentence([&] { gateway->status(); }, "This address did not identify PrusaLink.");
      EXPECT_EQ(printer.request_count(), before + 1);
    }
  }
}

TEST(PrusaLinkLogin, AKeyGoesAsAHeaderAndIsCheckedByThePrinter) {
  fakes::FakePrusaLink printer;
  printer.set_key("right");
  EXPECT_EQ(make_gateway(record_for("prusalink", printer.origin(), "right"))->status().state,
            PrinterState::ready);
  // The printer tells the two refusals apart: no key gives 401, a wrong key 403.
  expect_status([&] { make_gateway(record_for("prusalink", printer.origin()))->status(); }, 401);
  expect_status([&] { make_gateway(record_for("prusalink", printer.origin(), "wrong"))->status(); },
                403);
}

TEST(PrusaLinkLogin, AUsernameAnswersDigestChallengesAndNeverSendsTheKey) {
  fakes::FakePrusaLink printer;
  printer.set_digest("maker", "pa55");
  TempDir temp;
  std::string bytes;
  // Three bytes over 1 MiB, so the comparison below covers an upload of more than one piece under
  // digest login.
  auto file = temp.random_file("f", 1048576 + 3, &bytes);

  // With a username in the record, the key field serves as the digest password.
  auto gateway = make_gateway(record_for("prusalink", printer.origin(), "pa55", "maker"));
  EXPECT_EQ(gateway->status(), (StatusPair{PrinterState::ready, "PrusaLink"}));
  std::string path = gateway->upload(file, JOB_NAME).path;
  EXPECT_TRUE(printer.file(path) == bytes);
  gateway->confirm_file(path, static_cast<std::int64_t>(bytes.size()));
  gateway->start(path);
  EXPECT_EQ(printer.started(), std::vector<std::string>{path});

  // Without a challenge the digest login would not have been exercised at all.
  EXPECT_GE(printer.challenges(), 1);
  for (const auto& request : printer.requests()) {
    SCOPED_TRACE(request.method + " " + request.target);
    // Digest answers with a hash of the password. Since the key is that password here, an
    // X-Api-Key header would send it in the clear.
    EXPECT_FALSE(request.has_header("X-Api-Key"));
  }

  // A wrong password ends in the printer's 401, not in the 403 that a wrong key gets.
  expect_status(
      [&] { make_gateway(record_for("prusalink", printer.origin(), "nope", "maker"))->status(); },
      401);
}

}  // namespace
}  // namespace vx::test
