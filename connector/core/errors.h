// The connector's failure kinds. Every layer throws these; the boundaries that
// talk to the user (pairing, the agent loop, job execution, the window, the
// edges of a Kobra X session) turn anything but a ConnectorError into a fixed
// sentence of their own.
#pragma once

#include "status_line.h"

#include <stdexcept>
#include <string>

namespace vx {

// Carries a finished sentence for the user, and its class as a status line;
// outer layers show it unchanged.
class ConnectorError : public std::runtime_error {
 public:
  explicit ConnectorError(const std::string& sentence, LineClass line_class = LineClass::note)
      : std::runtime_error(sentence), line_class_(line_class) {}
  LineClass line_class() const { return line_class_; }
  StatusLine line() const { return {what(), line_class_}; }

 private:
  LineClass line_class_;
};

// A body that had to be JSON is not; the text is the parser's wording.
class MalformedJsonError : public ConnectorError {
 public:
  explicit MalformedJsonError(const std::string& wording) : ConnectorError(wording) {}
};

// The Kobra X adapter's kind of ConnectorError.
class KobraStatusError : public ConnectorError {
 public:
  explicit KobraStatusError(const std::string& sentence, LineClass line_class = LineClass::note)
      : ConnectorError(sentence, line_class) {}
};

// The pairing kept for a printer no longer holds: the printer shows another
// certificate than the pinned one, or refuses the credentials it issued.
// Only the printer's pairing again mends it, so the running connection shows
// this sentence in place of its general error line. It takes only a fixed
// sentence (a constant), never text built from a reply.
class StalePairingError : public KobraStatusError {
 public:
  StalePairingError(const char* sentence, LineClass line_class)
      : KobraStatusError(sentence, line_class) {}
};

// A reply over a size limit: its body, or its headers and trailers.
class ReplyTooLargeError : public ConnectorError {
 public:
  explicit ReplyTooLargeError(const std::string& sentence) : ConnectorError(sentence) {}
};

// The peer answered with a status outside 200 to 299.
class HttpStatusError : public std::runtime_error {
 public:
  explicit HttpStatusError(long status)
      : std::runtime_error("HTTP status " + std::to_string(status)), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// Refused, unreachable, timed out, or failed TLS. The text is the client
// library's generic wording and never names an address.
class NetworkError : public std::runtime_error {
 public:
  explicit NetworkError(const std::string& what) : std::runtime_error(what) {}
};

// No answer within the time limit: the connection attempt's, the whole
// exchange's, or the wait for the next bytes.
class TimedOutError : public NetworkError {
 public:
  explicit TimedOutError(const std::string& what) : NetworkError(what) {}
};

// The peer took the connection and then broke it off (a reset) before its
// answer was complete.
class ConnectionDroppedError : public NetworkError {
 public:
  explicit ConnectionDroppedError(const std::string& what) : NetworkError(what) {}
};

// The peer took the connection, but what came back is no HTTP reply: no
// status line, a status line or header that cannot be read, or nothing at all
// before it hung up. Callers that only need to know the exchange failed treat
// it as the NetworkError it is; one that tells a printer that is off from a
// port answering something else catches this first.
class NotHttpReplyError : public NetworkError {
 public:
  explicit NotHttpReplyError(const std::string& sentence) : NetworkError(sentence) {}
};

// A body moved slower than its transfer's rate floor (core/rate_floor.h):
// the peer is live but too slow to wait for, so it is not tried again.
class TooSlowError : public NetworkError {
 public:
  TooSlowError() : NetworkError("The transfer was too slow.") {}
};

// The thread's stop flag was set while it waited on the network (see
// StopScope); nothing more was read or sent.
class StoppedError : public NetworkError {
 public:
  StoppedError() : NetworkError("Stopped.") {}
};

// The file system or sealing failed.
class StorageError : public std::runtime_error {
 public:
  explicit StorageError(const std::string& what) : std::runtime_error(what) {}
};

// The key that seals the settings may be read or changed by other accounts;
// its what() says what to mend.
class UnsafeKeyError : public StorageError {
 public:
  using StorageError::StorageError;
};
inline constexpr const char* KEY_NOT_PRIVATE =
    "The key that seals the connector's settings (vorlantix-connector/seal.key in your "
    "configuration folder) can be read or changed by other accounts. Make it yours alone "
    "(chmod 700 on the folder, chmod 600 on the key), and pair again if others may have read it.";

// Any other failure: a reply member of the wrong JSON type, a missing file, a
// damaged archive. It carries no sentence for the user; callers treat it like
// a network failure.
class PlainFailure : public std::runtime_error {
 public:
  explicit PlainFailure(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace vx
