// The Kobra X adapter's failures beside the connector's own (core/errors.h).
#pragma once

#include "core/errors.h"
#include "texts/sentence.h"

namespace vx {

// The adapter's kind of ConnectorError: a sentence of its own.
class KobraStatusError : public ConnectorError {
 public:
  explicit KobraStatusError(const std::string& sentence, LineClass line_class = LineClass::note,
                            FailureCode code = FailureCode::refused)
      : ConnectorError(code, sentence, line_class) {}
  explicit KobraStatusError(Sentence sentence, LineClass line_class = LineClass::note,
                            FailureCode code = FailureCode::refused)
      : ConnectorError(code, sentence, line_class) {}
};

// The pairing kept for a printer no longer holds: the printer shows another
// certificate than the pinned one, or refuses the credentials it issued.
// Only the printer's pairing again mends it, so the running connection shows
// this sentence in place of its general error line. It takes only a sentence
// of the catalogue, never text built from a reply.
class StalePairingError : public KobraStatusError {
 public:
  StalePairingError(Sentence sentence, LineClass line_class)
      : KobraStatusError(sentence, line_class, FailureCode::stale_pairing) {}
};

}  // namespace vx
