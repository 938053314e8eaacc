#include "enricher/page/phones.h"

#include <gtest/gtest.h>

#include <tuple>

namespace enricher {
namespace {

TEST(CleanPhone, AcceptsWithDisplayFormAndKey) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"+44 (0)20  7946 0000", "+44 (0)20 7946 0000", "4402079460000"},
      {" 555-123-4567.", "555-123-4567", "5551234567"},
      {"(555) 123-4567", "(555) 123-4567", "5551234567"},
      {"1234567", "1234567", "1234567"},
      {"+1\t800\n555 0199", "+1 800 555 0199", "18005550199"},
      {"+44\xC2\xA0" "20\xC2\xA0" "7946\xC2\xA0" "0958", "+44 20 7946 0958", "442079460958"},
      {"(415)\xC2\xA0" "555-0132", "(415) 555-0132", "4155550132"},
      {"\xC2\xA0+33\xE2\x80\xAF" "1\xE2\x80\xAF\xE2\x80\xAF" "42 68 53 00\xC2\xA0", "+33 1 42 68 53 00", "33142685300"},
      // not the shape of a map position: several points, or fewer than six decimals
      {"+44.20.7946.0958", "+44.20.7946.0958", "442079460958"},
      {"+420.12345", "+420.12345", "42012345"},
      // Found by fuzzing: punctuation behind a blank at the end; the display
      // form must clean to itself.
      {"555-123-4567. .", "555-123-4567", "5551234567"},
      {"+1 555 123 4567 ; .", "+1 555 123 4567", "15551234567"},
  };
  for (const auto& [in, display, key] : cases) {
    std::optional<CleanPhoneResult> got = cleanPhone(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(got->display, display) << in;
    std::optional<CleanPhoneResult> again = cleanPhone(got->display);
    ASSERT_TRUE(again.has_value()) << in;
    EXPECT_EQ(again->display, display) << in;
    EXPECT_EQ(got->key, key) << in;
  }
}

TEST(CleanPhone, Rejects) {
  const std::string rejected[] = {
      "",
      "+1 (555) 123-4567 ext. 12345",  // 29 bytes
      "2024-01-15", "15/01/2024", "2.10.150.3000", "(555 123-4567", "5551234567",
      "111-111-1111", "123-456-7890", "0123456789", "123456789", "9876543210",
      "123456", "1234567890123456", "+1 234 567 890 123 456",
      // map positions
      "+48.858370", "+2.294481", "-74.044502", "51.5007292", "+139.7454329",
      // a no-break space is a blank, not a digit
      "\xC2\xA0\xC2\xA0" "123456\xC2\xA0",
      // Found by fuzzing: control bytes that a tel: link's escapes can carry.
      std::string("555\0" "123-4567", 12), "555\v123\v4567", "555-123-4567\x7f" "1",
  };
  for (const std::string& in : rejected) EXPECT_FALSE(cleanPhone(in).has_value()) << in;
}

// A tel: link declares a number: ten or more digits without separators are
// taken there, while the other rules still hold.
TEST(CleanPhone, TelLinksNeedNoSeparators) {
  const std::pair<std::string, bool> cases[] = {
      {"4155550132", true},  {"14155550132", true}, {"01132770634", true},
      {"+4155550132", true}, {"1234567890", false}, {"2024-01-15", false},
      {"+48.858370", false}, {"123456", false},     {"1234567890123456", false},
  };
  for (const auto& [in, accepted] : cases) {
    std::optional<CleanPhoneResult> tel = cleanPhone(in, PhoneSource::kTelLink);
    EXPECT_EQ(tel.has_value(), accepted) << in;
    if (tel) {
      EXPECT_EQ(tel->display, in);
    }
    const bool bareRun = in.find_first_not_of("0123456789") == std::string::npos && in.size() >= 10;
    EXPECT_EQ(cleanPhone(in).has_value(), accepted && !bareRun) << in;
  }
}

TEST(Ordering, DedupePhoneMapPrefersTheCountryCode) {
  PhoneMap phones = {{"5551234567", "555-123-4567"},
                     {"15551234567", "+1 555 123 4567"},
                     {"4155550100", "(415) 555-0100"},
                     {"442079460000", "+44 20 7946 0000"}};
  EXPECT_EQ(dedupePhoneMap(phones),
            (std::vector<std::string>{"(415) 555-0100", "+1 555 123 4567", "+44 20 7946 0000"}));
  EXPECT_FALSE(phones.contains("5551234567"));
  PhoneMap empty;
  EXPECT_TRUE(dedupePhoneMap(empty).empty());
}

}  // namespace
}  // namespace enricher
