#include "core/clock.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/stop_flag.h"
#ifndef _WIN32
#include "fakes/raw_peer.h"

#include <sys/socket.h>
#endif
#include "fakes/http_server.h"
#include "fakes/kobra_upload_sink.h"
#include "support/environment.h"
#include "support/failures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace vx {
namespace {

using fakes::HttpServer;
using namespace std::chrono_literals;

FetchOptions within(std::chrono::milliseconds limit) {
  FetchOptions options;
  options.timeout = limit;
  return options;
}

class FetchJson : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.server();
    s.Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
      std::size_t n = std::stoul(req.get_param_value("n"));
      // A JSON text of exactly n bytes: a string padded with spaces after it.
      std::string body = "\"x\"" + std::string(n - 3, ' ');
      res.set_content(body, "application/json");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    s.Get("/nothing", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/object", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok": true})", "application/json");
    });
    s.Get("/status", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.get_param_value("code"));
    });
    s.Get("/text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>", "text/html");
    });
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("\"caf\xe9\"", "application/json");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(R"({"seen": true})", "application/json");
      (void)req;
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "application/json",
                               [this](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("[1, 2, 3, ", 10);
                                 server.wait_released(30s);
                                 return false;
                               });
    });
    s.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      // One byte every 10 s of a body that never ends in time.
      res.set_content_provider(1000, "application/json",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (!sink.write(offset == 0 ? "[" : " ", 1)) return false;
                                 server.wait_released(10s);
                                 return true;
                               });
    });
    s.Post("/slow-answer", [this](const httplib::Request&, httplib::Response& res) {
      // The acknowledgement of a request, one byte every 200 ms (about 3 s).
      static const std::string ACK = R"({"code": 200})";
      res.set_content_provider(ACK.size(), "application/json",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 server.wait_released(200ms);
                                 return sink.write(ACK.data() + offset, 1);
                               });
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // A live peer that sends one byte every 300 ms for about 3 s.
      res.set_chunked_content_provider("application/json",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         std::string text = "[" + std::string(9, ' ') + "]";
                                         if (offset >= text.size()) {
                                           sink.done();
                                           return true;
                                         }
                                         std::this_thread::sleep_for(300ms);
                                         sink.write(text.data() + offset, 1);
                                         return true;
                                       });
    });
    server.start();
  }

  std::string url(const std::string& path) const { return server.origin() + path; }

  HttpServer server;
};

TEST_F(FetchJson, ReplyOfExactlyOneMebibyteIsReadAndOneByteMoreIsRefused) {
  EXPECT_EQ(fetch_json(url("/sized?n=1048576")), "x");
  try {
    fetch_json(url("/sized?n=1048577"));
    ADD_FAILURE();
  } catch (const ConnectorError& e) {
    EXPECT_STREQ(e.what(), "Service response was too large.");
  }
}

TEST_F(FetchJson, EmptyRepliesGiveAnEmptyObject) {
  EXPECT_EQ(fetch_json(url("/empty")), Json::object());
  EXPECT_EQ(fetch_json(url("/nothing")), Json::object());
}

TEST_F(FetchJson, RedirectIsRefusedAndTheNewAddressGetsNothing) {
  HttpServer second;
  second.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  second.start();
  server.server().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(second.origin() + "/", 302);
  });
  try {
    fetch_json(url("/moved"));
    ADD_FAILURE();
  } catch (const ConnectorError& e) {
    EXPECT_STREQ(e.what(), "A redirect was refused. Check the configured address.");
  }
  EXPECT_EQ(second.request_count(), 0u);
  // A redirect status without a new address is an ordinary refusal.
  try {
    fetch_json(url("/status?code=302"));
    ADD_FAILURE();
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 302);
  }
}

TEST_F(FetchJson, ProxiesOfTheEnvironmentAreNeverUsed) {
  HttpServer proxy;
  proxy.server().set_error_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"via": "proxy"})", "application/json");
  });
  proxy.start();
  const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                         "HTTPS_PROXY", "ALL_PROXY",  "all_proxy"};
  for (const char* name : names) test::set_environment(name, proxy.origin());
  test::clear_environment("no_proxy");
  test::clear_environment("NO_PROXY");
  Json reply = fetch_json(url("/object"));
  for (const char* name : names) test::clear_environment(name);
  EXPECT_EQ(reply, Json::parse(R"({"ok": true})"));
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST_F(FetchJson, BodyAndContentTypeFollowTheData) {
  FetchOptions bare;
  bare.method = "POST";
  bare.headers = {{"X-Api-Key", "k"}};
  fetch_json(url("/echo"), bare);

  FetchOptions with_data;
  with_data.data = Json::parse(R"({"b": 1, "a": "\u00e9"})");
  with_data.headers = {{"content-type", "text/plain"}, {"Authorization", "Bearer t"}};
  fetch_json(url("/echo"), with_data);
  EXPECT_EQ(with_data.headers.size(), 2u) << "the caller's headers are not changed";

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].has_header("Content-Type"));
  EXPECT_EQ(requests[0].header("X-Api-Key"), "k");
  EXPECT_TRUE(requests[0].header("Content-Length").empty() ||
              requests[0].header("Content-Length") == "0");

  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"b": 1, "a": "\u00e9"})");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].headers.count("Content-Type"), 1u);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer t");
}

TEST_F(FetchJson, FailureKinds) {
  try {
    fetch_json(url("/status?code=500"));
    ADD_FAILURE();
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 500);
  }
  EXPECT_THROW(fetch_json(url("/text")), MalformedJsonError);
  try {
    fetch_json(url("/latin1"));
    ADD_FAILURE();
  } catch (const MalformedJsonError&) {
    ADD_FAILURE() << "a body that is not UTF-8 is not malformed JSON";
  } catch (const ConnectorError&) {
  }
  HttpServer closed;
  closed.start();
  std::string gone = closed.origin() + "/";
  closed.stop();
  EXPECT_THROW(fetch_json(gone, within(2s)), NetworkError);
}

// A peer that takes the connection and answers without HTTP is a failure of
// its own kind; a peer that is not there, or an HTTP reply cut short, is not.
TEST(FetchFailures, AnAnswerWithoutHttpIsToldFromAPeerThatIsNotThere) {
  std::string binary;
  for (int i = 0; i < 1024; ++i) binary += static_cast<char>(i % 256);
  struct Case {
    const char* name;
    std::string answer;
    bool not_http;
  } cases[] = {
      {"text then close", "garbage\r\n\r\n", true},
      {"binary", binary, true},
      {"hang-up without a byte", "", true},
      {"unknown version", "HTTP/7.3 200 OK\r\n\r\n{}", true},
      {"header without a colon", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n{}", true},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeUploadSink peer("127.0.0.1", 0);
    peer.set_answer(c.answer);
    try {
      fetch_json(peer.url() + "/info", within(2s));
      ADD_FAILURE() << "accepted";
    } catch (const NotHttpReplyError& e) {
      EXPECT_TRUE(c.not_http);
      EXPECT_STREQ(e.what(), NOT_HTTP_REPLY);
    } catch (const NetworkError&) {
      EXPECT_FALSE(c.not_http);
    }
  }

  fakes::FakeUploadSink peer("127.0.0.1", 0);
  const std::string port = peer.url().substr(peer.url().rfind(':'));
  for (const std::string& url : {std::string("http://127.0.0.1:1/"),  // refused
                                 "ftp://127.0.0.1" + port + "/"}) {   // never connected
    SCOPED_TRACE(url);
    try {
      fetch_json(url, within(2s));
      ADD_FAILURE() << "accepted";
    } catch (const NotHttpReplyError&) {
      ADD_FAILURE() << "nothing answered";
    } catch (const NetworkError&) {
    }
  }
  EXPECT_EQ(peer.connections(), 0u);
}

#ifndef _WIN32
// A peer that breaks the connection off (a reset), before its answer or
// inside it, fails as a dropped connection, never as a time limit.
TEST(FetchFailures, AResetIsADroppedConnection) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\": ";
  for (const std::string& answer : {std::string(), head}) {
    SCOPED_TRACE(answer.empty() ? "before the answer" : "inside the body");
    fakes::RawReplyPeer peer([&](int connection) {
      ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      const linger abort{1, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      return answer.size();
    });
    EXPECT_THROW(fetch_json(peer.origin() + "/", within(5s)), ConnectionDroppedError);
  }
}
#endif

// The limit bounds the exchange as a whole: a peer that keeps sending a byte
// now and then (here one every 10 s) cannot hold a call.
TEST_F(FetchJson, TimeLimitBoundsTheWholeExchange) {
  for (const char* path : {"/stall", "/trickle", "/slow"}) {
    SCOPED_TRACE(path);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_THROW(fetch_json(url(path), within(1s)), TimedOutError);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  }
  server.release();

  // The same slow but live peer (about 3 s in all) within a longer limit.
  EXPECT_EQ(fetch_json(url("/slow"), within(6s)), Json::array());
}

// A stop of the calling thread ends a wait within about a second, and a
// request does not begin once it is set.
TEST_F(FetchJson, TheThreadsStopFlagEndsAWaitSoon) {
  StopFlag stop;
  StopScope scope(&stop);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(500ms);
    stop.set();
  });
  auto begin = std::chrono::steady_clock::now();
  EXPECT_THROW(fetch_json(url("/trickle"), within(30s)), StoppedError);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
  std::size_t before = server.request_count();
  EXPECT_THROW(fetch_json(url("/object")), StoppedError);
  EXPECT_EQ(server.request_count(), before);
  {
    StopScope shielded(nullptr);  // a request that must run to its own bound
    EXPECT_EQ(fetch_json(url("/object")), Json::parse(R"({"ok": true})"));
  }
  server.release();
}

// A streamed body that moves, but below the rate floor over its window,
// fails as too slow (well before the 30 s wait for data could end it); one
// above it does not.
TEST_F(FetchJson, AStreamedBodyBelowTheRateFloorFails) {
  HttpRequest request;
  request.url = url("/trickle");
  request.timeout = 30s;
  request.floor = {1024, 2s};
  EXPECT_THROW(http_send(request, [](std::string_view) { return true; }), TooSlowError);
  server.release();

  request.url = url("/slow");  // 11 bytes in about 3 s: above a floor of 1 B/s
  request.floor = {1, 1s};
  std::string body;
  http_send(request, [&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  EXPECT_EQ(body, "[" + std::string(9, ' ') + "]");
}

// A body that goes silent has stalled rather than slowed down, even when a
// window of the rate floor ends in the silence: the wait for data ends it,
// as a NetworkError other than TooSlowError, so that a download can take it
// up again where it stopped.
TEST_F(FetchJson, ABodyThatGoesSilentStallsRatherThanFallingBelowTheFloor) {
  HttpRequest request;
  request.url = url("/stall");  // ten bytes, then nothing
  request.timeout = 3s;
  request.floor = {1024, 1s};
  try {
    http_send(request, [](std::string_view) { return true; });
    ADD_FAILURE() << "a stalled body passed for a whole one";
  } catch (const TooSlowError&) {
    ADD_FAILURE() << "a stalled body failed as too slow";
  } catch (const NetworkError&) {
  }
  server.release();
}

// The reply of a request has a bound of its own as a whole, for a streamed
// upload whose length no bound of the whole exchange can know: an answer
// trickled a byte at a time fails once it is over, although no wait for a
// byte ever is.
TEST_F(FetchJson, AReplyBoundEndsAnAnswerTrickledByteByByte) {
  HttpRequest request;
  request.method = "POST";
  request.url = url("/slow-answer");
  request.body = "G28\n";
  request.timeout = 2s;
  request.reply_total = 1s;
  std::string body;
  auto sink = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  EXPECT_THROW(http_send(request, sink), NetworkError);

  // Without the bound the same answer arrives whole.
  request.reply_total = 0ms;
  body.clear();
  http_send(request, sink);
  EXPECT_EQ(body, R"({"code": 200})");
  server.release();
}

#ifndef _WIN32
// A peer that answers a chunked body and then sends trailer lines without
// end: the reply fails as too large once its headers and trailers pass the
// limit, and the client hangs up, having read little more than the limit.
TEST(FetchBounds, EndlessTrailersFailAsTooLargeAndStopBeingRead) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
      "chunked\r\n\r\n2\r\n{}\r\n0\r\n";
  const std::string trailer = "X-Flood: " + std::string(1000, 'a') + "\r\n";
  fakes::RawReplyPeer peer([&](int connection) {
    std::size_t sent = ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
    while (sent < 512u * 1024 * 1024) {
      ssize_t n = ::send(connection, trailer.data(), trailer.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  });
  test::expect_sentence([&] { fetch_json(peer.origin() + "/", within(30s)); }, REPLY_TOO_LARGE);
  std::size_t sent = peer.sent();
  // What the peer got into the socket before it saw the client go: the limit
  // and the sockets' buffers, not the half gigabyte it had to send.
  EXPECT_LT(sent, 16u * 1024 * 1024);
  EXPECT_GT(sent, HEADER_LIMIT);
}
#endif

// The service's Date is read in the three forms HTTP has had; anything
// else is no date at all, never a wrong one. A two-digit year is of the
// century that puts the date no more than 50 years ahead of this
// computer's clock.
TEST(HttpDate, ReadsTheThreeFormsAndTheSkewIsToldBeyondTwoMinutes) {
  // The clock here: Wed, 01 Jul 2026 12:00:00 GMT.
  const WallTime now{std::chrono::seconds(1782907200)};
  struct {
    const char* text;
    long long seconds;  // since the epoch; < 0: not a date
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Fri, 01 Jan 2027 00:00:00 GMT", 1798761600},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Friday, 01-Jan-27 00:00:00 GMT", 1798761600},
      {"Thursday, 29-Feb-24 23:59:59 GMT", 1709251199},
      // 2076-07-01 12:00:00 is 50 years ahead to the second: still this
      // century; a second later it is the last one.
      {"Wednesday, 01-Jul-76 12:00:00 GMT", 3360830400},
      {"Wednesday, 01-Jul-76 12:00:01 GMT", 205070401},
      {"Friday, 31-Dec-99 23:59:59 GMT", 946684799},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Fri Jan  1 00:00:00 2027", 1798761600},
      {"Thu Feb 29 23:59:59 2024", 1709251199},
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", -1},
      {"Thu, 30 Feb 2023 00:00:00 GMT", -1},
      {"Sun, 06 Now 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06-Nov-94 08:49:37 GMT", -1},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", -1},
      {"Sunday, 06 Nov 94 08:49:37 GMT", -1},
      {"Sunday, 06-Nov-94 08:49:37 UTC", -1},
      {"Sonntag, 06-Nov-94 08:49:37 GMT", -1},
      {"Wednesday, 29-Feb-23 00:00:00 GMT", -1},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Sun Nov 6 08:49:37 1994", -1},
      {"Sun Nov  6 08:49:37 94", -1},
      {"Sun Nov  6 08:49:37 1994 GMT", -1},
      {"Sunday Nov  6 08:49:37 1994", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    std::optional<WallTime> date = parse_http_date(c.text, now);
    if (c.seconds < 0) {
      EXPECT_FALSE(date) << c.text;
    } else {
      ASSERT_TRUE(date) << c.text;
      EXPECT_EQ(epoch_ms(*date), c.seconds * 1000) << c.text;
    }
  }
  // Early in a century, a year of its last decades is of the one before,
  // and one a few years ahead is of the next.
  const WallTime late{std::chrono::seconds(4102444800)};  // 2100-01-01
  EXPECT_EQ(epoch_ms(parse_http_date("Friday, 01-Jan-00 00:00:00 GMT", late).value()),
            4102444800LL * 1000);
  EXPECT_EQ(epoch_ms(parse_http_date("Wednesday, 31-Dec-98 00:00:00 GMT", late).value()),
            4070822400LL * 1000);
  EXPECT_EQ(epoch_ms(parse_http_date("Friday, 01-Jan-40 00:00:00 GMT", late).value()),
            5364662400LL * 1000);
  using std::chrono::minutes;
  EXPECT_FALSE(clock_skew_line(minutes(2)));
  EXPECT_FALSE(clock_skew_line(-minutes(2)));
  EXPECT_EQ(clock_skew_line(minutes(2) + std::chrono::seconds(1)).value_or("").substr(0, 45),
            "This computer's clock is 2 minutes ahead of V");
  EXPECT_NE(clock_skew_line(-minutes(61)).value_or("").find("61 minutes behind"),
            std::string::npos);
  EXPECT_NE(clock_skew_line(std::chrono::hours(24 * 400)).value_or("").find("400 days ahead"),
            std::string::npos);
}

}  // namespace
}  // namespace vx
