/*
 * Checks the text helpers byte by byte: trimming, UTF-8 repair and validation, UTF-16 conversion
 * and lower-casing. Non-ASCII input and results are spelled as hex escapes, so the expectations do
 * not depend on the encoding of the source. Malformed input gets as much attention as good input,
 * because the helpers must either keep it as content (trimming) or turn it into U+FFFD (repair,
 * conversion, LowerUTF8).
 */
#include "enricher/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace enricher {
namespace {

TEST(Text, TrimUnicodeSpaceTakesOnlyWellFormedSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  example.com\t\n", "example.com"},
      {"\xC2\xA0" "example.com" "\xE2\x80\xAF", "example.com"},       // U+00A0, U+202F
      {"\xE3\x80\x80" "a b" "\xE2\x80\x8A", "a b"},                    // U+3000, U+200A
      {"\xE2\x80" "example.com", "\xE2\x80" "example.com"},            // cut sequence: content
      {"example.com" "\xE2\x80", "example.com" "\xE2\x80"},
      {"\xE2\x80\x41", "\xE2\x80\x41"},                                // no continuation byte
      {" \xC2\xA0 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.want) << c.in;
}

TEST(Text, RepairAndValidity) {
  EXPECT_EQ(repairUTF8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(repairUTF8("caf\xE9!"), "caf\xEF\xBF\xBD!");
  // An overlong form of NUL: neither byte can stand in well-formed UTF-8, so there is one U+FFFD
  // per byte, not one for the pair.
  EXPECT_EQ(repairUTF8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // F4 90 would start a code point above U+10FFFF, so all four bytes are replaced singly. The
  // replace call swaps out the four question marks, leaving just the twelve expected bytes.
  EXPECT_EQ(repairUTF8("\xF4\x90\x80\x80"), std::string(4, '?').replace(0, 4, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"));
  EXPECT_TRUE(isValidUTF8("plain \xE2\x82\xAC"));
  // These bytes would encode the surrogate U+D800, which UTF-8 does not allow.
  EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));
}

TEST(Text, UTF16ToUTF8) {
  using namespace std::string_literals;
  // The s suffix on the rows keeps embedded zero bytes; a plain literal would end at the first
  // one.
  struct Case {
    std::string le;  // little-endian units; the big-endian case swaps each pair
    std::string want;
  } cases[] = {
      {"<\0p\0>\0"s, "<p>"},
      {"\xE9\0"s, "\xC3\xA9"},                                 // U+00E9
      {"\xAC\x20"s, "\xE2\x82\xAC"},                             // U+20AC
      {"\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},                // U+1F600 as a surrogate pair
      {"\x3D\xD8" "a\0"s, "\xEF\xBF\xBD" "a"},                  // high surrogate alone
      {"\x00\xDE" "a\0"s, "\xEF\xBF\xBD" "a"},                  // low surrogate alone
      {"a\0\x3D\xD8"s, "a\xEF\xBF\xBD"},                       // high surrogate at the end
      {"a\0b"s, "a"},                                          // odd byte at the end
      {"\0\0"s, "\0"s},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16ToUTF8(c.le, false), c.want) << c.want;
    std::string be = c.le;
    // The bound i + 1 < size leaves an odd last byte where it is, so "a\0b" tests a cut unit in
    // both byte orders.
    for (size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    EXPECT_EQ(utf16ToUTF8(be, true), c.want) << c.want;
  }
}

TEST(Text, CaseMappings) {
  EXPECT_EQ(asciiLower("MiXeD \xC3\x89 0123456789ABCDEFGHIJ"), "mixed \xC3\x89 0123456789abcdefghij");
  // U+0130 becomes a plain "i" with no combining dot, and the lone capital sigma becomes U+03C3,
  // not the final form.
  EXPECT_EQ(LowerUTF8("\xC3\x89T\xC3\x89 \xC4\xB0 \xCE\xA3"), "\xC3\xA9t\xC3\xA9 i \xCF\x83");
  EXPECT_EQ(LowerUTF8("a\xFFz"), "a\xEF\xBF\xBDz");
  EXPECT_TRUE(startsWithLowerASCII("HTTPS://x", "https://"));
  EXPECT_FALSE(startsWithLowerASCII("http", "https"));
  EXPECT_EQ(trimASCIISpace("\t x \r\n"), "x");
  EXPECT_EQ(trimChars("..x..", "."), "x");
  EXPECT_EQ(trimChars("...", "."), "");
}

}  // namespace
}  // namespace enricher
