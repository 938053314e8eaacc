#include "enricher/page/visible_text.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>

#include "enricher/input/normalize.h"
#include "enricher/text/htmlentities.h"
#include "enricher/text/text.h"

namespace enricher {
namespace {

TEST(CleanText, CollapsesAndCuts) {
  EXPECT_EQ(cleanText("  <b>Caf&eacute;</b>\n\t au   lait ", 100), "Caf\xC3\xA9 au lait");
  EXPECT_EQ(cleanText("abc def", 4), "abc");
  EXPECT_EQ(cleanText("&nbsp;x&nbsp;", 10), "\xC2\xA0x\xC2\xA0");
  EXPECT_EQ(cleanText("", 10), "");

  // The hand-written passes against the patterns they stand for.
  static const RE2 tag(R"(<[^>]+>)", bytePatternOptions());
  static const RE2 space(R"(\s+)", bytePatternOptions());
  auto byPatterns = [](std::string_view text, size_t maxBytes) {
    std::string s(text);
    RE2::GlobalReplace(&s, tag, " ");
    s = decodeHTMLEntities(s);
    RE2::GlobalReplace(&s, space, " ");
    s = std::string(trimASCIISpace(s));
    if (s.size() > maxBytes) {
      // The cut backs up over at most three continuation bytes.
      size_t cut = maxBytes;
      while (cut > 0 && maxBytes - cut < 3 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
      if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = maxBytes;
      s = std::string(trimASCIISpace(s.substr(0, cut)));
    }
    return s;
  };
  static const char* const kPieces[] = {"<", ">", "<>", "<a>", " ", "\t", "\n", "\v", "\f", "\r",
                                        "&amp;", "&lt;b&gt;", "x", "\xE9", "&nbsp;", "&#9;", "ab"};
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) text += kPieces[rng() % std::size(kPieces)];
    const size_t maxBytes = rng() % 10;
    ASSERT_EQ(cleanText(text, maxBytes), byPatterns(text, maxBytes)) << text << " " << maxBytes;
  }
}

}  // namespace
}  // namespace enricher
