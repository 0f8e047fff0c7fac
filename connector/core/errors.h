// The connector's failure kinds. Every layer throws these (the Kobra X
// adapter adds its own in kobra_errors.h), and each carries
// its FailureCode (failure.h): the boundaries that talk to the user (pairing,
// the agent loop, job execution, the window, the edges of a Kobra X session)
// choose the user's sentence by that code, from a table of their own, and
// show a ConnectorError's own sentence only where their table says so.
#pragma once

#include "texts/sentence.h"

#include "failure_code.h"
#include "status_line.h"
#include "texts/sentence.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace vx {

// The root of the connector's own failures: what went wrong, by code. Its
// what() is technical text, never shown to the user, unless the failure
// says it is a finished sentence (a ConnectorError's, the journal's).
class Failure : public std::runtime_error {
 public:
  Failure(FailureCode code, const std::string& what,
          std::optional<LineClass> sentence_class = std::nullopt)
      : std::runtime_error(what), code_(code), sentence_class_(sentence_class) {}
  // A failure whose what() is the catalogue's sentence, which it keeps by
  // id, so that an edge may render it in its own way.
  Failure(FailureCode code, Sentence sentence, LineClass sentence_class)
      : std::runtime_error(sentence.str()),
        code_(code),
        sentence_class_(sentence_class),
        sentence_(sentence) {}
  FailureCode code() const { return code_; }
  // Set when what() is a sentence for the user, shown as a line of this
  // class.
  std::optional<LineClass> sentence_class() const { return sentence_class_; }
  // The sentence's id, when what() is one of the catalogue's.
  std::optional<Sentence> sentence() const { return sentence_; }

 private:
  FailureCode code_;
  std::optional<LineClass> sentence_class_;
  std::optional<Sentence> sentence_;
};

// Carries a finished sentence for the user, and its class as a status line;
// outer layers show it unchanged. Without a code of its own it is a refusal
// by one of the connector's or the printer's rules.
class ConnectorError : public Failure {
 public:
  explicit ConnectorError(const std::string& sentence, LineClass line_class = LineClass::note,
                          FailureCode code = FailureCode::refused)
      : Failure(code, sentence, line_class) {}
  ConnectorError(FailureCode code, const std::string& sentence,
                 LineClass line_class = LineClass::note)
      : Failure(code, sentence, line_class) {}
  explicit ConnectorError(Sentence sentence, LineClass line_class = LineClass::note,
                          FailureCode code = FailureCode::refused)
      : Failure(code, sentence, line_class) {}
  ConnectorError(FailureCode code, Sentence sentence, LineClass line_class = LineClass::note)
      : Failure(code, sentence, line_class) {}
  LineClass line_class() const { return sentence_class().value_or(LineClass::note); }
  StatusLine line() const { return {what(), line_class()}; }
};

// A body that had to be JSON is not; the text is the parser's wording.
class MalformedJsonError : public ConnectorError {
 public:
  explicit MalformedJsonError(const std::string& wording)
      : ConnectorError(FailureCode::not_json, wording) {}
};

// A reply over a size limit: its body, or its headers and trailers.
class ReplyTooLargeError : public ConnectorError {
 public:
  explicit ReplyTooLargeError(const std::string& sentence)
      : ConnectorError(FailureCode::reply_too_large, sentence) {}
};

// The peer answered with a status outside 200 to 299.
class HttpStatusError : public Failure {
 public:
  explicit HttpStatusError(long status, FailureCode code = FailureCode::http_status)
      : Failure(code, "HTTP status " + std::to_string(status)), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// Refused, unreachable, timed out, or failed TLS. The text is the client
// library's generic wording and never names an address.
class NetworkError : public Failure {
 public:
  explicit NetworkError(const std::string& what, FailureCode code = FailureCode::network)
      : Failure(code, what) {}
};

// No answer within the time limit: the connection attempt's, the whole
// exchange's, or the wait for the next bytes.
class TimedOutError : public NetworkError {
 public:
  explicit TimedOutError(const std::string& what) : NetworkError(what, FailureCode::timed_out) {}
};

// The peer took the connection and then broke it off (a reset) before its
// answer was complete.
class ConnectionDroppedError : public NetworkError {
 public:
  explicit ConnectionDroppedError(const std::string& what)
      : NetworkError(what, FailureCode::dropped) {}
};

// The peer took the connection, but what came back is no HTTP reply: no
// status line, a status line or header that cannot be read, or nothing at all
// before it hung up. Callers that only need to know the exchange failed treat
// it as the NetworkError it is; one that tells a printer that is off from a
// port answering something else catches this first.
class NotHttpReplyError : public NetworkError {
 public:
  explicit NotHttpReplyError(const std::string& sentence)
      : NetworkError(sentence, FailureCode::not_http) {}
};

// A body moved slower than its transfer's rate floor (core/rate_floor.h):
// the peer is live but too slow to wait for, so it is not tried again.
class TooSlowError : public NetworkError {
 public:
  TooSlowError() : NetworkError("The transfer was too slow.", FailureCode::too_slow) {}
};

// The thread's stop flag was set while it waited on the network (see
// StopScope); nothing more was read or sent.
class StoppedError : public NetworkError {
 public:
  StoppedError() : NetworkError("Stopped.", FailureCode::stopped) {}
};

// The file system or sealing failed.
class StorageError : public Failure {
 public:
  explicit StorageError(const std::string& what, FailureCode code = FailureCode::storage,
                        std::optional<LineClass> sentence_class = std::nullopt)
      : Failure(code, what, sentence_class) {}
};

// The key that seals the settings may be read or changed by other accounts;
// its what() says what to mend.
class UnsafeKeyError : public StorageError {
 public:
  explicit UnsafeKeyError(const std::string& what)
      : StorageError(what, FailureCode::key_not_private) {}
};
inline constexpr Sentence KEY_NOT_PRIVATE{SentenceId::core_key_not_private};

// Any other failure: a reply member of the wrong JSON type, a missing file, a
// damaged archive. It carries no sentence for the user; callers treat it like
// a network failure.
class PlainFailure : public Failure {
 public:
  explicit PlainFailure(const std::string& what) : Failure(FailureCode::other, what) {}
};

}  // namespace vx
