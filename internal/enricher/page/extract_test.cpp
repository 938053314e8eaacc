/*
 * Checks the page reader first on small handwritten pages, whose expected fields and lists are
 * spelled out, then on generated ones. For the generated pages the expected result comes from a
 * second reading: visibleTextByPatterns applies the markup patterns one after another, and
 * extractPageSignalsByDefinition gives the whole record. randomPages joins fragments that start,
 * end or nearly match the patterns, using a fixed seed, so a failing page turns up again on the
 * next run. The last test compares both readings on bodies of about 2 MiB.
 */
#include "enricher/page/extract.h"
#include "enricher/page/extract_test_util.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include "enricher/input/normalize.h"
#include "enricher/page/contact_form.h"
#include "enricher/page/contacts.h"
#include "enricher/page/extract_testing.h"
#include "enricher/page/visible_text.h"
#include "enricher/text/htmlentities.h"

namespace enricher {
namespace {

TEST(ExtractPageSignals, EmptyBodyGivesEmptyRecord) {
  // An address that looks like a contact page does not fill Links or ContactForms by itself.
  EXPECT_EQ(extractAt("https://acme.com/contact", ""), pageSignals{});
  EXPECT_EQ(ExtractPageSignals(nullptr, ""), pageSignals{});
}

TEST(ExtractPageSignals, HeadFields) {
  // The rows fix the order of sources for the company: the site-name element wins over JSON-LD,
  // which wins over the title. In the "@graph" row the WebSite entry is passed over for the
  // LocalBusiness one, and its name is trimmed. An "@type" given as an array is not taken, so
  // "Home | Other" falls back to "Other". Entities are decoded and runs of blanks shrink to one.
  // The 200-byte title is cut to 180, and being over 60 without a separator it names no company.
  struct Case {
    std::string body;
    std::string title, description, company, language;
  } cases[] = {
      {"<html lang=\"EN-GB\"><head><title> Acme &amp; Co | Widgets </title>"
       "<meta name=\"description\" content=\"Fine &lt;b&gt;widgets&lt;/b&gt;  since 1900\">",
       "Acme & Co | Widgets", "Fine <b>widgets</b> since 1900", "Acme & Co", "en-gb"},
      {"<html lang='en_US'><TITLE>T</TITLE><meta content='Content first' name='description'>",
       "T", "Content first", "T", ""},
      {"<meta property=\"og:site_name\" content=\"Acme Site\"><title>Home | Other</title>"
       "<script type=\"application/ld+json\">{\"@type\":\"Organization\",\"name\":\"Acme Org\"}</script>",
       "Home | Other", "", "Acme Site", ""},
      {"<meta content=\"Acme Site\" property=\"og:site_name\">", "", "", "Acme Site", ""},
      {"<title>Home | Other</title><script type=\"application/ld+json\">"
       "{\"@graph\":[{\"@type\":\"WebSite\",\"name\":\"No\"},{\"@type\":\"LocalBusiness\",\"name\":\" Acme Org \"}]}"
       "</script>",
       "Home | Other", "", "Acme Org", ""},
      {"<title>Home | Other</title><script type=\"application/ld+json\">"
       "{\"@type\":[\"Organization\"],\"name\":\"Array Type\"}</script>",
       "Home | Other", "", "Other", ""},
      {"<title>" + std::string(200, 'x') + "</title>", std::string(180, 'x'), "", "", ""},
  };
  for (const Case& c : cases) {
    pageSignals s = extractAt("https://acme.com/", c.body);
    EXPECT_EQ(s.Title, c.title) << c.body;
    EXPECT_EQ(s.Description, c.description) << c.body;
    EXPECT_EQ(s.CompanyName, c.company) << c.body;
    EXPECT_EQ(s.Language, c.language) << c.body;
  }
}

TEST(DeriveCompanyFromTitle, Separators) {
  // A first piece that is neither generic nor too short wins, as in "Acme Widgets - Home"; after a
  // generic word such as "Home" the last piece is taken. In "Home | X" the last piece is too
  // short, so "Home" stays. A title of 60 bytes without a separator is returned whole, one of 61
  // gives nothing. In the last row "x" is too short and 70 letters are too long, and the whole
  // title, at 74 bytes, is over the limit as well.
  const std::pair<std::string, std::string> cases[] = {
      {"Home | Acme Widgets", "Acme Widgets"},
      {"Acme Widgets - Home", "Acme Widgets"},
      {"About Us \xE2\x80\x94 Acme", "Acme"},
      {"Contact \xE2\x80\x93 Acme Ltd", "Acme Ltd"},
      {"Welcome", "Welcome"},
      {"Home | X", "Home"},
      {"Shop : Acme :: Deals", "Shop"},
      {"A | B | Acme", "A | B | Acme"},  // first piece too short, last not after a generic word
      {"Home | B | Acme", "Acme"},
      {"Home - - Acme", "- Acme"},  // split from the left: "Home", "- Acme"
      {std::string(61, 'a'), ""},
      {std::string(60, 'a'), std::string(60, 'a')},
      {"x | " + std::string(70, 'b'), ""},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(deriveCompanyFromTitle(title), want) << title;
}

TEST(ExtractPageSignals, ContactsFromLinksAndText) {
  // The mailto: link holds two addresses and a query; the comma splits them, the query is dropped
  // and the "+" in jane+news stays a plus. The same phone number comes as a tel: link and twice in
  // the text, once without its country code.
  const std::string body =
      "<title>Acme</title><body>"
      "<a href=\"mailto:Sales@Acme.com,jane+news@acme.com?subject=Hi\">mail</a>"
      "<a href='tel:+1%20(555)%20123-4567'>call</a>"
      "<p>Call +1 (555) 123-4567 or 555-123-4567 or (415) 555-0100.</p>"
      "<p>Write to bob&#64;partner.org or carol [at] acme (dot) com or dave{at}mail.acme.com{dot}uk"
      " or eve [at] a.b [dot] cc [dot] dd</p>"
      "<a href=\"https://wa.me/15551234567\">wa</a> https://api.whatsapp.com/send?phone=4915112345678"
      "<a href=\"https://t.me/AcmeNews\">tg</a> http://telegram.me/AcmeBot "
      "<a href=\"https://www.linkedin.com/company/acme/\">in</a>"
      "<a href=\"https://twitter.com/share?url=x\">share</a>"
      "</body>";
  pageSignals s = extractAt("https://www.acme.com/", body);
  // Addresses at the page's host first; every "[dot]" is a dot.
  EXPECT_EQ(s.BusinessEmails, (Strings{"carol@acme.com", "jane+news@acme.com", "bob@partner.org",
                                       "dave@mail.acme.com.uk", "eve@a.b.cc.dd"}));
  // A role name such as "sales" puts an address in this list instead of the business one, in lower
  // case.
  EXPECT_EQ(s.RoleEmails, (Strings{"sales@acme.com"}));
  // "555-123-4567" is merged into the entry with the country code, so two numbers remain out of
  // four mentions.
  EXPECT_EQ(s.Phones, (Strings{"(415) 555-0100", "+1 (555) 123-4567"}));
  // The api.whatsapp.com form is rewritten to wa.me with the digits of its phone parameter, so
  // both forms of link can be compared and sorted.
  EXPECT_EQ(s.WhatsApp, (Strings{"https://wa.me/15551234567", "https://wa.me/4915112345678"}));
  EXPECT_EQ(s.Telegram, (Strings{"https://t.me/AcmeBot", "https://t.me/AcmeNews"}));
  // The trailing slash goes, and twitter.com/share is a sharing link, not a profile.
  EXPECT_EQ(s.Socials, (Strings{"https://www.linkedin.com/company/acme"}));
}

TEST(ExtractPageSignals, TelLinkKeepsItsDisplayForm) {
  pageSignals s = extractAt("https://acme.com/",
                            "<a href=\"tel:555-123-4567\">x</a><p>Phone: (555) 123-4567</p>");
  // Both spellings are one number; the tel: link's hyphens win over the brackets in the text.
  EXPECT_EQ(s.Phones, Strings{"555-123-4567"});
}

// Escapes in links decode to anything; nothing a list file holds one a line
// may carry a line break or a blank from them. Found by fuzzing.
TEST(ExtractPageSignals, EscapedLinksGiveNoBrokenContacts) {
  // "jane%0A" and "bob%20smith" decode to a line break and a blank inside the address and are
  // dropped, while the blank before "ok" is only trimmed. The number with %00 is refused as a
  // whole. Among the profiles, "ac%0Ame" hides a line break, "Acme%3Fx" a question mark, and the
  // YouTube link has an empty path segment.
  const std::string body =
      "<a href=\"mailto:jane%0A@acme.com,bob%20smith@acme.com,%20ok@acme.com\">m</a>"
      "<a href=\"tel:+1%00555%20123%204567\">t</a>"
      "<script type=\"application/ld+json\">{\"email\":\"mailto: ld@acme.com\","
      "\"sameAs\":[\"https://github.com/ac%0Ame\",\"https://x.com/Acme%3Fx\"]}</script>"
      "<a href=\"https://t.me/Acme%0ANews\">g</a><a href=\"https://chat.whatsapp.com/AbCdEf%0AGhIj12\">w</a>"
      "<a href=\"https://www.youtube.com/channel//UC1\">y</a>";
  pageSignals s = extractAt("https://acme.com/", body);
  EXPECT_EQ(s.BusinessEmails, (Strings{"ld@acme.com", "ok@acme.com"}));
  // The text after << is evaluated only when the check fails, that is when the list has an
  // element, so the index 0 is in range.
  EXPECT_TRUE(s.Phones.empty()) << s.Phones[0];
  EXPECT_TRUE(s.Socials.empty()) << s.Socials[0];
  // The source scan reads the name up to the escape, as it reads any text.
  EXPECT_EQ(s.Telegram, Strings{"https://t.me/Acme"});
  // Unlike the Telegram name, the part of the invite code before the escape does not pass as a
  // link.
  EXPECT_TRUE(s.WhatsApp.empty());
}

// Numbers as real pages write them: no-break spaces between the groups,
// tel: links without separators; map positions and bare digit runs in text
// are no numbers.
TEST(ExtractPageSignals, PhonesAsPagesWriteThem) {
  // U+00A0 and U+202F, written as bytes or as references, come out as plain blanks. A run of ten
  // digits counts in a tel: link, where the markup says it is a number, but not in "Order
  // 4155550132 shipped". A tel: link is still refused when it holds 1234567890, a date or a map
  // position.
  const std::pair<std::string, Strings> cases[] = {
      {"<p>Call +44&nbsp;20&nbsp;7946&nbsp;0958</p>", {"+44 20 7946 0958"}},
      {"<p>(415)\xC2\xA0" "555-0132</p>", {"(415) 555-0132"}},
      {"<p>T\xC3\xA9l. : +33\xE2\x80\xAF" "1\xE2\x80\xAF" "42\xE2\x80\xAF" "68\xE2\x80\xAF" "53\xE2\x80\xAF" "00</p>",
       {"+33 1 42 68 53 00"}},
      {"<p>Tel:&#160;+49&#xA0;30&nbsp;901820</p>", {"+49 30 901820"}},
      {"<a href=\"tel:4155550132\">call</a>", {"4155550132"}},
      {"<a href=\"tel:14155550132\">call</a>", {"14155550132"}},
      {"<a href=\"tel:01132770634\">call</a>", {"01132770634"}},
      {"<a href=\"tel:+44&nbsp;113&nbsp;277&nbsp;0634\">call</a>", {"+44 113 277 0634"}},
      {"<p>Order 4155550132 shipped</p>", {}},
      {"<a href=\"tel:1234567890\">x</a><a href=\"tel:2024-01-15\">y</a>", {}},
      {"<p>Find us: +48.858370, +2.294481</p>", {}},
      {"<a href=\"tel:+48.858370\">map</a>", {}},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(extractAt("https://acme.com/", body).Phones, want) << body;
}

// Attribute values follow the HTML standard's attribute rule: "&copy=" stays
// as written, while a reference ended by ";" is still decoded.
TEST(ExtractPageSignals, HeadAttributesDecodeAsAttributes) {
  // In an attribute, a reference without ";" stays as written when "=" follows, so "&amp=2" and
  // "&not=3" survive in query strings.
  pageSignals s = extractAt("https://acme.com/",
                            "<meta property=\"og:site_name\" content=\"Acme &copy=Widgets\">"
                            "<meta name=\"description\" content=\"&copy; 2024 &amp; on ?a=1&amp=2&not=3\">");
  EXPECT_EQ(s.CompanyName, "Acme &copy=Widgets");
  EXPECT_EQ(s.Description, "\xC2\xA9 2024 & on ?a=1&amp=2&not=3");
  // With a blank after it, "&copy" is decoded even without the semicolon.
  s = extractAt("https://acme.com/", "<meta content='Acme &copy Widgets' property='og:site_name'>");
  EXPECT_EQ(s.CompanyName, "Acme \xC2\xA9 Widgets");
}

TEST(ExtractPageSignals, ScriptOnlyContactsNeedStructuredSources) {
  const std::string body =
      "<script>var mail='hidden@acme.com'; var tel=' +1 555 123 4567 ';</script>"
      "<!-- comment@acme.com -->"
      "<style>.x{content:'styled@acme.com'}</style>"
      "<script type=\"application/ld+json\">{\"email\":\"mailto:ld@acme.com\",\"telephone\":\"+44 20 7946 0000\"}</script>"
      "<p>visible@acme.com</p>";
  pageSignals s = extractAt("https://acme.com/", body);
  EXPECT_EQ(s.BusinessEmails, (Strings{"ld@acme.com", "visible@acme.com"}));
  EXPECT_EQ(s.Phones, Strings{"+44 20 7946 0000"});
}

// A page in Windows-1252: bytes that are not UTF-8 inside and around a
// script must not stop the script from being removed.
TEST(ExtractPageSignals, LegacyEncodedPage) {
  // No charset is declared, so 0xE9, 0xE8 and the quotes 0x93 and 0x94 are stray bytes to a UTF-8
  // reader.
  const std::string body =
      "<html lang=\"fr\"><title>Caf\xE9 Cr\xE8" "me</title><body>"
      "<script>var s = \"r\xE9sum\xE9\"; var a = 'secret@cafe.fr';</script>"
      "<p>\x93" "Bonjour\x94 \xE9" "crivez: contact@cafe.fr</p></body>";
  pageSignals s = extractAt("https://cafe.fr/", body);
  // Declared nowhere: what is not UTF-8 is repaired.
  EXPECT_EQ(s.Title, "Caf\xEF\xBF\xBD Cr\xEF\xBF\xBD" "me");
  EXPECT_EQ(s.RoleEmails, Strings{"contact@cafe.fr"});
  EXPECT_TRUE(s.BusinessEmails.empty());
  const std::string text = visibleText(body);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("var s"), std::string::npos) << text;
  // visibleText works on the bytes as they are: the quote is still 0x93 here and not yet repaired.
  EXPECT_NE(text.find("\x93" "Bonjour"), std::string::npos) << text;
}

TEST(ExtractPageSignals, WithoutPageAddress) {
  const std::string body =
      "<a href=\"/contact\">a</a><a href=\"https://acme.com/contact\">b</a>"
      "<a href=\"https://instagram.com/acme\">c</a><a href=\"//facebook.com/acme\">d</a>"
      "<form><textarea name=message></textarea><input name=\"email\"></form>";
  pageSignals s = ExtractPageSignals(nullptr, body);
  EXPECT_EQ(s, extractPageSignalsByDefinition(nullptr, body));
  // Even the absolute acme.com link is no candidate, since without a page address there is no site
  // for it to belong to.
  EXPECT_TRUE(s.Links.empty());
  EXPECT_TRUE(s.ContactForms.empty());
  // "//facebook.com/acme" takes its scheme from the page, so it cannot be resolved here; the
  // absolute Instagram link can.
  EXPECT_EQ(s.Socials, Strings{"https://www.instagram.com/acme"});
}

// One more candidate than each pattern's cap: the last is ignored.
TEST(ExtractPageSignals, MatchCaps) {
  auto repeat = [](int n, const std::function<std::string(int)>& piece) {
    std::string page;
    for (int i = 0; i < n; ++i) page += piece(i);
    return page;
  };
  auto num = [](int i, int width) {
    std::string s = std::to_string(i);
    // The zeros keep all pieces the same length and distinct: num(7, 4) is "0007". The number must
    // not have more digits than width, because the subtraction is unsigned and would wrap.
    return std::string(width - s.size(), '0') + s;
  };
  // The sources have separate caps: 800 for mailto: links, 200 for plain addresses and 50 for
  // spelled-out ones. Each address is different, so removing duplicates cannot account for the
  // missing one.
  const std::pair<std::string, size_t> emailCases[] = {
      {repeat(801, [&](int i) { return "<a href=\"mailto:u" + num(i, 4) + "@acme.com\">x</a>"; }), 800},
      {repeat(201, [&](int i) { return "<p>u" + num(i, 4) + "@acme.com</p>"; }), 200},
      {repeat(51, [&](int i) { return "<p>u" + num(i, 4) + " [at] acme [dot] com</p>"; }), 50},
  };
  for (const auto& [page, want] : emailCases) {
    EXPECT_EQ(extractAt("https://acme.com/", page).BusinessEmails.size(), want) << page.substr(0, 60);
  }
  const std::pair<std::string, size_t> phoneCases[] = {
      {repeat(101, [&](int i) { return "<p>+44 20 7946 " + num(i, 4) + "</p>"; }), 100},
      {repeat(101, [&](int i) { return "<p>(555) 234-" + num(i, 4) + "</p>"; }), 100},
  };
  for (const auto& [page, want] : phoneCases) {
    EXPECT_EQ(extractAt("https://acme.com/", page).Phones.size(), want) << page.substr(0, 60);
  }
  // Both kinds of link share the page, 21 of each, and each list stops at 20 by itself.
  pageSignals chat = extractAt("https://acme.com/", repeat(21, [&](int i) {
                                 return " https://wa.me/1555123" + num(i, 4) + " https://t.me/Name" + num(i, 4);
                               }));
  EXPECT_EQ(chat.WhatsApp.size(), 20u);
  EXPECT_EQ(chat.Telegram.size(), 20u);
  // Only the 26th form would qualify.
  std::string forms = repeat(25, [](int) { return std::string("<form><input></form>"); }) +
                      "<form><textarea></textarea><input name=\"email\"></form>";
  EXPECT_FALSE(hasContactForm(forms, "/"));
  // With one plain form taken away the same last form is the 25th and is accepted, so the cap
  // alone caused the refusal above.
  EXPECT_TRUE(hasContactForm(forms.substr(std::string("<form><input></form>").size()), "/"));
}

// The three markup replacements done one after another with the patterns
// themselves: what visibleText must equal.
std::string visibleTextByPatterns(std::string_view body) {
  RE2::Options o = bytePatternOptions();
  // RE2 has no back-references, so the nearest closing tag of any of the five names ends the
  // element: "<script>a</style>" is removed whole. The \b keeps "<scripts>" from matching.
  static const RE2 element(
      R"((?is)<(script|style|svg|noscript|template)\b[^>]*>.*?</(script|style|svg|noscript|template)>)", o);
  // The end has to follow the full opening, so "<!-->" alone is no comment and runs on to the next
  // "-->".
  static const RE2 comment(R"((?s)<!--.*?-->)", o);
  // At least one byte is needed between the brackets, so "<>" stays as text.
  static const RE2 tag(R"(<([^>]+)>)", o);
  // Matched against the whole inside of a tag: "p", "/div" and "br/" fit, "path" does not, because
  // after the name only the end, a blank or a slash may follow.
  static const RE2 block(
      R"((?is)/?(?:br|p|div|li|ul|ol|dl|dt|dd|tr|td|th|table|h[1-6]|hr|section|article|header|footer|address|nav|aside|main|blockquote|form|pre|option)(?:[\t\n\f\r /].*)?)",
      o);
  std::string s(body);
  // Elements go before comments, and the order shows: in "<!-- <script> --> a </script> b" the
  // script takes the comment's end with it and "<!--" remains as text, while the other order would
  // keep " a ".
  RE2::GlobalReplace(&s, element, " ");
  RE2::GlobalReplace(&s, comment, " ");
  std::string out;
  // Both are views into s, which therefore must not change during the loop.
  re2::StringPiece rest(s), inner;
  while (RE2::PartialMatch(rest, tag, &inner)) {
    // The captured text starts one byte after "<". In "ab<p>c" it is at offset 3, so begin is 2,
    // "ab" is copied, and 2 + 1 + 2 = 5 bytes are dropped to leave "c".
    const size_t begin = static_cast<size_t>(inner.data() - rest.data()) - 1;
    out.append(rest.data(), begin);
    // A block tag ends a line and other tags leave a blank, so texts on either side of a tag never
    // run together.
    out.push_back(RE2::FullMatch(inner, block) ? '\n' : ' ');
    rest.remove_prefix(begin + inner.size() + 2);
  }
  out.append(rest.data(), rest.size());
  // Entities are decoded last, so "&lt;script&gt;" becomes text and is not removed as a tag.
  return decodeHTMLEntities(out);
}

// Random pages from pieces that start, end and nearly match every pattern.
std::vector<std::string> randomPages(int count) {
  static const char* const kPieces[] = {
      "<script>", "<script type=\"x\">", "</script>", "</SCRIPT>", "<scripts>", "<style>",
      "</style>", "<svg>", "</svg>", "<noscript>", "</noscript>", "<template>", "</template>",
      "<!--", "-->", "<!-->", "<", ">", "<>", "<p>", "</p>", "<title>", "</title>", "<title x>",
      "<html lang=\"en-US\">", "<html ", "lang='de'", "<meta name=\"description\" content=\"D1\">",
      "<meta content='D2' name='description'>", "<meta property=\"og:site_name\" content=\"S\">",
      "<meta ", "name=\"description\"", "content=\"c\"",
      "<script type=\"application/ld+json\">", "{\"email\":\"j@acme.com\",\"@type\":\"Store\",\"name\":\"St\"}",
      "application/ld+json", "href=\"", "href='", "href=\"/contact\"", "href=\"mailto:m@acme.com\"",
      "href=\"tel:+15551234567\"", "href=\"#x\"", "href=\"https://github.com/acme\"", "HREF=\"/about\"",
      "\"", "'", "a@b.com", "x@", "@acme.com", "name@acme.io", "info@acme.com ", "carol [at] acme [dot] com",
      "(at)", "[dot]", "+1 555 123 4567", "+", " +44 20 7946 0000 ", "(555) 123-4567", " 555-123-4567",
      "https://wa.me/15551234567", "http://", "https://", "://wa.me/", "https://api.whatsapp.com/send?phone=4915112345678",
      "://api.whatsapp.com/send?", "https://chat.whatsapp.com/AbCdEfGhIjKl", "https://t.me/AcmeNews",
      "://t.me/", "https://telegram.me/Acme_Bot", "<form>", "<form class=x>", "</form>", "<textarea",
      "type=\"email\"", "message", "&amp;", "&#64;", "&lt;script&gt;", "\xE9", "\x93", " ", "\n", "x",
      "1234", "contact", "wpcf7-form", "555 234 5678", ";", "|", ":", ",", "555.123.4567.",
      "href=\"about\"", "href=\"./x/contact\"", "href=\"../contact\"", "href=\"/a/./contact\"",
      "href=\"team?x=1\"", "href=\"/.well-known/contact\"", "href=\"contact:us\"",
      "href=\"/p%41th/contact\"", "href=\"//acme.com/contact\"", "href=\"?q=1\"",
      "href=\"/Contact-Us/?a=b&amp;c=d\"", "href=\"https://www.acme.com/about\"",
      "href=\"contact us\"", "href=\"/about\\x\"", "bob {AT} acme {dot} org", "[At]", "x(aT}y",
      "<!-- <script> -->", "</sCrIpT>", "<svg/>", "<templates>", "2024 ", "(555)", "123-4567 ",
      "&nbsp;", "\xC2\xA0", "\xE2\x80\xAF", "\xC2", "+44&nbsp;20&nbsp;7946&nbsp;0958", "(415)\xC2\xA0" "555-0132",
      "<script type=application/ld+json>", "<![CDATA[", "]]>", ",}", "// c\n", "{\"email\":\"l\nd@acme.com\",}",
      "href=\"tel:4155550132\"", "href=\"/Contact%20Us\"", "href=\"/team%2Fabout\"", " +48.858370, ",
  };
  // The standard fixes this generator's output for a given seed. Taking remainders instead of a
  // library distribution keeps the pages the same on every platform.
  std::mt19937 rng(2026);
  std::vector<std::string> pages;
  for (int i = 0; i < count; ++i) {
    std::string page;
    // Each page joins 1 to 60 pieces.
    int n = 1 + static_cast<int>(rng() % 60);
    for (int k = 0; k < n; ++k) page += kPieces[rng() % std::size(kPieces)];
    pages.push_back(std::move(page));
  }
  return pages;
}

TEST(ExtractPageSignals, FastPathAgreesWithDefinition) {
  Url contact = mustParse("https://acme.com/contact");
  // User name, port, directories and query are all present, to test how relative links resolve and
  // which parts of the address reach the results.
  Url deep = mustParse("https://user@www.acme.com:8443/en/us/page.html?x=1");
  // A fragment with a slash must not become part of what relative links resolve against.
  Url fragment = mustParse("https://acme.com/dir/page#sec/x");
  for (const std::string& page : randomPages(3000)) {
    // The text is compared before the records, so a fault in it is reported as such. The first
    // failing page ends the test and is printed whole.
    ASSERT_EQ(visibleText(page), visibleTextByPatterns(page)) << page;
    ASSERT_EQ(ExtractPageSignals(&contact, page), extractPageSignalsByDefinition(&contact, page)) << page;
    ASSERT_EQ(ExtractPageSignals(&deep, page), extractPageSignalsByDefinition(&deep, page)) << page;
    ASSERT_EQ(ExtractPageSignals(&fragment, page), extractPageSignalsByDefinition(&fragment, page))
        << page;
    // Without a page address the code that skips relative links is compared as well.
    ASSERT_EQ(ExtractPageSignals(nullptr, page), extractPageSignalsByDefinition(nullptr, page)) << page;
  }
}

// Bodies of the largest size a fetch delivers, built to make every pattern
// start or almost match everywhere: read without a crash or a hang, and
// the same as the definition. (Their speed is shown by the benchmark.)
TEST(ExtractPageSignals, HostileBodies) {
  // 2 << 20 is 2,097,152 bytes.
  const size_t size = 2 << 20;
  auto fill = [&](std::string_view piece) {
    std::string s;
    // The last piece may run past size by less than its own length, so this reserve covers the
    // whole string.
    s.reserve(size + piece.size());
    while (s.size() < size) s += piece;
    return s;
  };
  // Most bodies repeat an opening without its end, so a search that ran to the end of the body
  // from every start would take quadratic time. The zero-byte body is built with an explicit
  // length, as a C string would end at the first zero.
  const std::string bodies[] = {
      fill("<"),
      fill("<a "),
      std::string(size, '\0'),
      "<a href=\"" + fill("x") + "\">",
      "<div title=\"" + fill("y"),
      fill("<div><span>"),
      fill("<script>"),
      fill("<!--"),
      fill("<form><textarea>"),
      fill("<meta name=\"description\" "),
      fill("<script type=\"application/ld+json\">{\"a\":[[</script>"),
      fill("href=\""),
      fill("@"),
      fill("a@"),
      fill("x [at] y"),
      fill("+"),
      fill("+1 "),
      fill("555 555 "),
      fill("https://api.whatsapp.com/send?"),
      fill("https://t.me/"),
      fill("&amp"),
      fill("\xC2\xA0"),
      fill("+1&nbsp;"),
      fill("5\xE2\x80\xAF"),
      "<script type=application/ld+json>{\"a\":\"" + fill("x\n\t") + "\",}</script>",
      "<script type=application/ld+json>" + fill("[//\n,") + "</script>",
      "<script type=application/ld+json>" + fill("/*") + "</script>",
  };
  Url u = mustParse("https://acme.com/contact");
  for (const std::string& body : bodies) {
    // Only the first 40 bytes are printed, enough to tell which body failed without writing out
    // megabytes.
    ASSERT_EQ(ExtractPageSignals(&u, body), extractPageSignalsByDefinition(&u, body))
        << body.substr(0, 40);
  }
}


}  // namespace
}  // namespace enricher
