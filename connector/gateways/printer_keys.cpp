#include "printer_keys.h"

#include "core/addresses.h"
#include "core/http.h"
#include "core/json.h"
#include "core/stop_flag.h"
#include "gateway_kinds.h"

#include <thread>

namespace vx {
namespace {

// A probe, a request or a poll answer is a few dozen bytes.
constexpr std::size_t REPLY_BYTES = std::size_t{64} * 1024;

// Each exchange of the flow; a poll that takes longer than OctoPrint keeps
// an unasked request (5 s) would find it forgotten anyway.
constexpr std::chrono::milliseconds EXCHANGE_LIMIT = std::chrono::seconds(15);
constexpr std::chrono::milliseconds POLL_LIMIT = std::chrono::seconds(5);

struct Answer {
  long status = 0;
  std::string body;
};

// One exchange with its 2xx status, which the flow reads (204, 201, 202 and
// 200 each mean something else); other statuses fail with HttpStatusError.
Answer exchange(const std::string& method, const std::string& url,
                const std::optional<Json>& data = std::nullopt,
                std::chrono::milliseconds limit = EXCHANGE_LIMIT) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = limit;
  request.total = limit;
  if (data) {
    request.body = json_text(*data);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  Answer answer;
  answer.status = http_send(request, [&](std::string_view piece) {
                    if (answer.body.size() + piece.size() > REPLY_BYTES) {
                      throw ReplyTooLargeError(PRINTER_TOO_LARGE);
                    }
                    answer.body.append(piece);
                    return true;
                  }).status;
  return answer;
}

// The text member `name` of a JSON object reply, or "" when there is none.
std::string text_member(const std::string& body, const char* name) {
  const Json reply = body.empty() ? Json::object() : parse_json(body);
  const Json* value = reply_member(reply, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

Sentence end_sentence(AppKeyEnd end) {
  switch (end) {
    case AppKeyEnd::unavailable:
      return APP_KEY_UNAVAILABLE;
    case AppKeyEnd::refused:
      return APP_KEY_REFUSED;
    case AppKeyEnd::expired:
      return APP_KEY_EXPIRED;
  }
  return APP_KEY_REFUSED;
}

// Waits `pause` before the next poll, ending early once the thread's stop
// flag is set.
void pause_or_stop(std::chrono::milliseconds pause) {
  if (const StopFlag* flag = StopScope::current()) {
    if (flag->wait(pause)) throw StoppedError();
  } else {
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

AppKeyError::AppKeyError(AppKeyEnd end) : ConnectorError(end_sentence(end)), end(end) {}

std::string request_app_key(const std::string& address, const std::function<void()>& waiting,
                            const AppKeyWait& wait) {
  const std::string base = local_url(address, "octoprint");
  // Any answer but 204 means the flow is not there: the user copies a key
  // by hand instead.
  try {
    if (exchange("GET", base + "/plugin/appkeys/probe").status != 204) {
      throw AppKeyError(AppKeyEnd::unavailable);
    }
  } catch (const HttpStatusError&) {
    throw AppKeyError(AppKeyEnd::unavailable);
  }

  Json ask = Json::object();
  ask["app"] = APP_KEY_NAME;
  std::string token;
  try {
    const Answer made = exchange("POST", base + "/plugin/appkeys/request", ask);
    if (made.status != 201) throw PlainFailure("The key request was not taken.");
    token = text_member(made.body, "app_token");
  } catch (const HttpStatusError& e) {
    if (e.status() == 404) throw AppKeyError(AppKeyEnd::unavailable);
    throw;
  }
  if (token.empty()) throw PlainFailure("The key request came back without its token.");
  // The address the reply's Location names is not used: it may name
  // another host, and the token alone finds the request at the typed one.
  const std::string poll = base + "/plugin/appkeys/request/" + percent_encode(token, false);

  if (waiting) waiting();
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + wait.limit;
  auto answered = Clock::now();
  for (;;) {
    pause_or_stop(wait.poll_every);
    const auto sent = Clock::now();
    if (sent >= until) throw AppKeyError(AppKeyEnd::expired);
    Answer decision;
    try {
      decision = exchange("GET", poll, std::nullopt, POLL_LIMIT);
    } catch (const HttpStatusError& e) {
      // OctoPrint forgets a request nobody asked about for a few seconds (a
      // computer that slept, a slow network) and then answers as for a
      // denied one.
      if (e.status() == 404) {
        throw AppKeyError(sent - answered >= wait.forgotten_after ? AppKeyEnd::expired
                                                                  : AppKeyEnd::refused);
      }
      throw;
    }
    answered = Clock::now();
    if (decision.status == 202) continue;
    std::string key = text_member(decision.body, "api_key");
    if (decision.status != 200 || key.empty()) {
      throw PlainFailure("The key request was answered without a key.");
    }
    return key;
  }
}

KeyNeed moonraker_key_need(const std::string& address) {
  const std::string base = local_url(address, "moonraker");
  FetchOptions options;
  options.timeout = EXCHANGE_LIMIT;
  try {
    if (!MoonrakerGateway::identifies(fetch_json(base + "/server/info", options))) {
      throw ConnectorError(NOT_MOONRAKER);
    }
  } catch (const HttpStatusError& e) {
    if (e.status() == 401 || e.status() == 403) return KeyNeed::needed;
    throw;
  }
  return KeyNeed::none;
}

}  // namespace vx
