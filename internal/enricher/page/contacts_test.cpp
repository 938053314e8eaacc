#include "enricher/page/contacts.h"

#include <gtest/gtest.h>

namespace enricher {
namespace {

TEST(CleanEmail, AcceptsAndNormalises) {
  const std::pair<std::string, std::string> cases[] = {
      {"Info@Acme.COM", "info@acme.com"},
      {"  (sales@acme.com).", "sales@acme.com"},
      {"<jane.doe@acme.co.uk>,", "jane.doe@acme.co.uk"},
      {"mailto:Bob@acme.io", "bob@acme.io"},
      {"mailto: Bob@acme.io", "bob@acme.io"},
      {"u003ebob@acme.io", "bob@acme.io"},
      {"u002fbob@acme.io", "bob@acme.io"},
      {"first+tag@acme.com", "first+tag@acme.com"},
      {"user@acme.com", "user@acme.com"},
      {"x@xn--p1ai.xn--p1ai", "x@xn--p1ai.xn--p1ai"},
      {std::string(31, 'a') + "@acme.com", std::string(31, 'a') + "@acme.com"},
      {std::string(64, 'x') + "@acme.com", std::string(64, 'x') + "@acme.com"},
      // Every atext character of an unquoted local part, and UTF-8 beyond ASCII.
      {"a!#$%&'*+-/=?^_`{|}~z@acme.com", "a!#$%&'*+-/=?^_`{|}~z@acme.com"},
      {"j\xC3\xBCrgen@acme.de", "j\xC3\xBCrgen@acme.de"},
  };
  for (const auto& [in, want] : cases) {
    std::optional<std::string> got = cleanEmail(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(CleanEmail, Rejects) {
  const std::string rejected[] = {
      "a@b.c",                          // too short
      std::string(65, 'x') + "@acme.com",
      "a..b@acme.com", "mailto:.ab@acme.com", "ab.@acme.com",
      "ab@-acme.com", "ab@acme.com-", "ab@localhost", "ab@",
      "a@b@acme.com", "no-at-sign.com",
      "logo@2x.png", "icon@acme.png", "x@site.css", "x@bundle.js", "x@font.woff2", "x@doc.pdf",
      "hero@2x.acme.com", "hero@3x.acme.com",
      "x@acme.c0m", "x@acme.a", "x@acme." + std::string(25, 'a'),
      "dev@sentry.io", "abc@o123.ingest.sentry.io", "a@sentry.wixpress.com",
      "someone@example.com", "a@sub.example.org", "you@yourdomain.com",
      "root@localhost.localdomain", "x@w3.org",
      std::string(32, 'a') + "@acme.com", "0123456789abcdef0123456789abcdef@acme.com",
      "user@example.co", "email@domain.net", "name@company.org", "yourname@example.io",
      // Found by fuzzing: text that no pattern narrowed (mailto: links, JSON-LD).
      "a@b.co\n1\x03" "555123455\n155512345\xa9.example.com", "jane <jane@acme.com",
      "ja\tne@acme.com", "jane@ac\x7fme.com", std::string("ja\0ne@acme.com", 14),
      // What an unquoted local part may not hold.
      "=hyperlink(1)@evil-mail.com", "a(b@acme.com", "a)b@acme.com", "a,b@acme.com", "a\"b@acme.com",
      "a;b@acme.com", "a:b@acme.com", "a<b@acme.com", "a>b@acme.com", "a[b@acme.com", "a]b@acme.com",
      "a\\b@acme.com",
  };
  for (const std::string& in : rejected) {
    EXPECT_FALSE(cleanEmail(in).has_value()) << in;
  }
}

TEST(TextHelpers, AsciiLowerTouchesOnlyCapitals) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  all += all;  // long enough for the eight-byte steps and a tail
  std::string want = all;
  for (char& c : want) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (size_t off = 0; off < 9; ++off) {
    EXPECT_EQ(asciiLower(std::string_view(all).substr(off)), want.substr(off));
  }
}

TEST(IsRoleEmail, LooksAtTheLocalPart) {
  const std::pair<std::string, bool> cases[] = {
      {"info@acme.com", true},       {"info+shop@acme.com", true}, {"no-reply@acme.com", true},
      {"contactus@acme.com", true},  {"jane@acme.com", false},     {"+info@acme.com", false},
      {"@acme.com", false},          {"info", false},              {"information@acme.com", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(isRoleEmail(in), want) << in;
}

TEST(CleanWhatsApp, CanonicalLinks) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://wa.me/15551234567", "https://wa.me/15551234567"},
      {" http://www.wa.me/15551234567/ ", "https://wa.me/15551234567"},
      {"https://api.whatsapp.com/send?phone=+1%20555%20123%204567&text=hi",
       "https://wa.me/15551234567"},
      {"https://api.whatsapp.com/send?phone=+1+555+123+4567", "https://wa.me/15551234567"},
      {"https://chat.whatsapp.com/AbCdEfGhIj12", "https://chat.whatsapp.com/AbCdEfGhIj12"},
      {"https://wa.me/123456", ""},
      {"https://api.whatsapp.com/send?text=hi", ""},
      {"https://chat.whatsapp.com/short", ""},
      {"https://chat.whatsapp.com/AbCdEfGhIj12/extra", ""},
      {"https://example.com/15551234567", ""},
      {"not a link", ""},
      // Found by fuzzing: an escape that decodes to a line break or a "?".
      {"https://chat.whatsapp.com/AbCdEf%0AGhIj12", ""},
      {"https://chat.whatsapp.com/AbCdEf%3FGhIj12", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanWhatsApp(in), want) << in;
}

TEST(CleanTelegram, CanonicalLinks) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://t.me/AcmeSupport", "https://t.me/AcmeSupport"},
      {"https://telegram.me/acme_news/12", "https://t.me/acme_news"},
      {"http://www.t.me/AcmeBot/", "https://t.me/AcmeBot"},
      {"https://t.me/joinchat/AbCdEf", ""},
      {"https://t.me/Share/url", ""},
      {"https://t.me/abc", ""},
      {"https://t.me/", ""},
      {"https://t.me/" + std::string(41, 'a'), ""},
      {"https://telegram.org/acme", ""},
      {"https://t.me/Acme%0ANews", ""},
      {"https://t.me/Acme%20News", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanTelegram(in), want) << in;
}

TEST(CleanSocial, CanonicalProfiles) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://twitter.com/AcmeInc", "https://x.com/AcmeInc"},
      {"https://x.com/AcmeInc/status/123", "https://x.com/AcmeInc"},
      {"https://x.com/status", ""},
      {"https://twitter.com/intent/tweet?text=x", ""},
      {"https://m.facebook.com/acme.widgets/", "https://www.facebook.com/acme.widgets"},
      {"https://fb.com/acme", "https://www.facebook.com/acme"},
      {"https://www.facebook.com/sharer/sharer.php?u=x", ""},
      // The skip list compares whole first segments.
      {"https://facebook.com/tropicalfruit", "https://www.facebook.com/tropicalfruit"},
      {"https://facebook.com/homemade", "https://www.facebook.com/homemade"},
      {"https://www.facebook.com/TrojmiastoWyborcza", "https://www.facebook.com/TrojmiastoWyborcza"},
      {"https://twitter.com/treyhunner", "https://x.com/treyhunner"},
      {"https://facebook.com/tr?id=1&ev=PageView", ""},
      {"https://facebook.com/home.php", ""},
      {"https://twitter.com/share", ""},
      // Pages without a name of their own keep their canonical forms.
      {"https://facebook.com/pages/x/1", "https://www.facebook.com/pages/x/1"},
      {"https://www.facebook.com/pages/Acme-Widgets/123456789?ref=ts",
       "https://www.facebook.com/pages/Acme-Widgets/123456789"},
      {"https://www.facebook.com/pages/category/Shopping/Acme-123/", ""},
      {"https://www.facebook.com/pages/Acme/about", ""},
      {"https://facebook.com/profile.php?id=1", "https://www.facebook.com/profile.php?id=1"},
      {"https://www.facebook.com/profile.php?id=100063&sk=about",
       "https://www.facebook.com/profile.php?id=100063"},
      {"https://www.facebook.com/profile.php", ""},
      {"https://www.facebook.com/profile.php?id=abc", ""},
      {"https://www.facebook.com/pg/AcmeWidgets/about/", "https://www.facebook.com/AcmeWidgets"},
      // Regional, mobile and web hosts are the main host.
      {"https://de-de.facebook.com/acme", "https://www.facebook.com/acme"},
      {"https://web.facebook.com/acme", "https://www.facebook.com/acme"},
      {"https://es-la.facebook.com/acme/", "https://www.facebook.com/acme"},
      {"https://fr.linkedin.com/company/acme", "https://www.linkedin.com/company/acme"},
      {"https://ca.linkedin.com/in/jane-doe-1a2b3c", "https://www.linkedin.com/in/jane-doe-1a2b3c"},
      {"https://mobile.twitter.com/AcmeInc", "https://x.com/AcmeInc"},
      {"https://business.facebook.com/acme", ""},
      {"https://de.twitter.com/acme", ""},
      // Service and legal paths are no profiles.
      {"https://www.facebook.com/badges/", ""},
      {"https://www.facebook.com/careers/", ""},
      {"https://www.facebook.com/campaign/landing.php", ""},
      {"https://www.instagram.com/legal/privacy/", ""},
      {"https://twitter.com/en/tos", ""},
      {"https://x.com/https://acme.com/page", ""},
      {"https://x.com/acme.com", ""},
      // Further account forms.
      {"https://twitter.com/#!/AcmeInc", "https://x.com/AcmeInc"},
      {"https://twitter.com/#!/search/acme", ""},
      {"https://www.youtube.com/AcmeWidgets", "https://www.youtube.com/AcmeWidgets"},
      {"https://www.youtube.com/AcmeWidgets/videos", "https://www.youtube.com/AcmeWidgets"},
      {"https://www.youtube.com/playlist?list=PL1", ""},
      {"https://www.youtube.com/feed/trending", ""},
      {"https://www.youtube.com/sw.js", ""},
      {"https://www.linkedin.com/pub/jane-doe/1/23/456", "https://www.linkedin.com/pub/jane-doe/1/23/456"},
      {"https://www.linkedin.com/showcase/acme-labs/", "https://www.linkedin.com/showcase/acme-labs"},
      {"https://www.pinterest.com/acmewidgets/", "https://www.pinterest.com/acmewidgets"},
      {"https://www.pinterest.co.uk/acmewidgets/recipes/", "https://www.pinterest.com/acmewidgets"},
      {"https://de.pinterest.com/acmewidgets/", "https://www.pinterest.com/acmewidgets"},
      {"https://pinterest.de/acmewidgets", "https://www.pinterest.com/acmewidgets"},
      {"https://www.pinterest.com/pin/123456/", ""},
      {"https://www.pinterest.com/ideas/", ""},
      // An escaped blank at the end is the page's typing.
      {"https://www.instagram.com/acme%20", "https://www.instagram.com/acme"},
      {"https://www.facebook.com/acme%20/", "https://www.facebook.com/acme"},
      // A name beyond ASCII must be UTF-8.
      {"https://www.facebook.com/caf%E9", ""},
      {"https://instagram.com/acme/", "https://www.instagram.com/acme"},
      {"https://instagram.com/reel/abc", ""},
      {"https://www.linkedin.com/Company/Acme-Inc/about", "https://www.linkedin.com/company/Acme-Inc"},
      {"https://linkedin.com/in/JaneDoe", "https://www.linkedin.com/in/JaneDoe"},
      {"https://linkedin.com/in/", ""},
      {"https://linkedin.com/feed/", ""},
      {"https://youtube.com/@Acme/videos", "https://www.youtube.com/@Acme/videos"},
      {"https://youtube.com/channel/UC123", "https://www.youtube.com/channel/UC123"},
      {"https://youtube.com/watch?v=1", ""},
      {"https://www.tiktok.com/@acme?lang=en", "https://www.tiktok.com/@acme"},
      {"https://tiktok.com/acme", ""},
      {"https://github.com/acme", "https://github.com/acme"},
      {"https://github.com/acme/widgets", ""},
      {"https://github.com/orgs", ""},
      {"https://example.com/acme", ""},
      {"https://x.com/", ""},
      // the services' own sections and scripts are no profiles
      {"https://www.facebook.com/v2.7/dialog/feed?app_id=1", ""},
      {"https://www.facebook.com/V12.0/plugins/page.php", ""},
      {"https://www.facebook.com/group.php?gid=123", ""},
      {"https://www.facebook.com/app_scoped_user_id/1234/", ""},
      {"https://www.facebook.com/business/learn/lessons", ""},
      {"https://facebook.com/groups/acmefans", ""},
      {"https://facebook.com/Events/123", ""},
      {"https://facebook.com/photo/?fbid=1", ""},
      {"https://facebook.com/story.php?story_fbid=1", ""},
      {"https://facebook.com/permalink.php?id=1", ""},
      {"https://facebook.com/people/Jane-Doe/100012345", "https://www.facebook.com/people/Jane-Doe/100012345"},
      {"https://facebook.com/marketplace/item/1", ""},
      {"https://facebook.com/gaming/acme", ""},
      {"https://facebook.com/ads/library", ""},
      {"https://facebook.com/v2acme", "https://www.facebook.com/v2acme"},
      {"https://facebook.com/groupsofacme", "https://www.facebook.com/groupsofacme"},
      {"https://x.com/i/web/status/1", ""},
      {"https://x.com/intent", ""},
      {"https://twitter.com/explore", ""},
      {"https://twitter.com/hashtag/acme", ""},
      {"https://twitter.com/Status/1", ""},
      {"https://x.com/settings/profile", ""},
      {"https://instagram.com/p/Cx1/", ""},
      {"https://instagram.com/stories/acme/1/", ""},
      {"https://instagram.com/accounts/login/", ""},
      {"https://instagram.com/explore/tags/acme/", ""},
      {"https://instagram.com/reels/abc/", ""},
      {"https://instagram.com/tv/abc/", ""},
      {"https://www.tiktok.com/embed/v2/7", ""},
      {"https://www.tiktok.com/discover/acme", ""},
      {"https://www.youtube.com/embed/abc", ""},
      {"https://www.youtube.com/results?search_query=acme", ""},
      {"https://www.youtube.com/shorts/abc", ""},
      {"https://github.com/enterprise", ""},
      {"https://github.com/trending", ""},
      // Found by fuzzing: a canonical link holds no blank, line break or
      // character that would end its path; letters beyond ASCII stay.
      {"https://m.youtube.com/@acme/vilto:I nfo", ""},
      {"https://github.com/ac%0Ame", ""},
      {"https://x.com/Acme%3Fx=1", ""},
      {"https://x.com/Acme%2541", ""},
      {"https://www.linkedin.com/in/jane%22doe", ""},
      {"https://www.facebook.com/caf%C3%A9", "https://www.facebook.com/caf\xC3\xA9"},
      {"https://m.youtube.com/@acme//m.youtube.com/@acme/videos", "https://www.youtube.com/@acme"},
      {"https://youtube.com/channel//UC123", ""},
      {"https://youtube.com/user/", ""},
      {"https://x.com/Acme/status%20x", "https://x.com/Acme"},
      {"https://youtube.com/@Acme/vid%0Aeos", ""},
      {"https://linkedin.com/in/Jane%20Doe", ""},
  };
  for (const auto& [in, want] : cases) {
    std::optional<Url> u = ParseURL(in);
    ASSERT_TRUE(u.has_value()) << in;
    EXPECT_EQ(cleanSocial(*u), want) << in;
  }
}

TEST(Ordering, SortEmailsPutsTheSiteFirst) {
  const std::set<std::string> set = {"z@acme.com", "a@other.com", "b@shop.acme.com", "c@notacme.com"};
  EXPECT_EQ(sortEmails(set, ""),
            (std::vector<std::string>{"a@other.com", "b@shop.acme.com", "c@notacme.com", "z@acme.com"}));
  EXPECT_EQ(sortEmails(set, "acme.com"),
            (std::vector<std::string>{"b@shop.acme.com", "z@acme.com", "a@other.com", "c@notacme.com"}));
  EXPECT_TRUE(sortedKeys({}).empty());
}

}  // namespace
}  // namespace enricher
