/*
 * Table and step tests for two helpers of the crawler: the key under which a visited page is
 * remembered, and the note that sums up a domain's record.
 */
#include "enricher/crawl/crawler.h"

#include <gtest/gtest.h>

namespace enricher {
namespace {

TEST(NormalizeVisitedKey, SchemePortQueryAndSlashesDoNotCount) {
  struct Case {
    const char* url;
    const char* key;
  } cases[] = {
      {"https://Example.COM/Contact/", "example.com/contact"},
      {"http://example.com:8080/contact?x=1#top", "example.com/contact"},
      {"https://example.com/contact///", "example.com/contact"},
      {"https://www.example.com/contact", "www.example.com/contact"},
      {"https://example.com/", "example.com"},
      {"https://example.com", "example.com"},
      {"https://example.com/%43ontact%20us", "example.com/contact us"},
      {"http://[::1]:8080/a", "::1/a"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(normalizeVisitedKey(&*u), c.key) << c.url;
  }
  // A null URL is accepted and gives the empty key.
  EXPECT_EQ(normalizeVisitedKey(nullptr), "");
}

// One record is filled step by step, so each expectation rests on the fields set before it. The
// status and page count show only while nothing was found: one non-empty list is enough to replace
// them.
TEST(BuildSummaryNote, PartsInOrderElseStatusAndPages) {
  DomainResult r;
  r.HTTPStatus = 200;
  r.PagesCrawled = 3;
  EXPECT_EQ(buildSummaryNote(r), "HTTP 200 (3 pages)");
  r.TechAll = {"A", "B"};
  EXPECT_EQ(buildSummaryNote(r), "2 tech");
  r.ContactForms = {"https://x/contact"};
  r.Phones = {"+1 555 0100"};
  r.AllEmails = {"a@x", "b@x", "c@x"};
  EXPECT_EQ(buildSummaryNote(r), "3 email, 1 phone, form, 2 tech");
}

}  // namespace
}  // namespace enricher
