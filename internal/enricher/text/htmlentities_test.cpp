#include "enricher/text/htmlentities.h"

#include <gtest/gtest.h>

namespace enricher {
namespace {

struct EntityCase {
  std::string in;
  std::string text;       // decoded as element text
  std::string attribute;  // decoded as an attribute value
};

TEST(HTMLEntities, DecodesAsTheStandardTokenizerDoes) {
  const EntityCase cases[] = {
      {"plain", "plain", "plain"},
      {"a &amp; b", "a & b", "a & b"},
      {"&AMP;&lt;&GT;", "&<>", "&<>"},
      // Legacy names may omit the ";"; in attributes not before "=" or alnum.
      {"&amp", "&", "&"},
      {"&ampx", "&x", "&ampx"},
      {"?a=1&copy=2", "?a=1\xC2\xA9=2", "?a=1&copy=2"},
      {"&copy.", "\xC2\xA9.", "\xC2\xA9."},
      {"&notit;", "\xC2\xACit;", "&notit;"},
      {"&notin;", "\xE2\x88\x89", "\xE2\x88\x89"},
      // Names that need their ";" are not decoded without it.
      {"&hellip", "&hellip", "&hellip"},
      {"&hellip;", "\xE2\x80\xA6", "\xE2\x80\xA6"},
      {"&unknown;", "&unknown;", "&unknown;"},
      // Two code points, and the longest name.
      {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8", "\xE2\x89\x82\xCC\xB8"},
      {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3", "\xE2\x88\xB3"},
      // Numeric forms, with and without ";".
      {"&#64;&#x40;&#X40", "@@@", "@@@"},
      {"&#0064;x", "@x", "@x"},
      {"&#233;", "\xC3\xA9", "\xC3\xA9"},
      {"&#x1F600;", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"&#0;", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"&#xD800;", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"&#x110000;", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"&#99999999999999999999;", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      // 0x80..0x9F: the Windows-1252 replacements; the five holes stay.
      {"&#x80;&#150;&#x9F;", "\xE2\x82\xAC\xE2\x80\x93\xC5\xB8", "\xE2\x82\xAC\xE2\x80\x93\xC5\xB8"},
      {"&#x81;&#x9D;", "\xC2\x81\xC2\x9D", "\xC2\x81\xC2\x9D"},
      // No digits: no reference.
      {"&#;&#x;&#xg;", "&#;&#x;&#xg;", "&#;&#x;&#xg;"},
      {"&", "&", "&"},
      {"&&amp;&", "&&&", "&&&"},
      {"& amp;", "& amp;", "& amp;"},
      // Bytes of other encodings pass through untouched.
      {"caf\xE9 &amp; \xFF", "caf\xE9 & \xFF", "caf\xE9 & \xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeHTMLEntities(c.in), c.text) << c.in;
    EXPECT_EQ(decodeHTMLEntities(c.in, HTMLContext::kAttribute), c.attribute) << c.in;
  }
}

TEST(HTMLEntities, AppendKeepsWhatIsThere) {
  std::string out = "x";
  appendDecodedHTML("&lt;y&gt;", &out);
  EXPECT_EQ(out, "x<y>");
}

}  // namespace
}  // namespace enricher
