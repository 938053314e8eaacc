#include "enricher/page/jsonld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "enricher/page/extract_testing.h"

namespace enricher {
namespace {

TEST(WalkJSONLD, MembersAndDepth) {
  std::string company;
  Strings emails, phones;
  std::set<std::string> socials;
  auto walk = [&](const nlohmann::json& j) {
    walkJSONLD(j, company, [&](std::string_view e) { emails.emplace_back(e); },
               [&](std::string_view p) { phones.emplace_back(p); }, socials);
  };
  walk(nlohmann::json::parse(R"({"@type":"Corporation","name":"A","sameAs":["https://github.com/acme","nope",3],
        "email":"x@acme.com","telephone":5,"founder":{"@type":"Store","name":"Acme Store","email":"f@acme.com"}})"));
  EXPECT_EQ(company, "Acme Store");  // "A" is too short
  EXPECT_EQ(emails, (Strings{"x@acme.com", "f@acme.com"}));
  EXPECT_TRUE(phones.empty());
  EXPECT_EQ(socials, (std::set<std::string>{"https://github.com/acme"}));

  // Hostile nesting: parsed and walked without exhausting the stack.
  std::string deep = std::string(100000, '[') + R"({"email":"deep@acme.com"})" + std::string(100000, ']');
  emails.clear();
  nlohmann::json j = nlohmann::json::parse(deep, nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  walk(j);
  EXPECT_TRUE(emails.empty());
  pageSignals s = extractAt("https://acme.com/", "<script type=\"application/ld+json\">" + deep + "</script>");
  EXPECT_TRUE(s.BusinessEmails.empty());

  // A node 64 levels down is still read, members and "sameAs" elements
  // included; one level further it is not.
  for (int levels : {64, 65}) {
    const std::string nested = std::string(levels, '[') +
                               R"({"email":"edge@acme.com","sameAs":["https://github.com/edge"]})" +
                               std::string(levels, ']');
    s = extractAt("https://acme.com/", "<script type=\"application/ld+json\">" + nested + "</script>");
    EXPECT_EQ(s.BusinessEmails, levels == 64 ? Strings{"edge@acme.com"} : Strings{}) << levels;
    EXPECT_EQ(s.Socials, levels == 64 ? Strings{"https://github.com/edge"} : Strings{}) << levels;
  }
}

TEST(ExtractPageSignals, JSONLDBlocks) {
  auto block = [](const std::string& json) {
    return "<script type=\"application/ld+json\">" + json + "</script>";
  };
  std::string body = block("{not json") + block(R"({"email":"a1@acme.com"})") +
                     block("{\"@type\":\"Organization\",\"name\":\"Caf\xE9\",\"email\":\"a2@acme.com\"}");
  for (int i = 3; i <= 11; ++i) body += block(R"({"email":"a)" + std::to_string(i) + R"(@acme.com"})");
  pageSignals s = extractAt("https://acme.com/", body);
  // The broken block counts among the first ten; the eleventh and twelfth are ignored.
  EXPECT_EQ(s.BusinessEmails.size(), 9u);
  EXPECT_EQ(s.BusinessEmails.front(), "a1@acme.com");
  EXPECT_EQ(std::count(s.BusinessEmails.begin(), s.BusinessEmails.end(), "a10@acme.com"), 0);
  EXPECT_EQ(s.CompanyName, "Caf\xEF\xBF\xBD");
}

// JSON-LD as sites ship it: the forms a browser's script would not mind are
// read; what is still not JSON is skipped.
TEST(ExtractPageSignals, JSONLDAsSitesShipIt) {
  const std::pair<std::string, bool> cases[] = {
      {"<script type=application/ld+json>{\"email\":\"a@acme.com\"}</script>", true},
      {"<script type=\"application/ld+json\">{\"name\":\"Acme\nWidgets\",\"email\":\"a@acme.com\"}</script>", true},
      {"<script type=\"application/ld+json\">{\"description\":\"a\tb\x01\",\"email\":\"a@acme.com\"}</script>", true},
      {"<script type=\"application/ld+json\">{\"email\":\"a@acme.com\",}</script>", true},
      {"<script type=\"application/ld+json\">[{\"email\":\"a@acme.com\"} , ]</script>", true},
      {"<script type=\"application/ld+json\">// structured data\n{\"email\":\"a@acme.com\"}</script>", true},
      {"<script type=\"application/ld+json\">/* SEO */ {\"email\":\"a@acme.com\", /* x */ }</script>", true},
      {"<script type=\"application/ld+json\"><![CDATA[ {\"email\":\"a@acme.com\"} ]]></script>", true},
      {"<script type=\"application/ld+json\">//<![CDATA[\n{\"email\":\"a@acme.com\"}\n//]]></script>", true},
      {"<script type=\"application/ld+json\"><!-- {\"email\":\"a@acme.com\"} --></script>", true},
      {"<script type='application/ld+json'>{\"url\":\"https://acme.com//x\",\"email\":\"a@acme.com\"}</script>", true},
      {"<script type=\"application/ld+json\">{'email':'a@acme.com'}</script>", false},
      {"<script type=\"application/ld+json\">{\"email\":\"a@acme.com\"</script>", false},
      {"<script type=\"application/ld+json\">{\"email\":\"a@acme.com\",,}</script>", false},
      {"<script type=\"application/ld+json\">[,{\"email\":\"a@acme.com\"}]</script>", false},
      {"<script type=\"application/ld+json\">{\"email\":\"a@acme.com\",\"x\":[,]}</script>", false},
      {"<script type=\"application/ld+json\">{\"email\":\"a@acme.com\",\"x\":,}</script>", false},
      {"<script type=\"application/ld+json\">{\"email\":\"a@acme.com\"} trailing</script>", false},
  };
  for (const auto& [body, read] : cases) {
    EXPECT_EQ(extractAt("https://acme.com/", body).BusinessEmails, read ? Strings{"a@acme.com"} : Strings{})
        << body;
  }
  // A line break inside a string stays part of the value.
  pageSignals s = extractAt("https://acme.com/",
                            "<script type=\"application/ld+json\">{\"@type\":\"Organization\","
                            "\"name\":\"Acme\n\tWidgets\",}</script>");
  EXPECT_EQ(s.CompanyName, "Acme Widgets");
}

}  // namespace
}  // namespace enricher
