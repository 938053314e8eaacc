#include "enricher/page/links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "enricher/page/extract_testing.h"
#include "enricher/text/text.h"
#include "enricher/text/url.h"

namespace enricher {
namespace {

// The word alone does not decide the score: "/contact" gets 100 and "/contact-us" 85, while the
// same word five segments deep or before ".pdf" gets 0. Letter case and outer blanks do not count.
TEST(ScoreInternalLink, Paths) {
  const std::pair<std::string, int> cases[] = {
      {"/contact", 100},     {"/en/contact", 100},  {"/contact/form", 100}, {"/contact-us", 85},
      {"/contact.html", 85}, {"/bookings", 85},     {"/about", 70},         {"/company/about", 70},
      {"/about-us", 55},     {"/terms", 30},        {"/terms/cookies", 30}, {"/privacy-policy", 0},
      {"/a/b/c/d/contact", 0}, {"/contact.pdf", 0}, {"/", 0},               {"", 0},
      {"  /CONTACT  ", 100}, {"/impressum", 70},    {"/support/faq", 70},   {"/" + std::string(80, 'a'), 0},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(scoreInternalLink(path), want) << path;
}

TEST(ExtractPageSignals, SameSiteLinks) {
  const std::string body =
      "<a href=\"/contact\">a</a><a href=\"/contact?ref=nav#form\">b</a>"
      "<a href=\"https://www.acme.com:8443/about-us\">c</a>"
      "<a href=\"about\">d</a>"
      "<a href=\"/terms\">e</a><a href=\"/privacy-policy\">f</a>"
      "<a href=\"https://other.com/contact\">g</a>"
      "<a href=\"/report.pdf\">h</a><a href=\"#top\">i</a><a href=\"javascript:void(0)\">j</a>"
      "<a href=\"/Kontakt/\">k</a><a href=\"//shop.acme.com/contact\">l</a>"
      "<a href=\"/caf%C3%A9/contact\">m</a><a href=\"/a/../help/\">n</a>"
      "<a href=\"https://acme.com/en/../contact\">o</a>";
  pageSignals s = extractAt("https://acme.com/en/", body);
  // Order is part of the check: equal scores go shorter first, so /help/ precedes /en/about. The
  // three spellings of /contact fold into one entry; www with a port counts as the same site,
  // shop.acme.com does not.
  EXPECT_EQ(s.Links, (Strings{"https://acme.com/contact", "https://acme.com/Kontakt/",
                              "https://acme.com/caf%C3%A9/contact", "https://acme.com/help/",
                              "https://acme.com/en/about", "https://www.acme.com:8443/about-us",
                              "https://acme.com/terms"}));
}

// A candidate is the address the link wrote, resolved: escapes stay, and a
// byte no request may carry bare is escaped.
TEST(ExtractPageSignals, SameSiteLinksKeepTheirEscapes) {
  // Raw UTF-8 bytes come out as %c3%bc from a relative reference but %C3%BC from an absolute one,
  // and both are pinned. The literals are split before "ber" because "b" and "e" would otherwise
  // be read as part of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"/Contact%20Us.html", "https://acme.com/Contact%20Us.html"},
      {"/team%2Fabout", "https://acme.com/team%2Fabout"},
      {"/Contact Us.html", "https://acme.com/Contact%20Us.html"},
      {"https://acme.com/Contact Us.html", "https://acme.com/Contact%20Us.html"},
      {"kontakt/\xC3\xBC" "ber-uns", "https://acme.com/en/kontakt/%c3%bcber-uns"},
      {"https://acme.com/kontakt/\xC3\xBC" "ber-uns", "https://acme.com/kontakt/%C3%BCber-uns"},
      {"/contact/%7Bform%7D?x=1", "https://acme.com/contact/%7Bform%7D"},
      {"/a/../Contact", "https://acme.com/Contact"},
  };
  for (const auto& [href, want] : cases) {
    pageSignals s = extractAt("https://acme.com/en/", "<a href=\"" + href + "\">x</a>");
    EXPECT_EQ(s.Links, Strings{want}) << href;
    // Every candidate must parse again as an address, since it is meant to be fetched as it
    // stands.
    for (const std::string& link : s.Links) EXPECT_TRUE(ParseURL(link).has_value()) << link;
  }
}

// The href values a page holds, read the fast way and by the pattern.
TEST(EachHref, ValueForms) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"<a href=\"/a\">", {"/a"}},
      {"<a href='/a'>", {"/a"}},
      {"<a href=/a>", {"/a"}},
      {"<a href=/a class=x>", {"/a"}},
      {"<a href = \"/a\" >", {"/a"}},
      {"<a HREF=\n'/a'>", {"/a"}},
      {"<a href=\"/it's\">", {"/it"}},  // either quote closes a value
      {"<a href=\"#top\"><a href=#top><a href=\"\"><a href=>", {}},
      {"<a hreflang=en href=/a>", {"/a"}},
      {"<!-- <a href=\"/old\"> --><a href=\"/new\">", {"/new"}},
      {"<!-- <a href=\"/old\"> <a href=/new>", {"/old", "/new"}},  // an open comment hides nothing
      {"<a href=\"/a\"><a href=\"/a\">", {"/a"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> fast, slow;
    const std::string lower = asciiLower(c.body);
    eachHref(c.body, lower, true, commentRanges(c.body, true), [&](std::string_view v) { fast.emplace_back(v); });
    // The pattern scan hands over repeated values, so they are dropped here to compare with the
    // fast scan, which drops them itself.
    eachHref(c.body, lower, false, commentRanges(c.body, false), [&](std::string_view v) {
      if (std::find(slow.begin(), slow.end(), std::string(v)) == slow.end()) slow.emplace_back(v);
    });
    EXPECT_EQ(fast, c.want) << c.body;
    EXPECT_EQ(slow, c.want) << c.body;
  }
}

}  // namespace
}  // namespace enricher
