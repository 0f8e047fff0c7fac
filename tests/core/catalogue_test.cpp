// The catalogue of sentences: every id has words, and the words are text a
// window and a terminal can show.
#include "core/json.h"
#include "texts/sentence.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace vx {
namespace {

TEST(Catalogue, EverySentenceIsShowableText) {
  const auto count = static_cast<std::size_t>(SentenceId::count_);
  for (std::size_t i = 0; i < count; ++i) {
    const Sentence sentence{static_cast<SentenceId>(i)};
    const std::string_view text = sentence.view();
    SCOPED_TRACE(i);
    EXPECT_FALSE(text.empty());
    EXPECT_NO_THROW(require_utf8(text));
    EXPECT_EQ(text.find('\t'), std::string_view::npos);
    // Placeholders count up from %1 without a gap, so that every argument
    // a caller fills in appears.
    for (char n = '2'; n <= '9'; ++n) {
      if (text.find(std::string{'%', n}) != std::string_view::npos) {
        EXPECT_NE(text.find(std::string{'%', static_cast<char>(n - 1)}), std::string_view::npos)
            << text;
      }
    }
  }
}

}  // namespace
}  // namespace vx
