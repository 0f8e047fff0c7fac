/*
 * Tests how a print start is checked and sent, from single functions on JSON text up to whole
 * sessions with a fake printer. The first tests feed replies to the parsing and matching functions
 * and compare the result or the failure sentence with a table. The session fixtures build a subnet
 * and a rig, set the firmware's canned replies, run the real exchange or start_print against it
 * and then read back which requests the firmware recorded. A start goes through target, slot and
 * expiry checks, then the slot query, the file query, the status read, the sending hook and last
 * the print request, and the tests pin that order by where a failing start stops. Session tests
 * are skipped outside the test network namespace.
 */
#include "kobra/kobra_start.h"
#include "core/errors.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_rig.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string_view>

namespace vx::kobra {
namespace {

TEST(Accepted, NeedsTheInteger200AndASuccessState) {
  struct Case {
    const char* reply;
    bool accepted;
  } cases[] = {
      {R"({"code": 200, "state": "done"})", true},
      {R"({"code": 200, "state": "success"})", true},
      {R"({"code": "200", "state": "done"})", false},
      {R"({"code": 200.0, "state": "done"})", false},
      {R"({"code": true, "state": "done"})", false},
      {R"({"code": 200, "state": "ok"})", false},
      {R"([200])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted(J(c.reply)), c.accepted) << c.reply;
}

// Splices raw JSON text into a reply instead of building objects, so a row can pass any value,
// such as an index given as text. With the defaults the reply has one box with id -1 on head 1,
// the combination that the snapshot takes as the built-in slots.
std::string spool_reply(const std::string& slots, const std::string& box_extra = R"("id": -1)",
                        const std::string& head = "1") {
  // The comma before "slots" is fixed, so box_extra must hold at least one member; an empty one
  // would leave text that does not parse.
  return R"({"code": 200, "state": "success", "data": {"head_tools_model": )" + head +
         R"(, "multi_color_box": [{)" + box_extra + R"(, "slots": )" + slots + "}]}}";
}

// A slot number is the reported index plus one, and the result is sorted by it. In the first row
// index 3 becomes slot 4 and is loaded, since its status is the integer 5 and its type is exactly
// "PLA". Status "5" or 5.0 does not count as loaded, and "pla" or "PLA+" becomes OTHER. The colour
// [255, 0, 16, 128] loses its fourth value and gives #FF0010, while 256 is out of range and gives
// null.
TEST(SpoolSnapshot, DescribesOnlyTheBuiltInSlots) {
  struct Case {
    const char* name;
    std::string reply;
    // One string serves both outcomes, so a row that should fail cannot pass by returning slots,
    // nor the other way round.
    std::string result;  // slots as JSON text, or the failure
  } cases[] = {
      {"sorted by slot",
       spool_reply(R"([{"index": 3, "status": 5, "type": "PLA", "color": [255, 0, 16]},
                       {"index": 0, "status": "5", "type": "pla", "color": [255, 0, 16, 128]},
                       {"index": 1, "status": 5.0, "type": "PLA+", "color": [256, 0, 0]}])"),
       R"([{"slot": 1, "loaded": false, "material": "OTHER", "color": "#FF0010"}, )"
       R"({"slot": 2, "loaded": false, "material": "OTHER", "color": null}, )"
       R"({"slot": 4, "loaded": true, "material": "PLA", "color": "#FF0010"}])"},
      {"unusable colours are null",
       spool_reply(
           R"([{"index": 0, "color": [255, 0]}, {"index": 1, "color": [255.0, 0, 0]}, {"index": 2, "color": "#FFFFFF"}])"),
       R"([{"slot": 1, "loaded": false, "material": "OTHER", "color": null}, )"
       R"({"slot": 2, "loaded": false, "material": "OTHER", "color": null}, )"
       R"({"slot": 3, "loaded": false, "material": "OTHER", "color": null}])"},
      {"not accepted", R"({"code": 500, "state": "failed", "data": {}})", SPOOLS_UNAVAILABLE},
      {"no data", R"({"code": 200, "state": "done"})", SPOOLS_UNAVAILABLE},
      {"external box id", spool_reply(R"([{"index": 0}])", R"("id": 0)"), EXTERNAL_UNIT},
      {"other head", spool_reply(R"([{"index": 0}])", R"("id": -1)", "2"), EXTERNAL_UNIT},
      {"two boxes",
       R"({"code": 200, "state": "done", "data": {"head_tools_model": 1, "multi_color_box": [{"id": -1, "slots": []}, {"id": 0}]}})",
       EXTERNAL_UNIT},
      {"no slots", spool_reply("[]"), INVALID_SPOOLS},
      {"five slots",
       spool_reply(R"([{"index":0},{"index":1},{"index":2},{"index":3},{"index":0}])"),
       INVALID_SPOOLS},
      {"index 4", spool_reply(R"([{"index": 4}])"), INVALID_SPOOL_INDEX},
      {"index as text", spool_reply(R"([{"index": "1"}])"), INVALID_SPOOL_INDEX},
      {"slot not an object", spool_reply(R"([1])"), INVALID_SPOOL_INDEX},
      {"duplicate", spool_reply(R"([{"index": 2}, {"index": 2}])"), DUPLICATE_SPOOL_INDEX},
  };
  // The refusing rows differ in kind: a reply that is not accepted or has no data is unavailable,
  // another box or head is an external unit, and a bad slot list or index has its own sentence.
  // Five slots are refused for their number before the repeated index 0 is looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      Json snapshot = spool_json(spool_snapshot(J(c.reply)));
      // The first member and the member count are checked here, but the value of observedAt is not
      // compared with anything.
      EXPECT_EQ(snapshot.begin().key(), "observedAt");
      EXPECT_EQ(snapshot.size(), 2u);
      // Comparing text rather than parsed values makes the order of the members inside a slot part
      // of the check.
      got = json_text(snapshot["slots"]);
    } catch (const ConnectorError& e) {
      // ConnectorError is the one type caught, so an exception of another type, such as a JSON
      // type error on a malformed slot, fails the test instead of being taken for a refusal.
      got = e.what();
    }
    EXPECT_EQ(got, c.result);
  }
}

// Three outcomes are kept apart: a loaded PLA slot gives its colour, a slot from 1 to 4 that
// cannot be used is named in the sentence, and a number outside that range gets the general
// request to choose a slot.
TEST(BuiltinSlot, GivesTheColourOfALoadedPlaSlot) {
  SpoolSnapshot reply = spool_snapshot(
      J(spool_reply(R"([{"index": 1, "status": 5, "type": "PLA", "color": [26, 43, 60]},
                                 {"index": 0, "status": 1, "type": "PLA", "color": [1, 2, 3]}])")));
  // Slot 2 is index 1. The printer reported three values, and the fourth is filled in as 255.
  EXPECT_EQ(builtin_slot(reply, 2), (std::array<int, 4>{26, 43, 60, 255}));
  // Slot 3 does not occur in the reply at all, which is refused in the same words as a slot that
  // is present but not loaded.
  EXPECT_EQ(failure_of([&] { builtin_slot(reply, 3); }),
            "Built-in slot 3 must report loaded PLA and a valid color.");
  // Slot 1 has the right material and a valid colour; its status 1 instead of 5 is what refuses
  // it.
  EXPECT_EQ(failure_of([&] { builtin_slot(reply, 1); }),
            "Built-in slot 1 must report loaded PLA and a valid color.");
  // A slot number of another type never gets here: assign_slots refuses it.
  for (int bad : {0, 5, -1}) {
    // 0 and 5 lie directly outside the range 1 to 4, so they catch a bound that is off by one.
    EXPECT_EQ(failure_of([&] { builtin_slot(reply, bad); }), CHOOSE_PLA_SLOT) << bad;
  }
}

// A payload counts when it arrives after mark_sent, is not retained, is at most 65536 bytes,
// parses, and has the wanted type and action. A start reply must also carry the msgid of the
// request or name the file being started, whereas getInfo takes any msgid, even a missing one.
TEST(ReplyMatcher, TakesTheFirstFreshMatchingReply) {
  Json start_data = J(R"({"filename": "a.gcode"})");
  // Ends inside an open string value, so the size rows can fill it up with x and close it with two
  // characters. Subtracting pad.size() and 2 from 65536 makes the payload exactly that long and
  // still valid JSON, so its length alone decides.
  std::string pad = R"({"type": "multiColorBox", "action": "getInfo", "p": ")";
  struct Case {
    const char* name;
    std::string kind, action;
    std::string payload;
    // Says whether the message is handed over as one the broker had stored, which may be older
    // than the request.
    bool retained;
    // When false, mark_sent is left out, and the same payload that would match afterwards has to
    // be ignored.
    bool sent;
    bool matched;
  } cases[] = {
      {"any msgid for getInfo", "multiColorBox", "getInfo",
       R"({"type": "multiColorBox", "action": "getInfo", "msgid": "x"})", false, true, true},
      {"before the publish", "multiColorBox", "getInfo",
       R"({"type": "multiColorBox", "action": "getInfo"})", false, false, false},
      {"retained", "multiColorBox", "getInfo", R"({"type": "multiColorBox", "action": "getInfo"})",
       true, true, false},
      {"other action", "multiColorBox", "getInfo",
       R"({"type": "multiColorBox", "action": "setInfo"})", false, true, false},
      {"other type", "multiColorBox", "getInfo", R"({"type": "file", "action": "getInfo"})", false,
       true, false},
      {"not JSON", "multiColorBox", "getInfo", "{", false, true, false},
      {"65536 bytes", "multiColorBox", "getInfo",
       pad + std::string(65536 - pad.size() - 2, 'x') + "\"}", false, true, true},
      {"65537 bytes", "multiColorBox", "getInfo",
       pad + std::string(65537 - pad.size() - 2, 'x') + "\"}", false, true, false},
      {"start with same msgid", "print", "start",
       R"({"type": "print", "action": "start", "msgid": "m-1"})", false, true, true},
      {"start naming the file", "print", "start",
       R"({"type": "print", "action": "start", "msgid": "z", "data": {"filename": "a.gcode"}})",
       false, true, true},
      {"start with neither", "print", "start",
       R"({"type": "print", "action": "start", "msgid": "z", "data": {"filename": "b.gcode"}})",
       false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the print rows hand over the request's data, because the file name in it is the second
    // way to recognise a start reply. The other kinds get a null value.
    ReplyMatcher matcher(c.kind, c.action, "m-1", c.kind == "print" ? start_data : Json());
    if (c.sent) matcher.mark_sent();
    matcher.consider(c.payload, c.retained);
    EXPECT_EQ(matcher.reply().has_value(), c.matched);
  }
  // Both payloads match, but they differ in n. The first must stay, so a later reply cannot
  // replace an answer that a caller may already have read.
  ReplyMatcher first("file", "fileDetails", "m", nullptr);
  first.mark_sent();
  first.consider(R"({"type": "file", "action": "fileDetails", "n": 1})", false);
  first.consider(R"({"type": "file", "action": "fileDetails", "n": 2})", false);
  EXPECT_EQ((*first.reply())["n"], 1);
}

// Needs no network namespace, as the calls fail before a connection is tried.
TEST(Exchange, RefusesUnlistedRequestsAndBadAddressesBeforeOpeningAnything) {
  Credentials credentials;  // never reached
  EXPECT_EQ(failure_of([&] { exchange("http://10.77.0.9:18910", credentials, "print", "pause"); }),
            UNSUPPORTED_REQUEST);
  // "file" and "getInfo" each belong to a request that is allowed, but not together: the list is
  // checked by pairs of type and action.
  EXPECT_EQ(failure_of([&] { exchange("http://10.77.0.9:18910", credentials, "file", "getInfo"); }),
            UNSUPPORTED_REQUEST);
  // Here the request is an allowed one, so the failure comes from the address, whose port is 8080
  // instead of 18910.
  EXPECT_EQ(failure_of([&] {
              exchange("http://10.77.0.9:8080", credentials, "multiColorBox", "getInfo");
            }),
            INVALID_SERVICE_ADDRESS);
}

// Gives each test its own subnet and rig, so recorded requests and firmware settings do not carry
// over from one test to the next. Inside one test they do, which the loops below have to allow
// for.
class ExchangeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so both pointers stay null; the test body is not run after a
    // skip and does not touch them.
    if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
    // The subnet comes first because the rig listens on an address taken from it.
    subnet_ = std::make_unique<fakes::TestSubnet>();
    rig_ = std::make_unique<fakes::KobraRig>(subnet_->address(10));
  }
  // Runs a slot query with short limits, so that rows in which no usable reply comes end after
  // about half a second. The text is the failure sentence, or "(no failure)" when the exchange
  // returned.
  std::string failure(const Json& credentials, std::chrono::milliseconds timeout = 500ms) {
    return failure_of([&] {
      exchange(rig_->url(), held(credentials), "multiColorBox", "getInfo", nullptr, timeout,
               SessionLimits{1s, 1s});
    });
  }
  // Declared before the rig so that it is destroyed after it: members go in reverse order, and the
  // rig uses an address of this subnet.
  std::unique_ptr<fakes::TestSubnet> subnet_;
  std::unique_ptr<fakes::KobraRig> rig_;
};

// Checks the request as the printer received it as well as the reply, including the order of its
// members and the null written for data when the caller gives none.
TEST_F(ExchangeSession, SendsOneRequestAndReturnsTheMatchingReply) {
  rig_->firmware().set_reply(
      "multiColorBox",
      J(spool_reply(R"([{"index": 0, "status": 5, "type": "PLA", "color": [1, 2, 3]}])")));
  Json reply = exchange(rig_->url(), held(rig_->credentials()), "multiColorBox", "getInfo");
  EXPECT_TRUE(accepted(reply));
  // The values 1, 2 and 3 are padded to two hex digits each, hence #010203.
  EXPECT_EQ(spool_snapshot(reply).slots.at(0).color, "#010203");
  auto requests = rig_->firmware().requests();
  // ASSERT rather than EXPECT, because the lines below read requests[0], which must not happen on
  // an empty list.
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> members;
  for (auto& item : requests[0].payload.items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"type", "action", "msgid", "timestamp", "data"}));
  EXPECT_TRUE(requests[0].payload["data"].is_null());
  EXPECT_NE(requests[0].topic.find("/slicer/printer/20030/"), std::string::npos);
  // The log shows that a client with this prefix connected. ExpiryAtTheClockOpensNoConnection
  // looks for a shorter form of it to show that none did.
  EXPECT_NE(rig_->broker().log().find("vorlantix-job-"), std::string::npos);
}

// Silence, a wrong reply, a late one, a changed certificate and a wrong password all end in
// ACK_NOT_CONFIRMED, so a caller cannot tell them apart by the text.
TEST_F(ExchangeSession, EveryFailureIsTheOneSentence) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; a row that needs
    // state of the test would need another type here.
    void (*setup)(fakes::FakeFirmware&);
  } cases[] = {
      {"silent", [](fakes::FakeFirmware& f) { f.set_silent(true); }},
      {"wrong type", [](fakes::FakeFirmware& f) { f.set_wrong_type(true); }},
      {"retained from before",
       [](fakes::FakeFirmware& f) {
         // With the firmware silent, the stored message is the one thing that could answer. It has
         // the right type and action and code 200, so being retained is what must rule it out.
         f.set_silent(true);
         f.publish("multiColorBox/report",
                   R"({"type": "multiColorBox", "action": "getInfo", "code": 200})", true);
       }},
      {"oversized", [](fakes::FakeFirmware& f) { f.set_oversize(65537); }},
      {"late", [](fakes::FakeFirmware& f) { f.set_delay(std::chrono::milliseconds(1500)); }},
  };
  // The rows share one firmware, so each setting is put back first; otherwise the silence of the
  // first row would make all later rows pass for the wrong reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeFirmware& firmware = rig_->firmware();
    firmware.set_silent(false);
    firmware.set_wrong_type(false);
    firmware.set_retained(false);
    firmware.set_oversize(0);
    firmware.set_delay(std::chrono::milliseconds(0));
    c.setup(firmware);
    // The list of requests grows over the rows, so the check is for one more than before, not for
    // a fixed number.
    std::size_t before = firmware.requests().size();
    EXPECT_EQ(failure(rig_->credentials()), ACK_NOT_CONFIRMED);
    EXPECT_EQ(firmware.requests().size(), before + 1) << "exactly one request, never repeated";
  }
  // The last row leaves a delay of 1500 ms behind, and nothing resets it after the loop.
  rig_->firmware().set_delay(std::chrono::milliseconds(0));
  // The largest size that is still read, one byte below the oversized row. The wait is raised to 5
  // s so that a slow transfer is not mistaken for a refusal.
  rig_->firmware().set_oversize(65536);
  EXPECT_EQ(failure(rig_->credentials(), 5s), "(no failure)") << "65536 bytes are read";

  Json changed = rig_->credentials();
  std::string pem = changed["serverCertificate"];
  // Steps back from the footer into the encoded body. The character there becomes A, or B if it
  // was A already, so the text is sure to change while its length stays the same.
  auto at = pem.find("-----END") - 10;
  pem[at] = pem[at] == 'A' ? 'B' : 'A';
  // pem is a copy, so the change has to be written back.
  changed["serverCertificate"] = pem;
  EXPECT_EQ(failure(changed), ACK_NOT_CONFIRMED) << "a changed certificate is not named here";
  // Starts again from the rig's own credentials, so the password is the one thing wrong and the
  // changed certificate cannot cause the failure.
  Json wrong = rig_->credentials();
  wrong["password"] = "wrong";
  EXPECT_EQ(failure(wrong), ACK_NOT_CONFIRMED);
}

// A name as the upload unit gives it: the job id and ".gcode".
const std::string FILE_NAME = "0b6f3c1e-7d2a-4c55-9a10-3e8f2b7c6d41.gcode";
const char* const MD5 = "0123456789abcdef0123456789abcdef";

// The valid metadata that other tests alter. Its size of 1000 has to agree with file_reply in
// StartSession, and its size and md5 with PAYLOAD_HEAD; change them together.
Json one_colour() {
  return J(R"({"sha256": "ab", "md5": "0123456789abcdef0123456789abcdef", "size": 1000,
               "colors": ["#FF8800"], "materials": ["PLA"]})");
}

// The first colour is in lower case and the two differ, so a payload that swaps them or fails to
// read lower-case hex shows up: #1a2b3c is 26, 43, 60.
Json two_colours() {
  return J(R"({"sha256": "ab", "md5": "0123456789abcdef0123456789abcdef", "size": 1000,
               "colors": ["#1a2b3c", "#FFFFFF"], "materials": ["PLA", "PLA"]})");
}

// slots is JSON text so that a row can hold values of a wrong type, and count is the number of
// colours they are meant for.
struct SlotsCase {
  const char* name;
  const char* slots;
  std::size_t count;
  bool valid;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on a failure;
// without it the struct would be printed as raw bytes.
void PrintTo(const SlotsCase& c, std::ostream* os) {
  *os << c.name;
}

class ValidateSlots : public ::testing::TestWithParam<SlotsCase> {};

// Valid means one slot per colour, for one to four colours, with each slot a different integer
// from 1 to 4. Text, booleans, 1.0 and null are refused, not converted.
TEST_P(ValidateSlots, GivesEachColourItsOwnSlot) {
  const SlotsCase& c = GetParam();
  Json slots = J(c.slots);
  if (c.valid) {
    // Comparing with the input also pins the order: [2, 1] has to come back as [2, 1], since the
    // position says which colour a slot belongs to.
    EXPECT_EQ(Json(assign_slots(slots, c.count)), slots);
  } else {
    EXPECT_EQ(failure_of([&] { assign_slots(slots, c.count); }), ASSIGN_SLOTS);
  }
}

// In NoColours the empty list does fit the count of 0, so the refusal shows that a start needs at
// least one colour. FiveColours also has a matching length, but five colours cannot have different
// slots among four. The last argument makes the row's name part of the test name, so names must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Start, ValidateSlots,
                         ::testing::Values(SlotsCase{"Swapped", "[2, 1]", 2, true},
                                           SlotsCase{"AllFour", "[4, 3, 1, 2]", 4, true},
                                           SlotsCase{"SameSlotTwice", "[1, 1]", 2, false},
                                           SlotsCase{"TooFew", "[1]", 2, false},
                                           SlotsCase{"TooMany", "[1, 2, 3]", 2, false},
                                           SlotsCase{"SlotFive", "[1, 5]", 2, false},
                                           SlotsCase{"SlotZero", "[0, 1]", 2, false},
                                           SlotsCase{"Boolean", "[true, 2]", 2, false},
                                           SlotsCase{"WithFraction", "[1.0, 2]", 2, false},
                                           SlotsCase{"AsText", R"(["1", "2"])", 2, false},
                                           SlotsCase{"Null", "null", 2, false},
                                           SlotsCase{"NoColours", "[]", 0, false},
                                           SlotsCase{"FiveColours", "[1, 2, 3, 4, 1]", 5, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The checks that come before any connection, run against an address whose
// port host_for refuses: a start that passes every check ends there, before
// anything could be sent.
struct TargetCase {
  const char* name;
  std::string filename;
  // As a merge patch, null removes a member and an array replaces the old one whole. {"md5": null}
  // therefore tests a missing digest, and a row that changes the number of colours has to give as
  // many materials too, unless that mismatch is what it tests.
  const char* patch;  // merged into the one-colour metadata
  const char* slots;
  // Added to 1,700,000,000 seconds as a double. Near that value neighbouring doubles are about
  // 0.24 microseconds apart, so an offset of 0.001 is kept well enough to tell one millisecond
  // ahead from now.
  double expires_in;  // seconds after the clock
  std::string outcome;
};

void PrintTo(const TargetCase& c, std::ostream* os) {
  *os << c.name;
}

class VerifiedTarget : public ::testing::TestWithParam<TargetCase> {};

// start_target is called inside failure_of together with start_print, so a row passes on the right
// sentence whichever of the two refuses.
TEST_P(VerifiedTarget, IsCheckedBeforeAnyConnection) {
  const TargetCase& c = GetParam();
  Json metadata = one_colour();
  metadata.merge_patch(J(c.patch));
  StartSeams seams;
  // A fixed clock of 1,700,000,000,000 ms is the same moment as the 1,700,000,000 s that
  // expires_in is added to, so the expiry rows do not depend on real time.
  seams.clock = [] { return WallTime(std::chrono::milliseconds(1'700'000'000'000LL)); };
  EXPECT_EQ(failure_of([&] {
              start_print(
                  "http://10.77.0.9:8080", {}, start_target(c.filename, metadata, J(c.slots)),
                  ExpiryTime(std::chrono::duration<double>(1'700'000'000.0 + c.expires_in)), seams);
            }),
            c.outcome);
}

const std::string PASSES = INVALID_SERVICE_ADDRESS;  // every check passed

// The limits are tested from both sides: 262144000 bytes (250 times 1024 times 1024) pass and one
// more does not; an expiry equal to the clock is refused and one millisecond ahead passes. Two
// rows have two faults each to pin the order: size 0 with slots [1, 1] reports the target, and
// slot 5 with an expired time reports the slots. A size of 1000.0 is refused here, although the
// same number is accepted in the printer's file reply.
INSTANTIATE_TEST_SUITE_P(
    Start, VerifiedTarget,
    ::testing::Values(
        TargetCase{"Passes", FILE_NAME, "{}", "[3]", 60, PASSES},
        TargetCase{"LowerCaseColour", FILE_NAME, R"({"colors": ["#ff8800"]})", "[3]", 60, PASSES},
        TargetCase{"LargestSize", FILE_NAME, R"({"size": 262144000})", "[3]", 60, PASSES},
        TargetCase{"UpperCaseMd5", FILE_NAME, R"({"md5": "0123456789ABCDEF0123456789ABCDEF"})",
                   "[3]", 60, INVALID_TARGET},
        TargetCase{"ShortMd5", FILE_NAME, R"({"md5": "0123456789abcdef0123456789abcde"})", "[3]",
                   60, INVALID_TARGET},
        TargetCase{"NoMd5", FILE_NAME, R"({"md5": null})", "[3]", 60, INVALID_TARGET},
        TargetCase{"SizeZero", FILE_NAME, R"({"size": 0})", "[3]", 60, INVALID_TARGET},
        TargetCase{"SizeTooLarge", FILE_NAME, R"({"size": 262144001})", "[3]", 60, INVALID_TARGET},
        TargetCase{"SizeWithFraction", FILE_NAME, R"({"size": 1000.0})", "[3]", 60, INVALID_TARGET},
        TargetCase{"SizeAsText", FILE_NAME, R"({"size": "1000"})", "[3]", 60, INVALID_TARGET},
        TargetCase{"NoColours", FILE_NAME, R"({"colors": [], "materials": []})", "[]", 60,
                   INVALID_TARGET},
        TargetCase{"FiveColours", FILE_NAME,
                   R"({"colors": ["#000000", "#000001", "#000002", "#000003", "#000004"],
                       "materials": ["PLA", "PLA", "PLA", "PLA", "PLA"]})",
                   "[1, 2, 3, 4]", 60, INVALID_TARGET},
        TargetCase{"ColourWithoutHash", FILE_NAME, R"({"colors": ["FF8800"]})", "[3]", 60,
                   INVALID_TARGET},
        TargetCase{"ColourNotHex", FILE_NAME, R"({"colors": ["#FG8800"]})", "[3]", 60,
                   INVALID_TARGET},
        TargetCase{"ColourTooLong", FILE_NAME, R"({"colors": ["#FF88000"]})", "[3]", 60,
                   INVALID_TARGET},
        TargetCase{"MaterialsTwiceForOneColour", FILE_NAME, R"({"materials": ["PLA", "PLA"]})",
                   "[3]", 60, INVALID_TARGET},
        TargetCase{"OtherMaterial", FILE_NAME, R"({"materials": ["PETG"]})", "[3]", 60,
                   INVALID_TARGET},
        TargetCase{"UpperCaseName", "0B6F3C1E-7D2A-4C55-9A10-3E8F2B7C6D41.gcode", "{}", "[3]", 60,
                   INVALID_TARGET},
        TargetCase{"OtherExtension", "0b6f3c1e-7d2a-4c55-9a10-3e8f2b7c6d41.gcod", "{}", "[3]", 60,
                   INVALID_TARGET},
        TargetCase{"NameInAFolder", "a/0b6f3c1e-7d2a-4c55-9a10-3e8f2b7c6d41.gcode", "{}", "[3]", 60,
                   INVALID_TARGET},
        TargetCase{"TargetBeforeSlots", FILE_NAME, R"({"size": 0})", "[1, 1]", 60, INVALID_TARGET},
        TargetCase{"SlotsForTheColours", FILE_NAME, "{}", "[3, 1]", 60, ASSIGN_SLOTS},
        TargetCase{"SlotsBeforeExpiry", FILE_NAME, "{}", "[5]", 0, ASSIGN_SLOTS},
        TargetCase{"ExpiryEqualToNow", FILE_NAME, "{}", "[3]", 0, START_EXPIRED},
        TargetCase{"ExpiryPast", FILE_NAME, "{}", "[3]", -0.001, START_EXPIRED},
        TargetCase{"ExpiryOneMillisecondAhead", FILE_NAME, "{}", "[3]", 0.001, PASSES}),
    [](const auto& info) { return std::string(info.param.name); });

// Everything of the start payload but its colour mapping, which goes between.
const std::string PAYLOAD_HEAD =
    R"({"taskid": "-1", "url": "", "filename": "0b6f3c1e-7d2a-4c55-9a10-3e8f2b7c6d41.gcode", )"
    R"("md5": "0123456789abcdef0123456789abcdef", "filepath": null, "filetype": 1, )"
    R"("project_type": 1, "filesize": 1000, "ams_settings": {"use_ams": true, )"
    R"("ams_box_mapping": )";
// Begins by closing ams_settings, which PAYLOAD_HEAD leaves open after "ams_box_mapping". The two
// constants are therefore valid JSON only with a mapping array between them.
const std::string PAYLOAD_TAIL =
    R"(}, "task_settings": {"auto_leveling": 1, "vibration_compensation": 0, )"
    R"("flow_calibration": 0, "dry_mode": 0, "ai_settings": {"status": 0, "count": 0, "type": 0}, )"
    R"("timelapse": {"status": 0, "count": 0, "type": 0}, "drying_settings": {"status": 0, )"
    R"("target_temp": 0, "duration": 0, "remain_time": 0}, "model_objects_skip_parts": []}})";

struct PayloadCase {
  const char* name;
  Json metadata;
  const char* slots;
  // The colours reported by the printer, one for each assigned slot and in the order of slots, not
  // by slot number. The first one belongs to the first colour of the file.
  std::vector<std::array<int, 4>> colors;
  std::string mapping;
};

void PrintTo(const PayloadCase& c, std::ostream* os) {
  *os << c.name;
}

class BuildPayload : public ::testing::TestWithParam<PayloadCase> {};

// The whole payload is compared as text, so an added, missing or moved member fails, as does a
// number written in another form.
TEST_P(BuildPayload, WritesEveryFieldInOrder) {
  const PayloadCase& c = GetParam();
  EXPECT_EQ(json_text(build_payload(start_target(FILE_NAME, c.metadata, J(c.slots)), c.colors)),
            PAYLOAD_HEAD + c.mapping + PAYLOAD_TAIL);
}

// ams_index is the slot minus one, so slot 3 gives 2. paint_color comes from the metadata and
// ams_color from the printer: #FF8800 becomes [255, 136, 0, 255] beside the reported [254, 135, 0,
// 255]. In the swapped row the first colour goes to slot 2, so paint_index 0 is paired with
// ams_index 1.
INSTANTIATE_TEST_SUITE_P(
    Start, BuildPayload,
    ::testing::Values(
        PayloadCase{"OneColourOnSlotThree",
                    one_colour(),
                    "[3]",
                    {{254, 135, 0, 255}},
                    R"([{"paint_index": 0, "ams_index": 2, "paint_color": [255, 136, 0, 255], )"
                    R"("ams_color": [254, 135, 0, 255], "material_type": "PLA"}])"},
        PayloadCase{"TwoColoursSwapped",
                    two_colours(),
                    "[2, 1]",
                    {{10, 20, 30, 255}, {1, 2, 3, 255}},
                    R"([{"paint_index": 0, "ams_index": 1, "paint_color": [26, 43, 60, 255], )"
                    R"("ams_color": [10, 20, 30, 255], "material_type": "PLA"}, )"
                    R"({"paint_index": 1, "ams_index": 0, "paint_color": [255, 255, 255, 255], )"
                    R"("ams_color": [1, 2, 3, 255], "material_type": "PLA"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// A target is checked again wherever a payload is built from it, also one
// made by hand rather than by start_target.
TEST(Payload, RefusesTargetsAndColoursThatDoNotFitTheSlots) {
  // Made valid first and then altered field by field, which gets past the checks that start_target
  // does.
  StartTarget target = start_target(FILE_NAME, one_colour(), J("[3]"));
  // Two slots for one colour. The empty list of colours does not fit either, so the sentence shows
  // that the slots are checked before the number of colours.
  target.slots = {3, 1};
  EXPECT_EQ(failure_of([&] { build_payload(target, {}); }), ASSIGN_SLOTS);
  // Puts the slots right again, so the digest on the next line is the single fault left in the
  // target.
  target.slots = {3};
  target.metadata.md5 = "not a digest";
  EXPECT_EQ(failure_of([&] { build_payload(target, {{1, 2, 3, 255}}); }), INVALID_TARGET);
  // The target is valid, with two slots, but one reported colour is passed. That is a mistake in
  // the calling code, so it throws std::invalid_argument and not a failure with a sentence for the
  // user.
  EXPECT_THROW(build_payload(start_target(FILE_NAME, two_colours(), J("[2, 1]")), {{1, 2, 3, 255}}),
               std::invalid_argument);
}

// The request types the firmware saw, in order, the status read's queries
// ("status", "tempature") as one "status".
std::vector<std::string> request_types(const fakes::FakeFirmware& firmware) {
  std::vector<std::string> types;
  for (const auto& request : firmware.requests()) {
    // The odd spelling is the type string in the request itself. If it were corrected here, the
    // temperature query would show up as a type of its own.
    std::string type = request.type == "tempature" ? "status" : request.type;
    // Drops repeats that follow each other, so a file query sent twice appears once. A second
    // start right after the first would be hidden as well, which is why start_requests counts
    // separately.
    if (types.empty() || types.back() != type) types.push_back(type);
  }
  return types;
}

std::size_t start_requests(const fakes::FakeFirmware& firmware) {
  std::size_t count = 0;
  // The comparison gives a bool, which adds 1 for a print request and 0 for another.
  for (const auto& request : firmware.requests()) count += request.type == "print";
  return count;
}

constexpr long long NOW_MS = 1'700'000'000'000LL;
// Seconds, unlike NOW_MS, and 60 seconds after it.
constexpr double EXPIRES = 1'700'000'060.0;

// The printer's answer to the file details request.
Json file_reply(const std::string& name, const Json& size) {
  // size is taken as a Json value, so a row can answer with text or a fraction. With code 200 and
  // a success state the reply is accepted, so name and size decide whether the file is identified.
  Json reply = J(R"({"code": 200, "state": "success", "data": {"file_details": {}}})");
  reply["data"]["filename"] = name;
  reply["data"]["file_details"]["file_size"] = size;
  return reply;
}

// Sets up a printer on which one_colour on slot 3 and two_colours on slots 2 and 1 can start. A
// test then changes one thing, so a start that ends early is due to that change.
class StartSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
    subnet_ = std::make_unique<fakes::TestSubnet>();
    rig_ = std::make_unique<fakes::KobraRig>(subnet_->address(10));
    // Reads now_ on each call, so a firmware hook can move the clock while start_print is running.
    // now_ is atomic because the hook runs on the firmware's thread.
    seams_.clock = [this] { return WallTime(std::chrono::milliseconds(now_.load())); };
    seams_.limits = SessionLimits{2s, 2s};
    seams_.listing_wait = 300ms;
    // Slots 1 to 3 hold PLA, slot 4 PETG; the file is on the printer, which
    // is idle.
    fakes::FakeFirmware& firmware = rig_->firmware();
    // The reported colours differ from those in the metadata, which shows up a payload that mixes
    // the two. The fourth value 7 of index 1 is there to prove that it is replaced by 255.
    firmware.set_reply(
        "multiColorBox",
        J(spool_reply(R"([{"index": 0, "status": 5, "type": "PLA", "color": [1, 2, 3]},
                          {"index": 1, "status": 5, "type": "PLA", "color": [10, 20, 30, 7]},
                          {"index": 2, "status": 5, "type": "PLA", "color": [254, 135, 0]},
                          {"index": 3, "status": 5, "type": "PETG", "color": [9, 9, 9]}])")));
    firmware.set_reply("file", file_reply(FILE_NAME, Json(1000)));
    firmware.set_report("status", J(R"({"data": {"state": "free"}})"));
  }

  // The returned name is checked inside failure_of, so that check runs only if start_print
  // returned. Failures of start_target end up in the same text.
  std::string start(const Json& metadata, const char* slots, double expires = EXPIRES) {
    return failure_of([&] {
      EXPECT_EQ(start_print(rig_->url(), held(rig_->credentials()),
                            start_target(FILE_NAME, metadata, J(slots)),
                            ExpiryTime(std::chrono::duration<double>(expires)), seams_),
                FILE_NAME);
    });
  }

  // Declared first so that the firmware's thread is gone before it is.
  std::atomic<long long> now_{NOW_MS};
  StartSeams seams_;
  std::unique_ptr<fakes::TestSubnet> subnet_;
  std::unique_ptr<fakes::KobraRig> rig_;
};

// Runs a complete start and compares the final payload with build_payload, whose exact text the
// BuildPayload rows pin.
TEST_F(StartSession, SendsTheStartOnceAfterEveryCheck) {
  EXPECT_EQ(start(two_colours(), "[2, 1]"), "(no failure)");
  fakes::FakeFirmware& firmware = rig_->firmware();
  EXPECT_EQ(request_types(firmware),
            (std::vector<std::string>{"multiColorBox", "file", "status", "print"}));
  auto requests = firmware.requests();
  ASSERT_EQ(start_requests(firmware), 1u);
  // Index 1 is the file query as long as the slot query was sent once. request_types would hide a
  // repeated slot query, but this line would not.
  EXPECT_EQ(json_text(requests[1].payload["data"]),
            R"({"root": "local", "filename": "0b6f3c1e-7d2a-4c55-9a10-3e8f2b7c6d41.gcode"})");
  // The colours are the ones the printer reported for slots 2 and 1, in that
  // order, its fourth value dropped.
  EXPECT_EQ(json_text(requests.back().payload["data"]),
            json_text(build_payload(start_target(FILE_NAME, two_colours(), J("[2, 1]")),
                                    {{10, 20, 30, 255}, {1, 2, 3, 255}})));
}

// The mark comes after every check, right before the start request, when
// the printer has seen read-only requests only. A mark that fails (the
// journal could not record it, or a stop came) ends the start there, with
// its own failure, and nothing is started.
TEST_F(StartSession, MarksTheMomentRightBeforeTheStartAndEndsWhereTheMarkFails) {
  std::vector<std::string> before_mark;
  // The hook runs in the middle of start_print and keeps what the printer had seen by then;
  // reading the list afterwards would include the start itself.
  seams_.sending = [&] { before_mark = request_types(rig_->firmware()); };
  EXPECT_EQ(start(two_colours(), "[2, 1]"), "(no failure)");
  EXPECT_EQ(before_mark, (std::vector<std::string>{"multiColorBox", "file", "status"}));
  EXPECT_EQ(start_requests(rig_->firmware()), 1u);

  // The same rig is used for a second start that reaches the hook and fails there. StorageError
  // has to come out of start_print unchanged, not turned into a connection failure.
  seams_.sending = [] { throw StorageError("the mark could not be written"); };
  EXPECT_THROW(start_print(rig_->url(), held(rig_->credentials()),
                           start_target(FILE_NAME, two_colours(), J("[2, 1]")),
                           ExpiryTime(std::chrono::duration<double>(EXPIRES)), seams_),
               StorageError);
  // Still 1, the start from the first half: the second attempt added none.
  EXPECT_EQ(start_requests(rig_->firmware()), 1u);
}

// The printer's answer that it holds no such file fails by its own code, so
// that the job's line names the file rather than the connection.
// A printer may list the upload a moment after it took it: the file check
// asks again, read-only, and the start goes out once, when it is listed.
TEST_F(StartSession, AFileListedLateIsStartedOnce) {
  fakes::FakeFirmware& firmware = rig_->firmware();
  // One byte less than the expected 1000, so the first answer does not identify the file.
  firmware.set_reply("file", file_reply(FILE_NAME, 999));
  // Shared, because the firmware keeps its own copy of the hook while the test reads the count,
  // and atomic because the two are on different threads.
  auto asked = std::make_shared<std::atomic<int>>(0);
  // On the second file query the hook puts in the right size, so the start can go on from there.
  // The count of exactly 2 below also shows that no further query follows once the file is
  // identified.
  firmware.on_request("file", [&firmware, asked](const fakes::FirmwareRequest&) {
    if (++*asked == 2) firmware.set_reply("file", file_reply(FILE_NAME, Json(1000)));
  });
  EXPECT_EQ(start(one_colour(), "[3]"), "(no failure)");
  EXPECT_EQ(asked->load(), 2);
  EXPECT_EQ(request_types(firmware),
            (std::vector<std::string>{"multiColorBox", "file", "status", "print"}));
  EXPECT_EQ(start_requests(firmware), 1u);
  // An empty function replaces the hook, which holds a reference to the firmware it was registered
  // with.
  firmware.on_request("file", {});
}

TEST_F(StartSession, AFileThePrinterDoesNotIdentifyFailsByItsCode) {
  rig_->firmware().set_reply("file", file_reply(FILE_NAME, 999));
  // A try block instead of the start helper, because the failure code is checked here and
  // failure_of gives just the text.
  try {
    start_print(rig_->url(), held(rig_->credentials()),
                start_target(FILE_NAME, one_colour(), J("[3]")),
                ExpiryTime(std::chrono::duration<double>(EXPIRES)), seams_);
    // Without this line a start that did not throw would skip the checks in the catch block.
    ADD_FAILURE() << "the start went on";
  } catch (const ConnectorError& e) {
    EXPECT_EQ(e.code(), FailureCode::file_not_identified);
    EXPECT_STREQ(e.what(), FILE_NOT_IDENTIFIED);
  }
  EXPECT_EQ(start_requests(rig_->firmware()), 0u);
}

TEST_F(StartSession, ExpiryAtTheClockOpensNoConnection) {
  // 1,700,000,000,000 divided by 1000 is exact in a double, so the expiry equals the clock to the
  // millisecond, and equal already counts as expired.
  EXPECT_EQ(start(one_colour(), "[3]", static_cast<double>(NOW_MS) / 1000), START_EXPIRED);
  EXPECT_TRUE(rig_->firmware().requests().empty());
  EXPECT_EQ(rig_->broker().log().find("vorlantix-"), std::string::npos);
}

// Each row changes the printer (or the clock, through a firmware hook) and
// gives the outcome and the last request the printer saw: where the start
// stopped. A start request is sent once or not at all.
struct OutcomeCase {
  const char* name;
  // Gets the fixture's clock as well as the firmware, since the expiry rows move the time while a
  // request is being handled.
  void (*setup)(fakes::FakeFirmware&, std::atomic<long long>& now);
  std::string outcome;
  const char* last;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.name;
}

// The parameter comes from WithParamInterface, not TestWithParam, because StartSession already
// derives from Test and a second Test base would be ambiguous.
class StartOutcome : public StartSession, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(StartOutcome, StartsOnlyWhenEveryCheckPassed) {
  GetParam().setup(rig_->firmware(), now_);
  EXPECT_EQ(start(one_colour(), "[3]"), GetParam().outcome);
  auto types = request_types(rig_->firmware());
  // types.back() on an empty vector is undefined, so the test has to stop here if nothing was
  // sent.
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), GetParam().last);
  // last is a const char*, and comparing it directly with a literal would compare pointers; the
  // string_view makes it a comparison of text.
  EXPECT_EQ(start_requests(rig_->firmware()),
            GetParam().last == std::string_view("print") ? 1u : 0u);
}

// Moves the clock to 1,700,000,060,000 ms when a request of this type arrives. That equals the
// expiry, which is enough to be expired. The clock is held by reference, so it has to outlive the
// firmware, as now_ does.
void expire_on(const std::string& type, fakes::FakeFirmware& f, std::atomic<long long>& now) {
  f.on_request(type, [&now](const fakes::FirmwareRequest&) {
    now = static_cast<long long>(EXPIRES * 1000);
  });
}

// The text that failure_of gives when the call returns without throwing.
const std::string DONE = "(no failure)";

INSTANTIATE_TEST_SUITE_P(
    Start, StartOutcome,
    ::testing::Values(OutcomeCase{"StartDone",
                                  [](fakes::FakeFirmware& f, std::atomic<long long>&) {
                                    f.set_reply("print", J(R"({"code": 200, "state": "done"})"));
                                  },
                                  DONE, "print"},
                      OutcomeCase{"StartFailed",
                                  [](fakes::FakeFirmware& f, std::atomic<long long>&) {
                                    // The code is right and the state is not. The print request
                                    // has gone out by then, so the outcome is "not confirmed" and
                                    // the start is not sent again.
                                    f.set_reply("print", J(R"({"code": 200, "state": "failed"})"));
                                  },
                                  START_NOT_CONFIRMED, "print"},
                      OutcomeCase{"StartCode500",
                                  [](fakes::FakeFirmware& f, std::atomic<long long>&) {
                                    // The reverse of the row before: a good state does not make up
                                    // for code 500.
                                    f.set_reply("print", J(R"({"code": 500, "state": "done"})"));
                                  },
                                  START_NOT_CONFIRMED, "print"},
                      OutcomeCase{"FileSizeWithFraction",
                                  [](fakes::FakeFirmware& f, std::atomic<long long>&) {
                                    // Here 1000.0 counts as equal to 1000, because the printer's
                                    // size is compared as a number.
                                    f.set_reply("file", file_reply(FILE_NAME, J("1000.0")));
                                  },
                                  DONE, "print"},
                      OutcomeCase{"FileSizeAsText",
                                  [](fakes::FakeFirmware& f, std::atomic<long long>&) {
                                    f.set_reply("file", file_reply(FILE_NAME, "1000"));
                                  },
                                  FILE_NOT_IDENTIFIED, "file"},
                      OutcomeCase{"FileOtherSize",
                                  [](fakes::FakeFirmware& f, std::atomic<long long>&) {
                                    f.set_reply("file", file_reply(FILE_NAME, 999));
                                  },
                                  FILE_NOT_IDENTIFIED, "file"},
                      OutcomeCase{"FileOtherName",
                                  [](fakes::FakeFirmware& f, std::atomic<long long>&) {
                                    // The name differs in its last digit and the size is right, so
                                    // a match on size alone would start the wrong file.
                                    f.set_reply(
                                        "file",
                                        file_reply("0b6f3c1e-7d2a-4c55-9a10-3e8f2b7c6d42.gcode",
                                                   1000));
                                  },
                                  FILE_NOT_IDENTIFIED, "file"},
                      OutcomeCase{"FileNotAccepted",
                                  [](fakes::FakeFirmware& f, std::atomic<long long>&) {
                                    // Name and size both fit; the code 404 by itself must keep
                                    // them from being used.
                                    Json reply = file_reply(FILE_NAME, 1000);
                                    reply["code"] = 404;
                                    f.set_reply("file", reply);
                                  },
                                  FILE_NOT_IDENTIFIED, "file"},
                      OutcomeCase{"FileWithoutDetails",
                                  [](fakes::FakeFirmware& f, std::atomic<long long>&) {
                                    Json reply = file_reply(FILE_NAME, 1000);
                                    // Null in place of the object, which has to be refused without
                                    // a JSON type error escaping.
                                    reply["data"]["file_details"] = nullptr;
                                    f.set_reply("file", reply);
                                  },
                                  FILE_NOT_IDENTIFIED, "file"},
                      OutcomeCase{"SlotNotPla",
                                  [](fakes::FakeFirmware& f, std::atomic<long long>&) {
                                    // Replaces the whole slot reply, so slot 3 is the only one
                                    // reported. The start ends before the file is asked for.
                                    f.set_reply(
                                        "multiColorBox",
                                        J(spool_reply(R"([{"index": 2, "status": 5, "type": "PETG",
                                                     "color": [254, 135, 0]}])")));
                                  },
                                  "Built-in slot 3 must report loaded PLA and a valid color.",
                                  "multiColorBox"},
                      OutcomeCase{"PrinterPrinting",
                                  [](fakes::FakeFirmware& f, std::atomic<long long>&) {
                                    f.set_report("status", J(R"({"data": {"state": "printing"}})"));
                                  },
                                  PRINTER_NOT_IDLE, "status"},
                      OutcomeCase{"PrinterWithoutJobState",
                                  [](fakes::FakeFirmware& f, std::atomic<long long>&) {
                                    // A report without a state is not taken as idle.
                                    f.set_report("status", J(R"({"data": {"curr_bed_temp": 60}})"));
                                  },
                                  PRINTER_NOT_IDLE, "status"},
                      OutcomeCase{"ExpiredDuringSpoolQuery",
                                  [](fakes::FakeFirmware& f, std::atomic<long long>& now) {
                                    // The clock runs out at the first query, yet the last request
                                    // seen is the status read: the expiry is checked again after
                                    // the read-only queries and before the start.
                                    expire_on("multiColorBox", f, now);
                                  },
                                  START_EXPIRED_BEFORE_SENDING, "status"},
                      OutcomeCase{"ExpiredDuringStatusRead",
                                  [](fakes::FakeFirmware& f, std::atomic<long long>& now) {
                                    expire_on("status", f, now);
                                  },
                                  START_EXPIRED_BEFORE_SENDING, "status"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx::kobra
