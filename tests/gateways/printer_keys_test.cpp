// A printer's key without copying one: OctoPrint's Application Keys flow
// against the fake OctoPrint's decisions, and Moonraker's answer without a
// key, each on loopback.
#include "gateway_test_support.h"

#include "core/stop_flag.h"
#include "fakes/http_server.h"
#include "gateways/gateway_kinds.h"
#include "gateways/printer_keys.h"

#include <gtest/gtest.h>

#include <thread>

namespace vx {
namespace {

using AppKeys = fakes::FakeOctoPrint::AppKeys;
using namespace std::chrono_literals;

struct FlowCase {
  const char* name;
  AppKeys answer;
  int pending_polls;
  AppKeyWait wait;
  std::optional<AppKeyEnd> end;  // none: granted
};

std::ostream& operator<<(std::ostream& out, const FlowCase& c) {
  return out << c.name;
}

class AppKeyFlow : public testing::TestWithParam<FlowCase> {};

// Each decision OctoPrint can come to, as the user reads it: the key, or the
// sentence of its end. Nothing of the flow carries a key, and every request
// goes to the typed address alone, whatever the reply's Location names.
TEST_P(AppKeyFlow, EndsAsOctoPrintDecided) {
  const FlowCase& c = GetParam();
  fakes::FakeOctoPrint printer;
  printer.set_key(fakes::FakeOctoPrint::GRANTED_KEY);
  printer.set_app_keys(c.answer, c.pending_polls);
  fakes::HttpServer elsewhere;
  elsewhere.start();
  printer.set_app_keys_location(elsewhere.origin() + "/plugin/appkeys/request/t0k3n-1");

  int waiting = 0;
  std::string key;
  std::optional<AppKeyEnd> end;
  try {
    key = request_app_key(
        printer.origin(), [&] { ++waiting; }, c.wait);
  } catch (const AppKeyError& e) {
    end = e.end;
    EXPECT_EQ(e.line().text, c.end == AppKeyEnd::unavailable ? APP_KEY_UNAVAILABLE.str()
                             : c.end == AppKeyEnd::refused   ? APP_KEY_REFUSED.str()
                                                             : APP_KEY_EXPIRED.str());
  }
  EXPECT_EQ(end, c.end);
  EXPECT_EQ(key, c.end ? "" : fakes::FakeOctoPrint::GRANTED_KEY);
  EXPECT_EQ(waiting, c.end == AppKeyEnd::unavailable ? 0 : 1);

  EXPECT_EQ(elsewhere.request_count(), 0u);
  const auto requests = printer.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/plugin/appkeys/probe");
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.count("X-Api-Key"), 0u) << r.target;
  }
  if (c.end != AppKeyEnd::unavailable) {
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/plugin/appkeys/request");
    EXPECT_EQ(parse_json(requests[1].body), Json({{"app", APP_KEY_NAME}}));
    EXPECT_EQ(requests[2].target, "/plugin/appkeys/request/t0k3n-1");
  }
  // The key works: the printer answers as OctoPrint with it.
  if (!c.end) {
    OctoPrintGateway gateway(gateway_record(test::record_for("octoprint", printer.origin(), key)));
    EXPECT_EQ(gateway.status().state, PrinterState::ready);
  }
}

constexpr AppKeyWait QUICK{.poll_every = 20ms, .limit = 30s};

INSTANTIATE_TEST_SUITE_P(
    Decisions, AppKeyFlow,
    testing::Values(
        FlowCase{"Granted", AppKeys::grant, 2, QUICK, std::nullopt},
        FlowCase{"Refused", AppKeys::refuse, 1, QUICK, AppKeyEnd::refused},
        // Polls further apart than OctoPrint keeps an unasked request: its
        // 404 is a request it forgot.
        FlowCase{"ForgottenByOctoPrint", AppKeys::expire, 1,
                 AppKeyWait{.poll_every = 150ms, .limit = 30s, .forgotten_after = 100ms},
                 AppKeyEnd::expired},
        FlowCase{"NobodyDecidedInTime", AppKeys::pending, 0,
                 AppKeyWait{.poll_every = 20ms, .limit = 200ms}, AppKeyEnd::expired},
        FlowCase{"NoApplicationKeys", AppKeys::absent, 0, QUICK, AppKeyEnd::unavailable}),
    [](const auto& info) { return std::string(info.param.name); });

// Stop ends the wait within about a second, with the thread's stop flag's
// own failure, and nothing more is asked.
TEST(AppKeyRequest, StopEndsTheWait) {
  fakes::FakeOctoPrint printer;
  printer.set_app_keys(AppKeys::pending);
  StopFlag stop;
  std::jthread stopper([&] {
    printer.wait_for_requests(3, 10s);  // probe, request, the first poll
    stop.set();
  });
  StopScope scope(&stop);
  // Without the stop it would wait its default three minutes and expire.
  EXPECT_THROW(request_app_key(printer.origin(), {}, AppKeyWait{.poll_every = 100ms}),
               StoppedError);
  const int polls = printer.app_key_polls();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(printer.app_key_polls(), polls);
}

// A service without the flow (here a Moonraker) is the manual way's case.
TEST(AppKeyRequest, AServiceWithoutTheFlowHasNone) {
  fakes::FakeMoonraker moonraker;
  try {
    request_app_key(moonraker.origin(), {}, QUICK);
    ADD_FAILURE() << "a Moonraker handed out a key";
  } catch (const AppKeyError& e) {
    EXPECT_EQ(e.end, AppKeyEnd::unavailable);
  }
}

// A Moonraker that takes this computer without a key says so; one that asks
// for a key refuses the request without one.
TEST(MoonrakerKeyNeed, TellsATrustedComputerFromOneThatNeedsAKey) {
  fakes::FakeMoonraker moonraker;
  EXPECT_EQ(moonraker_key_need(moonraker.origin()), KeyNeed::none);
  moonraker.set_key("secret");
  EXPECT_EQ(moonraker_key_need(moonraker.origin()), KeyNeed::needed);
  for (const auto& r : moonraker.requests()) {
    EXPECT_EQ(r.target, "/server/info");
    EXPECT_EQ(r.headers.count("X-Api-Key"), 0u);
  }
  fakes::FakeOctoPrint octoprint;
  EXPECT_THROW(moonraker_key_need(octoprint.origin()), Failure);
}

}  // namespace
}  // namespace vx
