/*
 * Checks with GoogleTest which advertised upload address is accepted for a paired printer, and
 * what then goes over the wire when a file is sent to it. The first table calls upload_target on
 * text alone. The later tests share a fixture that opens a fake sink on an address of a test
 * network; they run upload_file against it with a status reader of their own and compare the
 * failure text. What the sink received is read after wait_finished has reported the connection's
 * end. Outside the test namespace the fixture skips its tests.
 */
#include "kobra/kobra_upload.h"

#include "core/constants.h"
#include "core/errors.h"
#include "core/stop_flag.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_upload_sink.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace vx::kobra {
namespace {

namespace fs = std::filesystem;

// ---- upload_target: text only, nothing is sent ----------------------------

const std::string PAIRED = "http://192.168.1.20:18910";
// Must stay below PAIRED: strings at namespace scope are built in the order they are written, so
// above it this would read a string not yet constructed.
const std::string ADVERTISED = PAIRED + "/gcode_upload";
// Stands for "a ConnectorError in the parser's own words": not one of the
// fixed sentences.
const std::string PARSER = "(the parser's wording)";

// One row of the address table. A single outcome field serves acceptance and refusal alike, since
// a request target starts with "/" and the messages do not.
struct TargetCase {
  std::string name;
  std::optional<std::string> advertised;
  std::string outcome;  // the request target (starts with "/"), a message, or PARSER
  // The paired address. The last row alone replaces it, to show that a public address is refused
  // even when the advertised one is fine.
  std::string base = PAIRED;
};

// An accepted address of exactly `length` characters: fields with an empty
// value are dropped, so they pad without changing the verdict.
std::string padded_address(std::size_t length) {
  // The start is 44 characters long and each "&p=" adds three. For 2048 the loop adds 668 fields
  // and lands exactly on the length.
  std::string address = ADVERTISED + "?s=abc";
  while (address.size() + 3 <= length) address += "&p=";
  // Fills the one or two characters the loop could not. They go in front of the final "=", so they
  // lengthen the last field's name and its value stays empty: for 2049 one "q" is left over and
  // the address ends in "&pq=".
  address.insert(address.size() - 1, length - address.size(), 'q');
  return address;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// TargetCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const TargetCase& c, std::ostream* os) {
  *os << c.name;
}

class UploadTargetRule : public testing::TestWithParam<TargetCase> {};

TEST_P(UploadTargetRule, TakesOnlyThePairedPrintersUploadService) {
  const TargetCase& c = GetParam();
  // Neither branch needs an explicit failure for the wrong verdict. A row that should be refused
  // but is accepted compares its target with a message, and a row that should pass but throws
  // compares a message with its target; both differ.
  try {
    UploadTarget to = upload_target(c.base, c.advertised);
    EXPECT_EQ(to.host, "192.168.1.20");
    EXPECT_EQ(to.target, c.outcome);
  } catch (const ConnectorError& e) {
    std::string message = e.what();
    // Every token in the table contains "abc"; no message may repeat it.
    EXPECT_EQ(message.find("abc"), std::string::npos) << message;
    // The exact wording is left open here. The message must differ from the two fixed sentences
    // and must not repeat the address's path.
    if (c.outcome == PARSER) {
      EXPECT_NE(message, UPLOAD_SERVICE_MISMATCH);
      EXPECT_NE(message, NO_UPLOAD_SERVICE);
      EXPECT_EQ(message.find("gcode_upload"), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, c.outcome);
    }
  }
}

// Rows with two faults pin the order of the tests: another host with port "x" gives the mismatch,
// so the host is judged before the port, while another host with "&&" in its query gives the
// parser's error, so the query is read before the host. Limits come in pairs, one row on each
// side: a token of 3 + 509 = 512 characters passes and one of 513 fails, an address of 2048 passes
// and one of 2049 fails.
INSTANTIATE_TEST_SUITE_P(
    Addresses, UploadTargetRule,
    testing::Values(
        TargetCase{"accepted", ADVERTISED + "?s=abc_DEF-123", "/gcode_upload?s=abc_DEF-123"},
        TargetCase{"scheme_in_capitals", "HTTP://192.168.1.20:18910/gcode_upload?s=abc",
                   "/gcode_upload?s=abc"},
        TargetCase{"empty_login_counts_as_none", "http://@192.168.1.20:18910/gcode_upload?s=abc",
                   "/gcode_upload?s=abc"},
        TargetCase{"empty_fragment_counts_as_none", ADVERTISED + "?s=abc#", "/gcode_upload?s=abc"},
        TargetCase{"empty_field_dropped_but_sent",
                   ADVERTISED + "?s=abc&s=", "/gcode_upload?s=abc&s="},
        TargetCase{"value_decoded_but_sent_encoded", ADVERTISED + "?s=ab%2Dc",
                   "/gcode_upload?s=ab%2Dc"},
        TargetCase{"name_decoded", ADVERTISED + "?%73=abc", "/gcode_upload?%73=abc"},
        TargetCase{"longest_token", ADVERTISED + "?s=abc" + std::string(509, 'x'),
                   "/gcode_upload?s=abc" + std::string(509, 'x')},
        TargetCase{"longest_address", padded_address(2048),
                   padded_address(2048).substr(PAIRED.size())},
        TargetCase{"absent", std::nullopt, NO_UPLOAD_SERVICE},
        TargetCase{"address_too_long", padded_address(2049), NO_UPLOAD_SERVICE},
        TargetCase{"other_host", "http://192.168.1.21:18910/gcode_upload?s=abc",
                   UPLOAD_SERVICE_MISMATCH},
        TargetCase{"https", "https://192.168.1.20:18910/gcode_upload?s=abc",
                   UPLOAD_SERVICE_MISMATCH},
        TargetCase{"no_port", "http://192.168.1.20/gcode_upload?s=abc", UPLOAD_SERVICE_MISMATCH},
        TargetCase{"empty_port", "http://192.168.1.20:/gcode_upload?s=abc",
                   UPLOAD_SERVICE_MISMATCH},
        TargetCase{"port_80", "http://192.168.1.20:80/gcode_upload?s=abc", UPLOAD_SERVICE_MISMATCH},
        TargetCase{"trailing_slash", ADVERTISED + "/?s=abc", UPLOAD_SERVICE_MISMATCH},
        TargetCase{"extra_field", ADVERTISED + "?s=abc&t=1", UPLOAD_SERVICE_MISMATCH},
        TargetCase{"token_twice", ADVERTISED + "?s=abc&s=abd", UPLOAD_SERVICE_MISMATCH},
        TargetCase{"dot_in_token", ADVERTISED + "?s=abc.b", UPLOAD_SERVICE_MISMATCH},
        TargetCase{"plus_is_a_blank", ADVERTISED + "?s=abc+", UPLOAD_SERVICE_MISMATCH},
        TargetCase{"token_too_long", ADVERTISED + "?s=abc" + std::string(510, 'x'),
                   UPLOAD_SERVICE_MISMATCH},
        TargetCase{"user_name", "http://me@192.168.1.20:18910/gcode_upload?s=abc",
                   UPLOAD_SERVICE_MISMATCH},
        TargetCase{"password_only", "http://:pw@192.168.1.20:18910/gcode_upload?s=abc",
                   UPLOAD_SERVICE_MISMATCH},
        TargetCase{"fragment", ADVERTISED + "?s=abc#x", UPLOAD_SERVICE_MISMATCH},
        TargetCase{"empty_token_alone", ADVERTISED + "?s=", UPLOAD_SERVICE_MISMATCH},
        TargetCase{"no_query", ADVERTISED, UPLOAD_SERVICE_MISMATCH},
        TargetCase{"host_tested_before_port", "http://192.168.1.21:x/gcode_upload?s=abc",
                   UPLOAD_SERVICE_MISMATCH},
        TargetCase{"trailing_ampersand", ADVERTISED + "?s=abc&", PARSER},
        TargetCase{"field_without_equals", ADVERTISED + "?s=abc&t", PARSER},
        TargetCase{"broken_query_before_host", "http://192.168.1.21:18910/gcode_upload?s=abc&&",
                   PARSER},
        TargetCase{"unreadable_port", "http://192.168.1.20:18910x/gcode_upload?s=abc", PARSER},
        TargetCase{"port_out_of_range", "http://192.168.1.20:99999/gcode_upload?s=abc", PARSER},
        TargetCase{"malformed_bracketed_host", "http://[192.168.1.20/gcode_upload?s=abc", PARSER},
        // It would end the request line early and smuggle in a header.
        TargetCase{"line_break", ADVERTISED + "?s=abc&\r\nX-Extra:=", PARSER},
        TargetCase{"paired_address_refused", ADVERTISED + "?s=abc", PRIVATE_ADDRESS_ONLY,
                   "http://8.8.8.8:18910"}),
    [](const testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

// ---- upload_file on the wire, inside the test namespace -------------------

const std::string TOKEN = "tok_EN-123";
const std::string NAME = "0123abcd-0000-4000-8000-00000000beef.gcode";

// The request as the printer received it.
struct Request {
  std::string line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Splits the raw bytes at the first blank line. A request cut off before it still yields its
  // line and headers, with an empty body, and one of no bytes at all yields empty fields.
  explicit Request(const std::string& raw) {
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) end = raw.size();
    std::size_t at = raw.find("\r\n");
    line = raw.substr(0, at);
    // `at` stands on the line break in front of the next header. After the last header it equals
    // `end`, the start of the blank line, and the loop stops; in a cut-off request the search
    // gives npos, which stops it too.
    while (at < end) {
      std::size_t next = raw.find("\r\n", at + 2);
      std::string header = raw.substr(at + 2, next - at - 2);
      std::size_t colon = header.find(": ");
      headers.emplace_back(header.substr(0, colon), header.substr(colon + 2));
      at = next;
    }
    body = end + 4 <= raw.size() ? raw.substr(end + 4) : "";
  }
  // Matches the name with its exact capitals and returns the first hit. A missing header gives
  // "(absent)", which cannot be mistaken for one sent with an empty value.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "(absent)";
  }
};

// An empty text passes, so callers check the length themselves.
bool lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The 36-character lower-case form of a version 4 UUID.
bool is_uuid4(const std::string& text) {
  // The length is tested first because the indexing after it relies on it. Position 14 holds the
  // version digit and position 19 the variant, which is 8, 9, a or b.
  if (text.size() != 36 || text[14] != '4' ||
      std::string("89ab").find(text[19]) == std::string::npos)
    return false;
  for (std::size_t i : {8, 13, 18, 23})
    if (text[i] != '-') return false;
  std::string digits = text;
  std::erase(digits, '-');
  // Erasing removes every dash, wherever it stood. The count of 32 therefore proves that there
  // were no more than the four at the places checked above.
  return digits.size() == 32 && lower_hex(digits);
}

// Gives each test its own network, sink and temporary folder. Tests with a table derive from it
// and add their parameter.
class UploadFile : public testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, so the pointers stay null and folder_ stays empty. TearDown
    // still runs after a skip, which is why it asks whether there is a folder.
    if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
    subnet_ = std::make_unique<fakes::TestSubnet>();
    host_ = subnet_->address(20);
    base_ = "http://" + host_ + ":18910";
    // Comes after the subnet, whose address it is opened on. The members are declared in the same
    // order, so the sink is destroyed before the network under it.
    sink_ = std::make_unique<fakes::FakeUploadSink>(host_);
    std::string pattern = (fs::temp_directory_path() / "vx-upload-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable string;
    // folder_ keeps a copy of the result.
    folder_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed clean-up cannot turn a finished
    // test into a failure.
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // An idle printer that advertises its own upload service; `during` runs
  // inside the read, after the file's size was taken.
  UploadInfoReader printer(std::string state = "idle", std::function<void()> during = {}) {
    // Captures state and during by value because the reader is used after this function has
    // returned. It also counts its calls and checks that the paired address is the one asked.
    return [this, state, during](const std::string& url, const Credentials&) {
      ++status_reads_;
      EXPECT_EQ(url, base_);
      if (during) during();
      return StatusSnapshot{Json{{"jobState", state}, {"observedAt", 1}},
                            base_ + "/gcode_upload?s=" + TOKEN};
    };
  }

  // Writes job.gcode in the test's folder, replacing an earlier one. A fill of 0 means mixed text
  // from a fixed seed, the same on every run; any other fill gives one repeated character, so
  // foreign bytes stand out.
  fs::path write_file(std::size_t size, char fill = 0) {
    fs::path path = folder_ / "job.gcode";
    std::string bytes(size, fill);
    if (fill == 0) {
      // Line breaks and dashes, so that a body cut at the wrong place shows.
      std::mt19937 random(7);
      const char alphabet[] = "G1 X-\r\n--Vorlantix";
      // The array's closing zero byte is left out of the draw by the minus one.
      for (char& c : bytes) c = alphabet[random() % (sizeof alphabet - 1)];
    }
    // The stream is a temporary and closes at the end of this statement, so the whole file is
    // written before the path is handed out.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
  }

  static std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Runs one upload and turns its end into text: "(no failure)", or the message of what was
  // thrown. The check that upload_file returns the transfer's name is reached only when nothing
  // was thrown.
  std::string upload(const fs::path& file, const UploadInfoReader& reader,
                     std::chrono::seconds wait = UPLOAD_WAIT, const std::string& name = NAME) {
    UploadSeams seams;
    seams.read_info = reader;
    seams.wait = wait;
    return failure_of(
        [&] { EXPECT_EQ(upload_file(base_, credentials_, file, name, seams), name); });
  }

  std::unique_ptr<fakes::TestSubnet> subnet_;
  std::string host_, base_;
  std::unique_ptr<fakes::FakeUploadSink> sink_;
  fs::path folder_;
  int status_reads_ = 0;
  // Both log-in values begin with "mqtt-", so one search for that prefix in the sent bytes finds
  // either of them.
  Credentials credentials_{"dev1", "mqtt-user", "mqtt-secret", "", "", ""};
};

TEST_F(UploadFile, SendsExactlyTheAgreedRequestWithAFreshBoundaryAndDeviceEachTime) {
  // That is 2109497 bytes, so the Content-Length expected below is 2109497 + 425 = 2109922.
  std::size_t size = 2 * 1048576 + 12345;  // three pieces, the last one short
  fs::path file = write_file(size);
  std::string content = read_all(file);
  ASSERT_EQ(upload(file, printer()), "(no failure)");
  // The same file and name again, so a boundary or device that differs between the two requests
  // was made afresh by the upload itself.
  ASSERT_EQ(upload(file, printer()), "(no failure)");
  ASSERT_TRUE(sink_->wait_finished(2, std::chrono::seconds(10)));

  std::vector<std::string> boundaries, devices;
  for (const auto& upload : sink_->uploads()) {
    Request request(upload.bytes);
    EXPECT_EQ(request.line, "POST /gcode_upload?s=" + TOKEN + " HTTP/1.1");
    std::vector<std::string> names;
    for (const auto& header : request.headers) names.push_back(header.first);
    // Comparing the whole list pins the order and the capitals of the names, and also catches a
    // header that is added, missing or sent twice.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Host", "Accept-Encoding", "Content-Type", "Content-Length",
                                        "X-File-Length", "X-BBL-Client-Name", "X-BBL-Client-Type",
                                        "X-BBL-Client-Version", "X-BBL-Device-ID", "X-BBL-Language",
                                        "X-BBL-OS-Type", "X-BBL-OS-Version", "Connection"}));
    EXPECT_EQ(request.header("Host"), host_ + ":18910");
    EXPECT_EQ(request.header("Accept-Encoding"), "identity");
    // 425 is what the form adds around the file: 360 bytes in front and 65 behind, both measured
    // below.
    EXPECT_EQ(request.header("Content-Length"), std::to_string(size + 425));
    EXPECT_EQ(request.header("X-File-Length"), std::to_string(size));
    EXPECT_EQ(request.header("X-BBL-Client-Name"), "Vorlantix");
    EXPECT_EQ(request.header("X-BBL-Client-Type"), "slicer");
    EXPECT_EQ(request.header("X-BBL-Client-Version"), "0.5.0");
    EXPECT_EQ(request.header("X-BBL-Language"), "en-US");
    EXPECT_EQ(request.header("X-BBL-OS-Type"), "windows");
    EXPECT_EQ(request.header("X-BBL-OS-Version"), "10");
    EXPECT_EQ(request.header("Connection"), "close");
    std::string device = request.header("X-BBL-Device-ID");
    EXPECT_TRUE(is_uuid4(device)) << device;
    devices.push_back(device);

    std::string type = request.header("Content-Type");
    const std::string form = "multipart/form-data; boundary=Vorlantix";
    ASSERT_EQ(type.substr(0, form.size()), form);
    // Steps back over the nine letters that end `form`, so b is the whole boundary: those letters
    // and 48 hex digits, 57 characters together.
    std::string b = type.substr(form.size() - 9);
    ASSERT_EQ(b.size(), 57u);
    EXPECT_TRUE(lower_hex(b.substr(9))) << b;
    boundaries.push_back(b);
    std::string prefix =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\n" + NAME +
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"gcode\"; filename=\"" + NAME +
        "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string suffix = "\r\n--" + b + "--\r\n";
    // The boundary stands in here twice (2 × 57) and the 42-character name twice (2 × 42); with
    // 162 bytes of fixed text that makes 360. A change to any of them moves this number and every
    // 425 and 360 in the tests.
    EXPECT_EQ(prefix.size(), 360u);
    // Four bytes, the boundary's 57 and four more.
    EXPECT_EQ(suffix.size(), 65u);
    EXPECT_EQ(request.body.size(), size + 425);
    // A plain truth test, since EXPECT_EQ would print both strings of two megabytes when they
    // differ.
    EXPECT_TRUE(request.body == prefix + content + suffix) << "the body differs";
    // The upload carries nothing of the MQTT log-in.
    EXPECT_EQ(upload.bytes.find("mqtt-"), std::string::npos);
  }
  // Guards the indexing below.
  ASSERT_EQ(boundaries.size(), 2u);
  EXPECT_NE(boundaries[0], boundaries[1]);
  EXPECT_NE(devices[0], devices[1]);
}

// One printer's answer and whether it counts as a confirmation. A hang_up_after of 0 leaves the
// connection alone; another value is passed to the sink as its limit.
struct AnswerCase {
  std::string name;
  std::string answer;
  bool confirmed;
  std::size_t hang_up_after = 0;
  bool silent = false;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

std::string padded_ack(std::size_t length) {
  // The opening text has 22 characters and the closing two are added at the end, so a length of
  // 65536 takes 65512 x's. A length under 24 would wrap the subtraction.
  std::string ack = R"({"code": 200, "pad": ")";
  return ack + std::string(length - ack.size() - 2, 'x') + "\"}";
}

class UploadAnswer : public UploadFile, public testing::WithParamInterface<AnswerCase> {};

TEST_P(UploadAnswer, OnlyAClearAcknowledgementConfirmsTheUpload) {
  const AnswerCase& c = GetParam();
  sink_->set_answer(c.answer);
  if (c.hang_up_after) sink_->hang_up_after(c.hang_up_after);
  if (c.silent) sink_->stay_silent();
  // The file is one byte longer than a mebibyte, so closed_midway, at 300000, breaks off well
  // inside it. The silent row waits one second instead of 90 because it has to sit out the whole
  // wait.
  std::string outcome =
      upload(write_file(1048576 + 1), printer(), std::chrono::seconds(c.silent ? 1 : 90));
  EXPECT_EQ(outcome, c.confirmed ? "(no failure)" : UPLOAD_NOT_CONFIRMED);
  // One request, whatever the answer: no retry, no redirect followed, and
  // the connection closed (the silent printer sees the close).
  EXPECT_TRUE(sink_->wait_finished(1, std::chrono::seconds(10)));
  EXPECT_EQ(sink_->connections(), 1u);
}

// Ends the headers but adds neither body nor length, so a row can write its own chunks or promise
// more bytes than it sends.
std::string answer_head(const std::string& status_and_headers) {
  return "HTTP/1.1 " + status_and_headers + "\r\n\r\n";
}

// Many refused rows carry a body that would confirm under status 200, so just the status, the
// framing or the type of the code is at fault. In ok_chunked, 5 + 8 bytes join to the 13 of
// {"code": 200}, and the second size has an extension to be ignored. The body may be 65536 bytes
// long; chunks_too_long writes 65537 as hex 10001. body_cut_short promises 20 bytes and sends 13.
INSTANTIATE_TEST_SUITE_P(
    Answers, UploadAnswer,
    testing::Values(
        AnswerCase{"ok", fakes::http_answer(200, R"({"code": 200})"), true},
        AnswerCase{"ok_until_close", fakes::http_answer(200, R"({"code": 200})", false), true},
        AnswerCase{"ok_chunked",
                   answer_head("200 OK\r\nTransfer-Encoding: chunked") +
                       "5\r\n{\"cod\r\n8;x=1\r\ne\": 200}\r\n0\r\n\r\n",
                   true},
        AnswerCase{"ok_largest_body", fakes::http_answer(200, padded_ack(65536)), true},
        AnswerCase{"created", fakes::http_answer(201, R"({"code": 200})"), false},
        AnswerCase{"redirect",
                   fakes::http_answer(302, R"({"code": 200})", true,
                                      "Location: /gcode_upload?s=" + TOKEN + "\r\n"),
                   false},
        AnswerCase{"code_as_text", fakes::http_answer(200, R"({"code": "200"})"), false},
        AnswerCase{"code_as_fraction", fakes::http_answer(200, R"({"code": 200.0})"), false},
        AnswerCase{"code_true", fakes::http_answer(200, R"({"code": true})"), false},
        AnswerCase{"code_500", fakes::http_answer(200, R"({"code": 500})"), false},
        AnswerCase{"not_an_object", fakes::http_answer(200, "[200]"), false},
        AnswerCase{"not_json", fakes::http_answer(200, "OK"), false},
        AnswerCase{"empty_body", fakes::http_answer(200, ""), false},
        AnswerCase{"body_too_long", fakes::http_answer(200, padded_ack(65537)), false},
        AnswerCase{"body_too_long_until_close", fakes::http_answer(200, padded_ack(65537), false),
                   false},
        AnswerCase{"chunks_too_long",
                   answer_head("200 OK\r\nTransfer-Encoding: chunked") + "10001\r\n" +
                       padded_ack(65537) + "\r\n0\r\n\r\n",
                   false},
        AnswerCase{"body_cut_short",
                   answer_head("200 OK\r\nContent-Length: 20") + R"({"code": 200})", false},
        AnswerCase{"closed_midway", "", false, 300000}, AnswerCase{"silent", "", false, 0, true}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// The answer is bound as a whole, not only each wait for its next byte: a
// printer that trickles a clear acknowledgement (a byte every 50 ms, about
// 4 s in all) cannot hold the upload past the wait, although no single byte
// is ever late.
TEST_F(UploadFile, AnAnswerTrickledByteByByteIsBoundAsAWhole) {
  const std::string answer = fakes::http_answer(200, R"({"code": 200})");
  sink_->set_answer(answer);
  sink_->trickle_answer(std::chrono::milliseconds(50));
  fs::path file = write_file(4096);
  // One second covers about twenty of the 50 ms steps, far fewer than the answer needs.
  EXPECT_EQ(upload(file, printer(), std::chrono::seconds(1)), UPLOAD_NOT_CONFIRMED);
  EXPECT_TRUE(sink_->wait_finished(1, std::chrono::seconds(10)));
  // The same answer within a longer wait confirms the upload.
  EXPECT_EQ(upload(file, printer(), std::chrono::seconds(10)), "(no failure)");
  // One connection for each of the two uploads, so the unconfirmed one was not tried again.
  EXPECT_EQ(sink_->connections(), 2u);
}

// The mark comes once the connection stands and before its first byte; a
// mark that fails (the journal could not record it, or a stop came) passes
// as it is, and the upload service receives nothing.
TEST_F(UploadFile, AMarkThatFailsSendsNothing) {
  UploadSeams seams;
  seams.read_info = printer();
  seams.sending = [] { throw StorageError("the mark could not be written"); };
  // Calls upload_file directly, because the type of the exception matters here and not just its
  // text.
  EXPECT_THROW(upload_file(base_, credentials_, write_file(4096), NAME, seams), StorageError);
  // The connection was opened before the mark failed, so the sink does have one to report, with
  // zero bytes received.
  ASSERT_TRUE(sink_->wait_finished(1, std::chrono::seconds(10)));
  EXPECT_EQ(sink_->uploads().at(0).received, 0u);
}

// The thread's stop ends the upload up to the mark; a shield the mark opens
// (as the agent's does) carries the request on its way to its own end. The
// printer trickles its acknowledgement over about four seconds, so the stop,
// set at the mark, always comes before the answer is in.
TEST_F(UploadFile, AStopEndsTheUploadUntilAMarkThatShieldsIt) {
  StopFlag stop;
  stop.set();
  // Makes the flag, already set, the stop of this thread for the first upload.
  StopScope scope(&stop);
  int marks = 0;
  UploadSeams seams;
  seams.read_info = printer();
  seams.sending = [&] { ++marks; };
  EXPECT_EQ(failure_of([&] { upload_file(base_, credentials_, write_file(4096), NAME, seams); }),
            UPLOAD_NOT_CONFIRMED);
  EXPECT_EQ(marks, 0);
  // A connection that must not come gives nothing to wait for, so a late one is allowed 100 ms to
  // show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink_->connections(), 0u) << "a stopped upload opens no connection";

  sink_->set_answer(fakes::http_answer(200, R"({"code": 200})"));
  sink_->trickle_answer(std::chrono::milliseconds(50));
  struct Case {
    const char* name;
    bool shield;
    std::string outcome;
  };
  std::size_t connections = 0;
  for (const Case& c : {Case{"shielded", true, "(no failure)"},
                        Case{"not shielded", false, UPLOAD_NOT_CONFIRMED}}) {
    SCOPED_TRACE(c.name);
    // A fresh flag takes the place of the outer one, which is still set and would end the upload
    // before the mark.
    StopFlag later;
    StopScope stopping(&later);
    // Declared out here so that the shield opened inside the callback lasts beyond it, until the
    // answer is in. Being the later of the two scopes, it is also closed first.
    std::optional<StopScope> shielded;
    // Set anew in each round because it refers to that round's flag and shield.
    seams.sending = [&] {
      later.set();
      // A scope without a flag hides the stop that was set a line earlier.
      if (c.shield) shielded.emplace(nullptr);
    };
    EXPECT_EQ(failure_of([&] { upload_file(base_, credentials_, write_file(4096), NAME, seams); }),
              c.outcome);
    // The connection stood in both cases: the stop came at the mark.
    EXPECT_TRUE(sink_->wait_finished(++connections, std::chrono::seconds(10)));
    // How far the unshielded request got before it was stopped is left open.
    if (c.shield) {
      EXPECT_TRUE(sink_->uploads().back().complete);
    }
  }
}

// One reason to refuse a transfer. status_read tells whether the printer is asked at all, which
// separates faults of the name or file from those of the printer's reading. Without a snapshot the
// printer is idle and advertises its own service.
struct RefusalCase {
  std::string name;
  std::string filename;
  std::uintmax_t size;  // a sparse file of this size; no file at all when -1
  std::string message;
  bool status_read;
  std::function<StatusSnapshot(const std::string& base)> snapshot = {};
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

StatusSnapshot reading_of(const std::string& state, std::optional<std::string> url) {
  return {Json{{"jobState", state}, {"observedAt", 1}}, std::move(url)};
}

class UploadRefusal : public UploadFile, public testing::WithParamInterface<RefusalCase> {};

TEST_P(UploadRefusal, FailsBeforeTheUploadServiceHearsAnything) {
  const RefusalCase& c = GetParam();
  fs::path file = folder_ / "job.gcode";
  if (c.size != static_cast<std::uintmax_t>(-1)) {
    // Creates an empty file and then stretches it, so even the largest permitted size needs no
    // such amount of data to be written.
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, c.size);
  }
  UploadInfoReader reader = [&](const std::string& url, const Credentials&) {
    // Counted before the snapshot is made, so a reading that throws counts as well.
    ++status_reads_;
    return c.snapshot ? c.snapshot(base_) : reading_of("idle", url + "/gcode_upload?s=" + TOKEN);
  };
  std::string outcome = upload(file, reader, UPLOAD_WAIT, c.filename);
  EXPECT_EQ(outcome, c.message);
  // Zero for a bad name or size shows that these are tested before the printer is asked.
  EXPECT_EQ(status_reads_, c.status_read ? 1 : 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink_->connections(), 0u);
}

// The largest value of the type, which the test takes as "create no file".
const std::uintmax_t NO_FILE = static_cast<std::uintmax_t>(-1);
const std::uintmax_t MAX = static_cast<std::uintmax_t>(MAX_BYTES);

// The size limit is tried on both sides: MAX + 1 is refused for its size, while MAX gets as far as
// the status reading and is refused because the printer is busy, so the huge file is never sent.
INSTANTIATE_TEST_SUITE_P(
    Refusals, UploadRefusal,
    testing::Values(RefusalCase{"upper_case_name", "0123ABCD-0000-4000-8000-00000000beef.gcode", 10,
                                INVALID_TRANSFER_FILENAME, false},
                    RefusalCase{"archive_name", "0123abcd-0000-4000-8000-00000000beef.gcode.3mf",
                                10, INVALID_TRANSFER_FILENAME, false},
                    RefusalCase{"empty_file", NAME, 0, INVALID_TRANSFER_SIZE, false},
                    RefusalCase{"one_byte_too_large", NAME, MAX + 1, INVALID_TRANSFER_SIZE, false},
                    RefusalCase{"missing_file", NAME, NO_FILE, INVALID_TRANSFER_SIZE, false},
                    // The largest file passes the size rule and reaches the state test.
                    RefusalCase{"largest_file_while_printing", NAME, MAX, WAIT_FOR_IDLE, true,
                                [](const std::string& base) {
                                  return reading_of("printing", base + "/gcode_upload?s=" + TOKEN);
                                }},
                    RefusalCase{"no_job_state", NAME, 10, WAIT_FOR_IDLE, true,
                                [](const std::string& base) {
                                  // A reading without a jobState is treated like a busy printer.
                                  return StatusSnapshot{Json{{"nozzleC", 20}, {"observedAt", 1}},
                                                        base + "/gcode_upload?s=" + TOKEN};
                                }},
                    RefusalCase{
                        "no_upload_service", NAME, 10, NO_UPLOAD_SERVICE, true,
                        [](const std::string&) { return reading_of("idle", std::nullopt); }},
                    RefusalCase{"other_upload_host", NAME, 10, UPLOAD_SERVICE_MISMATCH, true,
                                [](const std::string& base) {
                                  return reading_of("idle",
                                                    base.substr(0, base.rfind('.')) +
                                                        ".21:18910/gcode_upload?s=" + TOKEN);
                                }},
                    RefusalCase{"status_read_failed", NAME, 10, STATUS_CONNECTION_FAILED, true,
                                [](const std::string&) -> StatusSnapshot {
                                  throw KobraStatusError(STATUS_CONNECTION_FAILED);
                                }}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(UploadFile, AFileThatGrowsWhileSentNeverSendsMoreThanItsMeasuredSize) {
  std::size_t size = 2 * 1048576 + 524288;
  fs::path file = write_file(size, 'a');
  // Runs during the status reading, when the size is already taken. The added Z's occur nowhere
  // else in the body, so a single one would betray a read past the measured size.
  auto grow = [&] {
    std::ofstream(file, std::ios::binary | std::ios::app) << std::string(4096, 'Z');
  };
  EXPECT_EQ(upload(file, printer("idle", grow), std::chrono::seconds(5)), UPLOAD_NOT_CONFIRMED);
  ASSERT_TRUE(sink_->wait_finished(1, std::chrono::seconds(10)));
  auto uploads = sink_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  Request request(uploads[0].bytes);
  EXPECT_EQ(request.header("Content-Length"), std::to_string(size + 425));
  EXPECT_FALSE(uploads[0].complete);
  // At most the 360 bytes in front and the measured content: the closing boundary must not follow,
  // as it would make the request look whole.
  EXPECT_LE(request.body.size(), size + 360);
  EXPECT_EQ(request.body.find('Z'), std::string::npos);
}

TEST_F(UploadFile, AFileThatShrinksWhileSentFailsBeforeTheClosingBoundary) {
  std::size_t size = 2 * 1048576 + 524288;
  fs::path file = write_file(size, 'a');
  // Takes away one mebibyte after the size was measured, so 1572864 of the announced 2621440 bytes
  // remain.
  auto shrink = [&] { fs::resize_file(file, size - 1048576); };
  EXPECT_EQ(upload(file, printer("idle", shrink), std::chrono::seconds(5)), UPLOAD_NOT_CONFIRMED);
  ASSERT_TRUE(sink_->wait_finished(1, std::chrono::seconds(10)));
  auto uploads = sink_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  Request request(uploads[0].bytes);
  // Every byte still in the file went out, and nothing after it.
  EXPECT_EQ(request.body.size(), 360 + size - 1048576);
  // Skips the 360 bytes of form text; after them nothing but the file's a's may stand, so a
  // closing boundary would be found here.
  EXPECT_EQ(request.body.find_first_not_of('a', 360), std::string::npos);
}

}  // namespace
}  // namespace vx::kobra
