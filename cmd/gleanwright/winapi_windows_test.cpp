// The UTF-8/UTF-16 conversion at the platform boundary. Plain C++: runs on Linux
// (with the sanitizers) and inside the Windows UI test.

#include "winapi_windows.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

TEST(Utf, ConversionsAtTheBoundary) {
  struct c {
    std::string in;
    std::u16string want;
  };
  const std::vector<c> cases = {
      {"", u""},
      {"plain", u"plain"},
      {"Gr\xC3\xBC\xC3\x9F" "e", u"Gr\u00FC\u00DF" "e"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xEF\xBB\xBFx", u"\uFEFFx"},                   // a BOM is text like any other
      {"a\xE9z", u"a\uFFFDz"},                          // a Latin-1 byte
      {"\xE2\x82", u"\uFFFD"},                          // cut sequence: one replacement
      {"\xE2\x82z", u"\uFFFDz"},                        // ...that never eats the next byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                    // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},          // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\x80\xBF", u"\uFFFD\uFFFD"},                    // lone continuation bytes
      {"\xF0\x9F\x98", u"\uFFFD"},
  };
  for (const auto& t : cases) {
    auto got = utf8ToUtf16(t.in);
    ASSERT_TRUE(got.has_value()) << t.in;
    EXPECT_EQ(*got, t.want) << t.in;
  }
  EXPECT_FALSE(utf8ToUtf16(std::string("a\0b", 3)).has_value());
  EXPECT_FALSE(utf8ToUtf16(std::string(1, '\0')).has_value());
  EXPECT_EQ(utf8ToUtf16KeepNul(std::string("a\0b\0", 4)), std::u16string(u"a\0b\0", 4));

  EXPECT_EQ(utf16ToUtf8(u"Gr\u00FC\u00DF" "e \U0001F600"), "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  EXPECT_EQ(utf16ToUtf8(std::u16string(u"ab\0cd", 5)), "ab");
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

// Whatever bytes go in, what comes back is well-formed UTF-8 that converts
// back to itself; well-formed input comes back unchanged.
TEST(Utf, ArbitraryBytesBecomeStableText) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(1, 255), len(0, 40);
  for (int i = 0; i < 20000; ++i) {
    std::string in(static_cast<size_t>(len(rng)), ' ');
    for (char& ch : in) ch = static_cast<char>(byte(rng));
    const auto w = utf8ToUtf16(in);
    ASSERT_TRUE(w.has_value());
    const std::string out = utf16ToUtf8(*w);
    const auto w2 = utf8ToUtf16(out);
    ASSERT_TRUE(w2.has_value());
    ASSERT_EQ(*w2, *w);
    ASSERT_EQ(utf16ToUtf8(*w2), out);
  }
  // Random well-formed text: every scalar value survives both ways.
  std::uniform_int_distribution<uint32_t> scalar(1, 0x10FFFF);
  for (int i = 0; i < 2000; ++i) {
    std::u16string w;
    for (int k = 0; k < 16; ++k) {
      uint32_t cp = scalar(rng);
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      if (cp < 0x10000) {
        w.push_back(static_cast<char16_t>(cp));
      } else {
        w.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        w.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      }
    }
    const auto back = utf8ToUtf16(utf16ToUtf8(w));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, w);
  }
}

}  // namespace
