// The form upload byte for byte as it leaves the connector. A parsing server
// would forgive small faults in the form, so this peer reads the raw request
// from a socket and answers like OctoPrint.
#include "fakes/raw_peer.h"
#include "gateway_test_support.h"
#include "gateways/gateway.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

namespace vx::test {
namespace {

// Accepts one connection on 127.0.0.1, reads one request with a
// Content-Length body and answers `reply` with status 201.
class RawPeer {
 public:
  // port_ is filled in before the thread starts, and the socket already listens when the
  // constructor returns, so a client may connect before serve() reaches accept.
  explicit RawPeer(std::string reply) : reply_(std::move(reply)) {
    listener_ = fakes::listen_on_loopback(&port_);
    request_ = std::async(std::launch::async, [this] { return serve(); });
  }
  // The shutdown wakes a serve() still blocked in accept, which close alone would not do on Linux.
  // request_ is declared last and so destroyed first: its destructor waits for the thread while
  // the other members still exist.
  ~RawPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request as received (head and body), once it is complete.
  std::string request() { return request_.get(); }

 private:
  std::string serve() {
    int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return {};
    std::string data;
    char buffer[65536];
    // npos means the length is not known yet. No size reaches it, so reading goes on until the
    // head is complete.
    std::size_t expected = std::string::npos;
    while (data.size() < expected) {
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      auto head_end = data.find("\r\n\r\n");
      if (expected == std::string::npos && head_end != std::string::npos) {
        // The 18 skips the CRLF and "Content-Length: ". A match beyond the head, or none, counts
        // as an empty body. With head_end at 200 and a length of 50, 254 bytes are awaited.
        auto at = data.find("\r\nContent-Length: ");
        expected = head_end + 4 + (at < head_end ? std::stoul(data.substr(at + 18)) : 0);
      }
    }
    std::string answer =
        "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(reply_.size()) + "\r\nConnection: close\r\n\r\n" + reply_;
    ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(connection);
    return data;
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::future<std::string> request_;
};

TEST(FormUploadWire, IsExactlyTheFormAroundTheFileWithTheHeadersInOrder) {
  RawPeer peer(R"({"files": {"local": {"path": "x.gcode"}}})");
  TempDir temp;
  std::string bytes;
  // 32 full receive buffers and 11 bytes more, so the request cannot arrive in a single recv.
  auto file = temp.random_file("f", 2 * 1048576 + 11, &bytes);

  EXPECT_EQ(make_gateway(record_for("octoprint", peer.origin() + "/base", "k"))
                ->upload(file, JOB_NAME)
                .path,
            "x.gcode");

  // Blocks until serve() returns. The future gives its value only once, so the request is kept
  // here.
  std::string request = peer.request();
  auto head_end = request.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Keeps the CRLF of the last header line but not the blank line, as expected_head ends.
  std::string head = request.substr(0, head_end + 2);
  std::string body = request.substr(head_end + 4);

  auto mark = head.find("boundary=");
  ASSERT_NE(mark, std::string::npos);
  // 41 characters are the 9 of the prefix and 32 more. A boundary of another length would fail the
  // comparisons below.
  std::string boundary = head.substr(mark + 9, 41);
  EXPECT_EQ(boundary.rfind("Vorlantix", 0), 0u);

  const std::string expected_body =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"select\"\r\n\r\nfalse\r\n" +
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"print\"\r\n\r\nfalse\r\n" +
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
      JOB_NAME + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" +
      boundary + "--\r\n";
  // Not EXPECT_EQ, which would print two bodies of 2 MB on a failure.
  EXPECT_TRUE(body == expected_body) << "body of " << body.size() << " bytes differs";

  const std::string expected_head =
      "POST /base/api/files/local HTTP/1.1\r\n"
      "Host: " +
      peer.origin().substr(7) +
      "\r\n"
      "Accept-Encoding: identity\r\n"
      "Content-Type: multipart/form-data; boundary=" +
      boundary +
      "\r\n"
      "Content-Length: " +
      std::to_string(expected_body.size()) +
      "\r\n"
      "X-Api-Key: k\r\n";
  EXPECT_EQ(head, expected_head);
}

}  // namespace
}  // namespace vx::test
