// A sentence of the window, named by its id: the window renders it from the
// catalogue (texts/sentence.h) as the QString a widget takes, or as the
// text of a status line.
//
// Thread-safety: the catalogue is constant; any thread may read it.
#pragma once

#include "texts/sentence.h"

#include <QString>

#include <ostream>
#include <string>
#include <string_view>

namespace vx {

class WindowText {
 public:
  constexpr explicit WindowText(SentenceId id) : sentence_(id) {}
  // A sentence of a lower layer, shown in the window as well.
  constexpr explicit WindowText(Sentence sentence) : sentence_(sentence) {}
  operator QString() const { return QString::fromUtf8(sentence_text(sentence_.id())); }
  operator std::string() const { return sentence_.str(); }
  std::string_view view() const { return sentence_.view(); }
  constexpr bool operator==(const WindowText&) const = default;

 private:
  Sentence sentence_;
};

// A lower layer's sentence as the window shows it.
inline QString qtext(Sentence sentence) {
  return QString::fromUtf8(sentence_text(sentence.id()));
}

inline bool operator==(std::string_view text, WindowText sentence) {
  return text == sentence.view();
}

inline bool operator==(const QString& text, WindowText sentence) {
  return text == QString(sentence);
}

inline std::ostream& operator<<(std::ostream& out, WindowText sentence) {
  return out << sentence.view();
}

}  // namespace vx
