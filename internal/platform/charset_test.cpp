/*
 * Tests label classification and conversion through the public interface alone, so the same
 * expectations serve the iconv and the Windows converter. Samples cover single-byte and
 * double-byte encodings, with input and expected UTF-8 written as hex escapes. Refusals and a
 * truncated character have tests of their own.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/charset.h"

namespace platform {
namespace {

TEST(Charset, ClassifiesLabelsAsPagesWriteThem) {
  struct Case {
    const char* label;
    CharsetKind kind;
  } cases[] = {
      {"UTF-8", CharsetKind::kUTF8},          {" utf8 ", CharsetKind::kUTF8},
      {"\"windows-1252\"", CharsetKind::kLegacy}, {"ISO-8859-1", CharsetKind::kLegacy},
      {"Shift_JIS", CharsetKind::kLegacy},    {"koi8-r", CharsetKind::kLegacy},
      {"", CharsetKind::kUnknown},            {"x-no-such-thing", CharsetKind::kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyCharset(c.label), c.kind) << c.label;
}

// The defined characters of each encoding: the same on both systems.
TEST(Charset, ConvertsLegacyTextToUTF8) {
  // Some literals are split, as in "Stra\xDF" "e", because a hex escape would otherwise take the
  // following "e" as another digit.
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  } cases[] = {
      {"windows-1252", "Caf\xE9 \x80 \x93M\xFCller\x94", "Caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9CM\xC3\xBCller\xE2\x80\x9D"},
      {"iso-8859-1", "Stra\xDF" "e", "Stra\xC3\x9F" "e"},
      {"ISO-8859-2", "\xA3\xF3" "d\xBC", "\xC5\x81\xC3\xB3" "d\xC5\xBA"},
      {"iso-8859-15", "\xA4", "\xE2\x82\xAC"},
      {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"Shift_JIS", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"euc-kr", "\xC7\xD1\xB1\xB9", "\xED\x95\x9C\xEA\xB5\xAD"},
      {"gbk", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"big5", "\xA4\xA4\xA4\xE5", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"windows-1252", "plain ASCII", "plain ASCII"},
      {"windows-1252", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = ConvertToUTF8(c.label, c.in);
    // Empty input must also give a value: an empty string, not nullopt.
    ASSERT_TRUE(got.has_value()) << c.label;
    EXPECT_EQ(*got, c.want) << c.label;
  }
}

TEST(Charset, RefusesWhatItCannotConvert) {
  // UTF-8 is refused although it is known, since only kLegacy labels are converted. Callers need
  // ClassifyCharset to tell this case from an unknown label.
  EXPECT_FALSE(ConvertToUTF8("utf-8", "abc").has_value());
  EXPECT_FALSE(ConvertToUTF8("x-unknown", "abc").has_value());
}

// A Shift_JIS lead byte with nothing after it is one replacement character.
TEST(Charset, CutSequenceBecomesReplacementCharacter) {
  std::optional<std::string> got = ConvertToUTF8("shift_jis", "ab\x93");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->starts_with("ab")) << *got;
  // Looks for the replacement character anywhere instead of comparing the whole string, so the
  // test does not fix what else follows "ab".
  EXPECT_NE(got->find("\xEF\xBF\xBD"), std::string::npos) << *got;
}

}  // namespace
}  // namespace platform
