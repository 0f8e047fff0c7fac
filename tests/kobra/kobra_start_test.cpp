#include "kobra/kobra_start.h"
#include "core/errors.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_rig.h"
#include "support.h"

#include <gtest/gtest.h>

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

std::string spool_reply(const std::string& slots, const std::string& box_extra = R"("id": -1)",
                        const std::string& head = "1") {
  return R"({"code": 200, "state": "success", "data": {"head_tools_model": )" + head +
         R"(, "multi_color_box": [{)" + box_extra + R"(, "slots": )" + slots + "}]}}";
}

TEST(SpoolSnapshot, DescribesOnlyTheBuiltInSlots) {
  struct Case {
    const char* name;
    std::string reply;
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      Json snapshot = spool_snapshot(J(c.reply));
      EXPECT_EQ(snapshot.begin().key(), "observedAt");
      EXPECT_EQ(snapshot.size(), 2u);
      got = json_text(snapshot["slots"]);
    } catch (const ConnectorError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result);
  }
}

TEST(BuiltinSlot, GivesTheColourOfALoadedPlaSlot) {
  Json reply = J(spool_reply(R"([{"index": 1, "status": 5, "type": "PLA", "color": [26, 43, 60]},
                                 {"index": 0, "status": 1, "type": "PLA", "color": [1, 2, 3]}])"));
  EXPECT_EQ(builtin_slot(reply, 2), (std::array<int, 4>{26, 43, 60, 255}));
  EXPECT_EQ(failure_of([&] { builtin_slot(reply, 3); }),
            "Built-in slot 3 must report loaded PLA and a valid color.");
  EXPECT_EQ(failure_of([&] { builtin_slot(reply, 1); }),
            "Built-in slot 1 must report loaded PLA and a valid color.");
  for (Json bad : {Json(true), Json(0), Json(5), Json(2.0), Json("2")}) {
    EXPECT_EQ(failure_of([&] { builtin_slot(reply, bad); }), CHOOSE_PLA_SLOT) << bad.dump();
  }
}

TEST(ReplyMatcher, TakesTheFirstFreshMatchingReply) {
  Json start_data = J(R"({"filename": "a.gcode"})");
  std::string pad = R"({"type": "multiColorBox", "action": "getInfo", "p": ")";
  struct Case {
    const char* name;
    std::string kind, action;
    std::string payload;
    bool retained;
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
    ReplyMatcher matcher(c.kind, c.action, "m-1", c.kind == "print" ? start_data : Json());
    if (c.sent) matcher.mark_sent();
    matcher.consider(c.payload, c.retained);
    EXPECT_EQ(matcher.reply().has_value(), c.matched);
  }
  ReplyMatcher first("file", "fileDetails", "m", nullptr);
  first.mark_sent();
  first.consider(R"({"type": "file", "action": "fileDetails", "n": 1})", false);
  first.consider(R"({"type": "file", "action": "fileDetails", "n": 2})", false);
  EXPECT_EQ((*first.reply())["n"], 1);
}

TEST(Exchange, RefusesUnlistedRequestsAndBadAddressesBeforeOpeningAnything) {
  Json credentials = Json::object();  // never reached
  EXPECT_EQ(failure_of([&] { exchange("http://10.77.0.9:18910", credentials, "print", "pause"); }),
            UNSUPPORTED_REQUEST);
  EXPECT_EQ(failure_of([&] { exchange("http://10.77.0.9:18910", credentials, "file", "getInfo"); }),
            UNSUPPORTED_REQUEST);
  EXPECT_EQ(failure_of([&] {
              exchange("http://10.77.0.9:8080", credentials, "multiColorBox", "getInfo");
            }),
            INVALID_SERVICE_ADDRESS);
}

class ExchangeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
    subnet_ = std::make_unique<fakes::TestSubnet>();
    rig_ = std::make_unique<fakes::KobraRig>(subnet_->address(10));
  }
  std::string failure(const Json& credentials, double timeout = 0.5) {
    return failure_of([&] {
      exchange(rig_->url(), credentials, "multiColorBox", "getInfo", nullptr, timeout,
               SessionLimits{1, 1});
    });
  }
  std::unique_ptr<fakes::TestSubnet> subnet_;
  std::unique_ptr<fakes::KobraRig> rig_;
};

TEST_F(ExchangeSession, SendsOneRequestAndReturnsTheMatchingReply) {
  rig_->firmware().set_reply(
      "multiColorBox",
      J(spool_reply(R"([{"index": 0, "status": 5, "type": "PLA", "color": [1, 2, 3]}])")));
  Json reply = exchange(rig_->url(), rig_->credentials(), "multiColorBox", "getInfo");
  EXPECT_TRUE(accepted(reply));
  EXPECT_EQ(spool_snapshot(reply)["slots"][0]["color"], "#010203");
  auto requests = rig_->firmware().requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> members;
  for (auto& item : requests[0].payload.items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"type", "action", "msgid", "timestamp", "data"}));
  EXPECT_TRUE(requests[0].payload["data"].is_null());
  EXPECT_NE(requests[0].topic.find("/slicer/printer/20030/"), std::string::npos);
  EXPECT_NE(rig_->broker().log().find("vorlantix-job-"), std::string::npos);
}

TEST_F(ExchangeSession, EveryFailureIsTheOneSentence) {
  struct Case {
    const char* name;
    void (*setup)(fakes::FakeFirmware&);
  } cases[] = {
      {"silent", [](fakes::FakeFirmware& f) { f.set_silent(true); }},
      {"wrong type", [](fakes::FakeFirmware& f) { f.set_wrong_type(true); }},
      {"retained from before",
       [](fakes::FakeFirmware& f) {
         f.set_silent(true);
         f.publish("multiColorBox/report",
                   R"({"type": "multiColorBox", "action": "getInfo", "code": 200})", true);
       }},
      {"oversized", [](fakes::FakeFirmware& f) { f.set_oversize(65537); }},
      {"late", [](fakes::FakeFirmware& f) { f.set_delay(std::chrono::milliseconds(1500)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeFirmware& firmware = rig_->firmware();
    firmware.set_silent(false);
    firmware.set_wrong_type(false);
    firmware.set_retained(false);
    firmware.set_oversize(0);
    firmware.set_delay(std::chrono::milliseconds(0));
    c.setup(firmware);
    std::size_t before = firmware.requests().size();
    EXPECT_EQ(failure(rig_->credentials()), ACK_NOT_CONFIRMED);
    EXPECT_EQ(firmware.requests().size(), before + 1) << "exactly one request, never repeated";
  }
  rig_->firmware().set_delay(std::chrono::milliseconds(0));
  rig_->firmware().set_oversize(65536);
  EXPECT_EQ(failure(rig_->credentials(), 5), "(no failure)") << "65536 bytes are read";

  Json changed = rig_->credentials();
  std::string pem = changed["serverCertificate"];
  auto at = pem.find("-----END") - 10;
  pem[at] = pem[at] == 'A' ? 'B' : 'A';
  changed["serverCertificate"] = pem;
  EXPECT_EQ(failure(changed), ACK_NOT_CONFIRMED) << "a changed certificate is not named here";
  Json wrong = rig_->credentials();
  wrong["password"] = "wrong";
  EXPECT_EQ(failure(wrong), ACK_NOT_CONFIRMED);
}

}  // namespace
}  // namespace vx::kobra
