// A sentence the user reads, named by its id (sentence_ids.h). The words are
// the catalogue's (catalogue.cpp), in the connector's language: a layer
// names the sentence it means and never holds its words, and rewording one
// rebuilds the catalogue alone. A Sentence reads as its text wherever a C
// string is expected.
//
// Thread-safety: the catalogue is constant; any thread may read it.
#pragma once

#include "sentence_ids.h"

#include <ostream>
#include <string>
#include <string_view>

namespace vx {

// The words of `id`: a NUL-terminated text that lives as long as the
// program.
const char* sentence_text(SentenceId id);

class Sentence {
 public:
  constexpr explicit Sentence(SentenceId id) : id_(id) {}
  constexpr SentenceId id() const { return id_; }
  operator const char*() const { return sentence_text(id_); }
  operator std::string() const { return sentence_text(id_); }
  std::string_view view() const { return sentence_text(id_); }
  std::string str() const { return sentence_text(id_); }
  constexpr bool operator==(const Sentence&) const = default;

 private:
  SentenceId id_;
};

inline bool operator==(std::string_view text, Sentence sentence) {
  return text == sentence.view();
}

inline std::string operator+(const std::string& text, Sentence sentence) {
  return text + sentence.view().data();
}
inline std::string operator+(Sentence sentence, const std::string& text) {
  return sentence.str() + text;
}

inline std::ostream& operator<<(std::ostream& out, Sentence sentence) {
  return out << sentence.view();
}

}  // namespace vx
