#include "enricher/page/extract.h"
#include "enricher/page/extract_test_util.h"

#include <gtest/gtest.h>
#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>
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
  EXPECT_EQ(extractAt("https://acme.com/contact", ""), pageSignals{});
  EXPECT_EQ(ExtractPageSignals(nullptr, ""), pageSignals{});
}

TEST(ExtractPageSignals, HeadFields) {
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
  // Addresses at the page's host first; only the first "[dot]" counts.
  EXPECT_EQ(s.BusinessEmails, (Strings{"carol@acme.com", "jane+news@acme.com", "bob@partner.org",
                                       "dave@mail.acme.com.uk", "eve@a.b.cc"}));
  EXPECT_EQ(s.RoleEmails, (Strings{"sales@acme.com"}));
  EXPECT_EQ(s.Phones, (Strings{"(415) 555-0100", "+1 (555) 123-4567"}));
  EXPECT_EQ(s.WhatsApp, (Strings{"https://wa.me/15551234567", "https://wa.me/4915112345678"}));
  EXPECT_EQ(s.Telegram, (Strings{"https://t.me/AcmeBot", "https://t.me/AcmeNews"}));
  EXPECT_EQ(s.Socials, (Strings{"https://www.linkedin.com/company/acme"}));
}

TEST(ExtractPageSignals, TelLinkKeepsItsDisplayForm) {
  pageSignals s = extractAt("https://acme.com/",
                            "<a href=\"tel:555-123-4567\">x</a><p>Phone: (555) 123-4567</p>");
  EXPECT_EQ(s.Phones, Strings{"555-123-4567"});
}

// Escapes in links decode to anything; nothing a list file holds one a line
// may carry a line break or a blank from them. Found by fuzzing.
TEST(ExtractPageSignals, EscapedLinksGiveNoBrokenContacts) {
  const std::string body =
      "<a href=\"mailto:jane%0A@acme.com,bob%20smith@acme.com,%20ok@acme.com\">m</a>"
      "<a href=\"tel:+1%00555%20123%204567\">t</a>"
      "<script type=\"application/ld+json\">{\"email\":\"mailto: ld@acme.com\","
      "\"sameAs\":[\"https://github.com/ac%0Ame\",\"https://x.com/Acme%3Fx\"]}</script>"
      "<a href=\"https://t.me/Acme%0ANews\">g</a><a href=\"https://chat.whatsapp.com/AbCdEf%0AGhIj12\">w</a>"
      "<a href=\"https://www.youtube.com/channel//UC1\">y</a>";
  pageSignals s = extractAt("https://acme.com/", body);
  EXPECT_EQ(s.BusinessEmails, (Strings{"ld@acme.com", "ok@acme.com"}));
  EXPECT_TRUE(s.Phones.empty()) << s.Phones[0];
  EXPECT_TRUE(s.Socials.empty()) << s.Socials[0];
  // The source scan reads the name up to the escape, as it reads any text.
  EXPECT_EQ(s.Telegram, Strings{"https://t.me/Acme"});
  EXPECT_TRUE(s.WhatsApp.empty());
}

// Numbers as real pages write them: no-break spaces between the groups,
// tel: links without separators; map positions and bare digit runs in text
// are no numbers.
TEST(ExtractPageSignals, PhonesAsPagesWriteThem) {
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

// The shapes of numbers that real pages use, each on the kind of page that
// shows it (the host and language give the region that national forms are
// read in), and what must stay refused. One row per shape.
TEST(ExtractPageSignals, PhoneShapesOfRealPages) {
  struct Case {
    const char* url;
    std::string body;
    Strings want;
  };
  const Case cases[] = {
      // national formats
      {"https://acme.de/", "<p>Tel.: 030/ 209 1394 0</p>", {"030/ 209 1394 0"}},
      {"https://acme.co.uk/", "<p>Telephone 020 7490 8818</p>", {"020 7490 8818"}},
      {"https://acme.nl/", "<p>Bel 06 - 18 55 41 03</p>", {"06 - 18 55 41 03"}},
      // North-American forms
      {"https://acme.com/", "<p>Call 1-877-834-3613 now</p>", {"1-877-834-3613"}},
      {"https://acme.com/", "<p>Call 1.800.669.6607 now</p>", {"1.800.669.6607"}},
      {"https://acme.com/", "<p>Main 210.812.5500</p>", {"210.812.5500"}},
      {"https://acme.com/", "<p>Phone:(614)850-9065</p>", {"(614)850-9065"}},
      // international forms
      {"https://acme.hu/", "<p>Tel: (+36-1) 889-0600</p>", {"(+36-1) 889-0600"}},
      {"https://acme.nl/", "<p>T +31 (0)40 - 245 28 60</p>", {"+31 (0)40 - 245 28 60"}},
      {"https://acme.pt/", "<p>Tel. + 351 21 791 00 32</p>", {"+ 351 21 791 00 32"}},
      {"https://acme.at/", "<p>Tel. 0043(0) 316/82 16 36</p>", {"0043(0) 316/82 16 36"}},
      {"https://acme.de/", "<p>USA: 001-202-258-9552</p>", {"001-202-258-9552"}},
      // two numbers joined by "/"; a number ends at a line break
      {"https://acme.com/", "<p>212-307-7050/800-451-9930</p>", {"212-307-7050", "800-451-9930"}},
      {"https://acme.co.uk/", "<p>+44 20 8802 3000<br>70 Lawrence Road</p>", {"+44 20 8802 3000"}},
      {"https://acme.co.uk/", "<p>+44 20 8802 3000\n70 Lawrence Road</p>", {"+44 20 8802 3000"}},
      // the region from the language, and from the page's "+" numbers
      {"https://acme.com/", "<html lang=\"de-AT\"><p>Tel. 0316 821636</p>", {"0316 821636"}},
      {"https://acme.com/",
       "<script type=\"application/ld+json\">{\"@type\":\"Organization\",\"address\":"
       "{\"@type\":\"PostalAddress\",\"addressCountry\":\"DE\"}}</script><p>Tel. 030 209 13940</p>",
       {"030 209 13940"}},
      {"https://acme.com/", "<p>Tel. 030 209 13940</p>", {}},
      {"https://acme.com/", "<p>+49 30 901820</p><p>Zentrale 030 209 13940</p>",
       {"+49 30 901820", "030 209 13940"}},
      // one number in two forms is kept once
      {"https://acme.co.uk/", "<p>+44 20 7946 0321</p><p>or 020 7946 0321</p>", {"+44 20 7946 0321"}},
      // refused: dates, versions, tax and VAT codes, bare digit runs, prices
      {"https://acme.com/", "<p>Posted 2024-01-15, updated 15.01.2024</p>", {}},
      {"https://acme.com/", "<p>Release 2.10.150.3000</p>", {}},
      {"https://acme.de/", "<p>Archiv 2019 2020 2021 2022</p>", {}},
      {"https://acme.de/", "<p>USt-IdNr.: DE 123 456 789</p>", {}},
      {"https://acme.co.uk/", "<p>VAT No. GB 123 4567 89</p>", {}},
      {"https://acme.de/", "<p>Steuernummer 143/123/45678</p>", {}},
      {"https://acme.com/", "<p>Order 4155550132 shipped</p>", {}},
      {"https://acme.de/", "<p>Kundennummer 0301234567</p>", {}},
      {"https://acme.com/", "<p>Total: 1 234 567,89 EUR</p>", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extractAt(c.url, c.body).Phones, c.want) << c.url << " " << c.body;
}

// A number labelled as a fax is no phone; a number that is both stays.
TEST(ExtractPageSignals, FaxNumbersAreLeftOut) {
  struct Case {
    const char* url;
    std::string body;
    Strings want;
  };
  const Case cases[] = {
      {"https://acme.de/", "<p>Tel. +49 30 901820<br>Fax +49 30 901821</p>", {"+49 30 901820"}},
      {"https://acme.de/", "<p>Tel.: 030 901820, Telefax: 030 901821</p>", {"030 901820"}},
      {"https://acme.pl/", "<p>tel. +48 22 123 45 67, faks +48 22 123 45 68</p>", {"+48 22 123 45 67"}},
      {"https://acme.fr/", "<p>T\xC3\xA9l. 01 42 68 53 00 T\xC3\xA9l\xC3\xA9" "copie : 01 42 68 53 01</p>",
       {"01 42 68 53 00"}},
      {"https://acme.com/", "<p>T: (614) 850-9065 F: (614) 850-9066</p>", {"(614) 850-9065"}},
      {"https://acme.com/", "<p>Phone: 210.812.5500 | FAX: 210.812.5501</p>", {"210.812.5500"}},
      {"https://acme.de/", "<p>Tel./Fax: 030 901820</p>", {"030 901820"}},
      {"https://acme.com/", "<p>Fairfax office: (703) 555-0100</p>", {"(703) 555-0100"}},
  };
  for (const Case& c : cases) EXPECT_EQ(extractAt(c.url, c.body).Phones, c.want) << c.url << " " << c.body;
}

// Attribute values follow the HTML standard's attribute rule: "&copy=" stays
// as written, while a reference ended by ";" is still decoded.
TEST(ExtractPageSignals, HeadAttributesDecodeAsAttributes) {
  pageSignals s = extractAt("https://acme.com/",
                            "<meta property=\"og:site_name\" content=\"Acme &copy=Widgets\">"
                            "<meta name=\"description\" content=\"&copy; 2024 &amp; on ?a=1&amp=2&not=3\">");
  EXPECT_EQ(s.CompanyName, "Acme &copy=Widgets");
  EXPECT_EQ(s.Description, "\xC2\xA9 2024 & on ?a=1&amp=2&not=3");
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
  const std::string body =
      "<html lang=\"fr\"><title>Caf\xE9 Cr\xE8" "me</title><body>"
      "<script>var s = \"r\xE9sum\xE9\"; var a = 'secret@cafe.fr';</script>"
      "<p>\x93" "Bonjour\x94 \xE9" "crivez: contact@cafe.fr</p></body>";
  pageSignals s = extractAt("https://cafe.fr/", body);
  EXPECT_EQ(s.Title, "Caf\xE9 Cr\xE8" "me");
  EXPECT_EQ(s.RoleEmails, Strings{"contact@cafe.fr"});
  EXPECT_TRUE(s.BusinessEmails.empty());
  const std::string text = visibleText(body);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("var s"), std::string::npos) << text;
  EXPECT_NE(text.find("\x93" "Bonjour"), std::string::npos) << text;
}

TEST(ExtractPageSignals, WithoutPageAddress) {
  const std::string body =
      "<a href=\"/contact\">a</a><a href=\"https://acme.com/contact\">b</a>"
      "<a href=\"https://instagram.com/acme\">c</a><a href=\"//facebook.com/acme\">d</a>"
      "<form><textarea name=message></textarea><input name=\"email\"></form>";
  pageSignals s = ExtractPageSignals(nullptr, body);
  EXPECT_EQ(s, extractPageSignalsByDefinition(nullptr, body));
  EXPECT_TRUE(s.Links.empty());
  EXPECT_TRUE(s.ContactForms.empty());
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
    return std::string(width - s.size(), '0') + s;
  };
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
  pageSignals chat = extractAt("https://acme.com/", repeat(21, [&](int i) {
                                 return " https://wa.me/1555123" + num(i, 4) + " https://t.me/Name" + num(i, 4);
                               }));
  EXPECT_EQ(chat.WhatsApp.size(), 20u);
  EXPECT_EQ(chat.Telegram.size(), 20u);
  // Only the 26th form would qualify.
  std::string forms = repeat(25, [](int) { return std::string("<form><input></form>"); }) +
                      "<form><textarea></textarea><input name=\"email\"></form>";
  EXPECT_FALSE(hasContactForm(forms, "/"));
  EXPECT_TRUE(hasContactForm(forms.substr(std::string("<form><input></form>").size()), "/"));
}

// The three markup replacements done one after another with the patterns
// themselves: what visibleText must equal.
std::string visibleTextByPatterns(std::string_view body) {
  RE2::Options o = bytePatternOptions();
  static const RE2 element(
      R"((?is)<(script|style|svg|noscript|template)\b[^>]*>.*?</(script|style|svg|noscript|template)>)", o);
  static const RE2 comment(R"((?s)<!--.*?-->)", o);
  static const RE2 tag(R"(<([^>]+)>)", o);
  static const RE2 block(
      R"((?is)/?(?:br|p|div|li|ul|ol|dl|dt|dd|tr|td|th|table|h[1-6]|hr|section|article|header|footer|address|nav|aside|main|blockquote|form|pre|option)(?:[\t\n\f\r /].*)?)",
      o);
  std::string s(body);
  RE2::GlobalReplace(&s, element, " ");
  RE2::GlobalReplace(&s, comment, " ");
  std::string out;
  re2::StringPiece rest(s), inner;
  while (RE2::PartialMatch(rest, tag, &inner)) {
    const size_t begin = static_cast<size_t>(inner.data() - rest.data()) - 1;
    out.append(rest.data(), begin);
    out.push_back(RE2::FullMatch(inner, block) ? '\n' : ' ');
    rest.remove_prefix(begin + inner.size() + 2);
  }
  out.append(rest.data(), rest.size());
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
  std::mt19937 rng(2026);
  std::vector<std::string> pages;
  for (int i = 0; i < count; ++i) {
    std::string page;
    int n = 1 + static_cast<int>(rng() % 60);
    for (int k = 0; k < n; ++k) page += kPieces[rng() % std::size(kPieces)];
    pages.push_back(std::move(page));
  }
  return pages;
}

TEST(ExtractPageSignals, FastPathAgreesWithDefinition) {
  Url contact = mustParse("https://acme.com/contact");
  Url deep = mustParse("https://user@www.acme.com:8443/en/us/page.html?x=1");
  // A fragment with a slash must not become part of what relative links resolve against.
  Url fragment = mustParse("https://acme.com/dir/page#sec/x");
  for (const std::string& page : randomPages(3000)) {
    ASSERT_EQ(visibleText(page), visibleTextByPatterns(page)) << page;
    ASSERT_EQ(ExtractPageSignals(&contact, page), extractPageSignalsByDefinition(&contact, page)) << page;
    ASSERT_EQ(ExtractPageSignals(&deep, page), extractPageSignalsByDefinition(&deep, page)) << page;
    ASSERT_EQ(ExtractPageSignals(&fragment, page), extractPageSignalsByDefinition(&fragment, page))
        << page;
    ASSERT_EQ(ExtractPageSignals(nullptr, page), extractPageSignalsByDefinition(nullptr, page)) << page;
  }
}

// Bodies of the largest size a fetch delivers, built to make every pattern
// start or almost match everywhere: read without a crash or a hang, and
// the same as the definition. (Their speed is shown by the benchmark.)
TEST(ExtractPageSignals, HostileBodies) {
  const size_t size = 2 << 20;
  auto fill = [&](std::string_view piece) {
    std::string s;
    s.reserve(size + piece.size());
    while (s.size() < size) s += piece;
    return s;
  };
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
    ASSERT_EQ(ExtractPageSignals(&u, body), extractPageSignalsByDefinition(&u, body))
        << body.substr(0, 40);
  }
}


// libphonenumber's example fixed-line and mobile numbers of every region
// (generated by scripts/gen-phone-examples.py).
struct PhoneExample {
  const char* region;
  const char* type;
  const char* international;  // "+44 121 234 5678"
  const char* e164;           // "+441212345678"
  const char* national;       // "0121 234 5678"
};
constexpr PhoneExample kPhoneExamples[] = {
#include "enricher/page/testdata/phone_examples.inc"
};

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Recall of the phone rules on every region's example numbers, written into
// a page the ways real pages write them. A number counts as found when a
// phone of the page has its digits and a display form of plain ASCII. The
// figures are printed; each floor is what the rules reach.
TEST(PhoneRecall, ExampleNumbersOfEveryRegion) {
  struct Page {
    std::string body, key;
  };
  struct Way {
    const char* name;
    double floor;  // least share found
    std::function<std::vector<Page>(const PhoneExample&)> pages;
  };
  auto e164Key = [](const PhoneExample& e) { return digitsOnly(e.e164); };
  const Way ways[] = {
      {"international, in text", 0.985,
       [&](const PhoneExample& e) {
         return std::vector<Page>{{std::string("<p>Call us on ") + e.international + " today</p>", e164Key(e)}};
       }},
      {"E.164, in text", 0.99,
       [&](const PhoneExample& e) {
         return std::vector<Page>{{std::string("<p>Tel: ") + e.e164 + "</p>", e164Key(e)}};
       }},
      {"international, no-break spaces", 0.985,
       [&](const PhoneExample& e) {
         std::vector<Page> out;
         for (std::string_view nbsp : {"&nbsp;", "\xC2\xA0", "\xE2\x80\xAF"}) {
           out.push_back({"<p>Call us on " + replaceAll(e.international, " ", nbsp) + " today</p>", e164Key(e)});
         }
         return out;
       }},
      {"tel: link, international", 1.0,
       [&](const PhoneExample& e) {
         return std::vector<Page>{{std::string("<a href=\"tel:") + e.international + "\">Call</a>", e164Key(e)}};
       }},
      {"tel: link, E.164", 1.0,
       [&](const PhoneExample& e) {
         return std::vector<Page>{{std::string("<a href=\"tel:") + e.e164 + "\">Call</a>", e164Key(e)}};
       }},
      // The national form on a page of its region: the region comes from the
      // page's language tag, and the library's own example must be found.
      {"national, on a page of its region", 0.9,
       [&](const PhoneExample& e) {
         return std::vector<Page>{{std::string("<html lang=\"en-") + e.region + "\"><p>Tel. " +
                                       e.national + "</p>",
                                   digitsOnly(e.national)}};
       }},
      {"tel: link, national digits", 0.92,
       [&](const PhoneExample& e) {
         const std::string digits = digitsOnly(e.national);
         return std::vector<Page>{{"<a href=\"tel:" + digits + "\">Call</a>", digits}};
       }},
  };
  for (const Way& way : ways) {
    int total = 0, found = 0;
    std::vector<std::string> misses;
    for (const PhoneExample& e : kPhoneExamples) {
      for (const Page& page : way.pages(e)) {
        ++total;
        pageSignals s = extractAt("https://acme.com/", page.body);
        bool hit = std::any_of(s.Phones.begin(), s.Phones.end(), [&](const std::string& p) {
          return digitsOnly(p) == page.key &&
                 std::all_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        });
        if (hit) {
          ++found;
        } else if (misses.size() < 12) {
          misses.push_back(std::string(e.region) + " " + e.type + ": " + page.body);
        }
      }
    }
    const double share = static_cast<double>(found) / total;
    std::printf("phone recall: %-32s %4d of %4d (%.1f%%)\n", way.name, found, total, 100 * share);
    for (const std::string& m : misses) std::printf("  missed %s\n", m.c_str());
    EXPECT_GE(share, way.floor) << way.name;
  }
}

// The page reader against the phone library itself: on a page of each
// region, every example number that the library's matcher finds in the
// page's text with the region's plan (and that is written with a separator,
// and has seven digits or more) is one of the page's phones, in the form the
// page wrote it.
TEST(PhoneRecall, AgreesWithTheLibraryOnEveryRegion) {
  using i18n::phonenumbers::PhoneNumberMatch;
  using i18n::phonenumbers::PhoneNumberMatcher;
  using i18n::phonenumbers::PhoneNumberUtil;
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  int checked = 0;
  std::vector<std::string> disagreements;
  for (const PhoneExample& e : kPhoneExamples) {
    for (const char* form : {e.national, e.international}) {
      const std::string text = std::string("Tel. ") + form + " or write to us";
      PhoneNumberMatcher matcher(util, text, e.region, PhoneNumberMatcher::VALID, 8);
      PhoneNumberMatch match;
      Strings want;
      while (matcher.HasNext() && matcher.Next(&match)) {
        const std::string& raw = match.raw_string();
        // Counting runs ("01 23 45 67 89") are placeholders the reader refuses
        // on purpose, whatever the plan allows.
        const std::string key = digitsOnly(raw);
        const bool counting = key == "0123456789" || key == "123456789" || key == "1234567890";
        if (key.size() >= 7 && !counting && raw.find_first_of(" -./()") != std::string::npos) {
          want.push_back(raw);
        }
      }
      if (want.empty()) continue;
      ++checked;
      const Strings got =
          extractAt("https://acme.com/", std::string("<html lang=\"en-") + e.region + "\"><p>" + text + "</p>")
              .Phones;
      for (const std::string& w : want) {
        if (std::find(got.begin(), got.end(), w) == got.end()) {
          disagreements.push_back(std::string(e.region) + " " + e.type + ": " + w);
        }
      }
    }
  }
  std::printf("phone library agreement: %d pages, %d disagreements\n", checked,
              static_cast<int>(disagreements.size()));
  for (const std::string& d : disagreements) std::printf("  not found: %s\n", d.c_str());
  EXPECT_GT(checked, 800);
  EXPECT_TRUE(disagreements.empty());
}

// Numbers that are not phones, as pages show them: none may give a phone.
TEST(PhoneRecall, DistractorsGiveNoPhone) {
  const std::string distractors[] = {
      // dates
      "Posted 2024-01-15", "Updated 15.01.2024", "Due 01/15/2024", "15/01/2024 - 20/01/2024",
      "Open 2023-12-24 to 2024-01-06", "Since 1998-2024",
      // prices
      "Price: $1,299.00", "Now 1.299,00 &euro;", "Only 12&nbsp;999 K\xC4\x8D", "Total: 1 234 567,89 EUR",
      "From $129.99 to $1,499.99", "Save +15.000 Ft", "Budget: 2,500,000 - 3,000,000 USD",
      // ISBNs
      "ISBN 978-3-16-148410-0", "ISBN-13: 9783161484100", "ISBN 0-306-40615-2", "ISBN 978 0 306 40615 7",
      // versions and build numbers
      "Version 10.0.19045.3803", "jQuery v3.7.1", "Release 2.10.150.3000", "Build 1.2.3-beta.4",
      // IP addresses
      "Server 192.168.100.200", "DNS: 10.0.0.1, 8.8.8.8", "Host 203.0.113.195:8080", "IPv6 2001:db8::8a2e:370:7334",
      // map coordinates
      "Find us: +48.858370, +2.294481", "Coordinates: 48.858370, 2.294481", "GPS: -33.868820, 151.209296",
      "lat +40.689247 lon -74.044502", "Position: +51.5007292,-0.1246254", "(+35.6585805, +139.7454329)",
  };
  int withPhone = 0;
  for (const std::string& d : distractors) {
    const std::string body = "<p>" + d + "</p>";
    pageSignals s = extractAt("https://acme.com/", body);
    if (!s.Phones.empty()) {
      ++withPhone;
      std::printf("  phone from distractor %s: %s\n", d.c_str(), s.Phones.front().c_str());
    }
  }
  std::printf("phone distractors: %d of %d give a phone\n", withPhone, static_cast<int>(std::size(distractors)));
  EXPECT_EQ(withPhone, 0);
}

}  // namespace
}  // namespace enricher
