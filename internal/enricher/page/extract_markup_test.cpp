// The page reader over markup that hides or disguises contacts, and over
// pages in legacy encodings and UTF-16: one small fixture page per case.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "enricher/page/extract_testing.h"
#include "enricher/page/visible_text.h"
#include "enricher/text/text.h"

namespace enricher {
namespace {

// address as Cloudflare's e-mail protection writes it: the key byte, then
// each byte XOR-ed with it, in hexadecimal.
std::string cloudflareHex(std::string_view address, unsigned char key) {
  std::string out;
  auto hex = [&](unsigned char b) {
    // The high half comes first, and a byte below 0x10 still gives two digits, so a decoder can
    // read the text in fixed pairs.
    out.push_back(kLowerHexDigits[b >> 4]);
    out.push_back(kLowerHexDigits[b & 0xF]);
  };
  // The key goes out bare as the first pair, since a decoder needs it before anything else. With
  // key 0x42, "jane" starts as 42 28 23: 'j' is 0x6a and 0x6a ^ 0x42 = 0x28, 'a' is 0x61 and 0x61
  // ^ 0x42 = 0x23.
  hex(key);
  for (char c : address) hex(static_cast<unsigned char>(c) ^ key);
  return out;
}

struct MarkupCase {
  const char* name;
  std::string page;
  Strings emails;   // business and role addresses, in their orders
  Strings socials;
  Strings phones;
};

// The lists are compared whole, so an empty list in a row is a check too: the refusal rows fail as
// soon as one address, profile or number turns up.
TEST(ExtractMarkup, WhatThePageShows) {
  const MarkupCase cases[] = {
      {"comments hold no links, addresses or text",
       "<p>Write to jane@acme.com</p><!-- <a href=\"mailto:old@acme.com\">old</a>"
       " <a href=\"https://facebook.com/oldacme\">fb</a> <a href=\"tel:+15551234567\">t</a>"
       " <a href=\"https://wa.me/15551234567\">wa</a> retired@acme.com +44 20 7946 0000 -->"
       "<a href=\"https://www.instagram.com/acme\">ig</a>",
       {"jane@acme.com"}, {"https://www.instagram.com/acme"}, {}},
      {"unquoted and spaced href values are links",
       "<a href=mailto:jane@acme.com>mail</a><a href=https://www.facebook.com/acme>fb</a>"
       "<a href = \"https://www.instagram.com/acme\">ig</a><a HREF= 'tel:+44 20 7946 0000'>t</a>",
       {"jane@acme.com"}, {"https://www.facebook.com/acme", "https://www.instagram.com/acme"},
       {"+44 20 7946 0000"}},
      {"Cloudflare's protected link",
       "<a href=\"/cdn-cgi/l/email-protection#" + cloudflareHex("jane@acme.com", 0x42) +
           "\">[email&#160;protected]</a>",
       {"jane@acme.com"}, {}, {}},
      {"Cloudflare's protected text",
       "<span class=\"__cf_email__\" data-cfemail=\"" + cloudflareHex("sales@acme.com", 0x9c) +
           "\">[email&#160;protected]</span>",
       {"sales@acme.com"}, {}, {}},
      {"a bracketed at",
       "<p>jane(at)acme.com, bob (AT) acme.com, carol(a)acme.com, dave(@)acme.com, eve[@]acme.com</p>",
       {"bob@acme.com", "carol@acme.com", "dave@acme.com", "eve@acme.com", "jane@acme.com"}, {}, {}},
      {"bracketed dots",
       "<p>jane [at] acme [dot] co [dot] uk</p>", {"jane@acme.co.uk"}, {}, {}},
      {"an address in words",
       "<p>Write to jane at acme dot com or bob at mail dot acme dot de.</p>",
       {"jane@acme.com", "bob@mail.acme.de"}, {}, {}},
      {"an address split by a hidden element",
       "<p>jane<span style=\"display: none\">nospam</span>@acme.com</p>"
       "<p>bob@<b style=\"color:red;display:none\">x</b>acme.com</p>",
       {"bob@acme.com", "jane@acme.com"}, {}, {}},
      // Refusals.
      {"a listing with (a) and a time with at and dot",
       "<p>Choose option (a) and go. Doors open at 7 dot 30.</p>", {}, {}, {}},
      {"a broken protected link", "<a href=\"/cdn-cgi/l/email-protection#zz12\">x</a>", {}, {}, {}},
      {"a fragment link and an empty value", "<a href=#jane@acme.com>x</a><a href=\"\">y</a>", {}, {}, {}},
      {"a mailto: escape that decodes to no text", "<a href=\"mailto:caf%E9@acme.com\">x</a>", {}, {}, {}},
      {"a visible element is not removed",
       "<p>jane<span style=\"display:block\">.doe</span>@acme.com</p>", {}, {}, {}},
  };
  for (const MarkupCase& c : cases) {
    SCOPED_TRACE(c.name);
    pageSignals s = extractAt("https://www.acme.com/", c.page);
    // Joining the two lists spares a row from saying which list an address belongs to. Business
    // addresses come first, so a row that mixes both kinds has to name them in that order.
    Strings emails = s.BusinessEmails;
    emails.insert(emails.end(), s.RoleEmails.begin(), s.RoleEmails.end());
    EXPECT_EQ(emails, c.emails);
    EXPECT_EQ(s.Socials, c.socials);
    EXPECT_EQ(s.Phones, c.phones);
    // The one WhatsApp link among the rows stands inside a comment, so no row may yield one.
    EXPECT_TRUE(s.WhatsApp.empty());
  }
}

// A profile in a twitter.com/#!/ link keeps its name through the reader,
// which drops fragments of every other link.
TEST(ExtractMarkup, HashBangProfileLink) {
  pageSignals s = extractAt("https://acme.com/",
                            "<a href=\"https://twitter.com/#!/AcmeInc\">x</a>"
                            "<a href=\"/contact#form\">c</a>");
  // The profile name sits in the fragment "#!/AcmeInc"; cutting that off would leave a bare host
  // and no profile. The canonical link moves to x.com and keeps the case of the name.
  EXPECT_EQ(s.Socials, Strings{"https://x.com/AcmeInc"});
  // "/contact#form" is resolved against the page and loses its fragment. The profile link is on
  // another site and so is no candidate.
  EXPECT_EQ(s.Links, Strings{"https://acme.com/contact"});
}

// The page holds the raw bytes of its encoding, while the three expected texts are UTF-8. An empty
// contentType stands for a response without that header.
struct EncodingCase {
  const char* name;
  const char* contentType;
  std::string page;
  std::string title, description, company;
};

TEST(ExtractMarkup, LegacyEncodingsBecomeUTF8) {
  // A hexadecimal escape swallows every hex digit after it, so literals are split where one
  // follows: "\xE7" "ade" is the byte 0xE7, then "ade". In the first row 0x96 becomes an en dash,
  // which also parts the company name from "Paris". In the last row 179 letters and a two-byte
  // character make 181 bytes; a cut at 180 would halve the character, so the title ends at 179,
  // and being over 60 bytes without a separator it gives no company.
  const EncodingCase cases[] = {
      {"windows-1252 from the Content-Type", "text/html; charset=windows-1252",
       "<title>Caf\xE9 Cr\xE8me \x96 Paris</title><meta name=\"description\" content=\"\x93" "Bon\x94\">",
       "Caf\xC3\xA9 Cr\xC3\xA8me \xE2\x80\x93 Paris", "\xE2\x80\x9C" "Bon\xE2\x80\x9D",
       "Caf\xC3\xA9 Cr\xC3\xA8me"},
      {"ISO-8859-2 from a meta charset", "",
       "<meta charset=\"ISO-8859-2\"><title>\xA3\xF3" "d\xBC</title>", "\xC5\x81\xC3\xB3" "d\xC5\xBA", "",
       "\xC5\x81\xC3\xB3" "d\xC5\xBA"},
      {"Shift_JIS from http-equiv", "",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">"
       "<title>\x93\xFA\x96\x7B</title><meta property=\"og:site_name\" content=\"\x93\xFA\x96\x7B\">",
       "\xE6\x97\xA5\xE6\x9C\xAC", "", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"the header wins over the meta element", "text/html; charset=iso-8859-1",
       "<meta charset=\"koi8-r\"><title>Fa\xE7" "ade</title>", "Fa\xC3\xA7" "ade", "", "Fa\xC3\xA7" "ade"},
      {"a JSON-LD name in a legacy page", "text/html; charset=windows-1252",
       "<script type=\"application/ld+json\">{\"@type\":\"Organization\",\"name\":\"Br\xFC" "der\"}</script>",
       "", "", "Br\xC3\xBC" "der"},
      {"UTF-8 text under a Latin-1 label stays", "text/html; charset=ISO-8859-1",
       "<title>Caf\xC3\xA9</title>", "Caf\xC3\xA9", "", "Caf\xC3\xA9"},
      {"declared UTF-8 and not", "text/html; charset=utf-8", "<title>Caf\xE9</title>",
       "Caf\xEF\xBF\xBD", "", "Caf\xEF\xBF\xBD"},
      {"an unknown label", "text/html; charset=x-unknown", "<title>Caf\xE9</title>",
       "Caf\xEF\xBF\xBD", "", "Caf\xEF\xBF\xBD"},
      {"a cut does not split a character", "",
       "<title>" + std::string(179, 'a') + "\xC3\xA9</title>", std::string(179, 'a'), "", ""},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    pageSignals s = extractAt("https://acme.com/", c.page, c.contentType);
    EXPECT_EQ(s.Title, c.title);
    EXPECT_EQ(s.Description, c.description);
    // Where a row has neither a site-name element nor JSON-LD, the company comes from the title,
    // so this also checks that a derived name is in UTF-8.
    EXPECT_EQ(s.CompanyName, c.company);
  }
}

// The text of a legacy page is read as UTF-8 too: a windows-1252 no-break
// space between a number's groups is a blank.
TEST(ExtractMarkup, LegacyTextIsConverted) {
  // A lone 0xA0 is not valid UTF-8; the windows-1252 reading makes it U+00A0, which then counts as
  // a blank between the groups.
  pageSignals s = extractAt("https://acme.com/", "<p>T\xE9l: +33\xA0" "1\xA0" "23\xA0" "45\xA0" "67\xA0" "89</p>",
                            "text/html; charset=windows-1252");
  EXPECT_EQ(s.Phones, Strings{"+33 1 23 45 67 89"});
}

// UTF-16 units of ASCII-and-Latin-1 text, with the byte order's mark when
// bom.
std::string utf16(std::string_view latin1, bool bigEndian, bool bom) {
  std::string out;
  if (bom) out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : latin1) {
    // A Latin-1 byte equals its code point, so the high byte of each unit is zero: 0xE9 becomes 00
    // E9 in big-endian order and E9 00 in little-endian order.
    out.push_back(bigEndian ? '\0' : c);
    out.push_back(bigEndian ? c : '\0');
  }
  return out;
}

TEST(UTF16BodyAsUTF8, MarkThenDeclaration) {
  const std::string page = "<meta charset=\"utf-16\"><title>Caf\xE9</title>";
  const std::string plain = "<title>Caf\xE9</title>";
  // The declaration is copied as it stands, so the converted text still says utf-16. The row with
  // a meta element in ASCII-compatible text shows that such text is not converted a second time.
  const std::string want = "<meta charset=\"utf-16\"><title>Caf\xC3\xA9</title>";
  const std::string wantPlain = "<title>Caf\xC3\xA9</title>";
  // A result of nullopt means the body is not taken for UTF-16. A UTF-16 mark decides by itself
  // and is left out of the result. Without one, the header or the meta element has to declare
  // UTF-16 and the zero bytes have to bear it out: big-endian bytes labelled utf-16le are read as
  // big-endian, and text without zero bytes is refused despite its label. A lone last byte is
  // dropped.
  struct Case {
    const char* name;
    const char* contentType;
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"little-endian mark", "", utf16(plain, false, true), wantPlain},
      {"big-endian mark", "", utf16(plain, true, true), wantPlain},
      {"the mark wins over the header", "text/html; charset=windows-1252", utf16(plain, true, true), wantPlain},
      {"header utf-16", "text/html; charset=utf-16", utf16(plain, false, false), wantPlain},
      {"header UTF-16BE", "text/html; charset=\"UTF-16BE\"", utf16(plain, true, false), wantPlain},
      {"the zero bytes give the order", "text/html; charset=utf-16le", utf16(plain, true, false), wantPlain},
      {"meta element", "text/html", utf16(page, false, false), want},
      {"meta element, big-endian", "", utf16(page, true, false), want},
      {"undeclared", "", utf16(plain, false, false), std::nullopt},
      {"the header names another encoding", "text/html; charset=utf-8", utf16(page, false, false), std::nullopt},
      {"mislabelled ASCII-compatible text", "text/html; charset=utf-16", plain, std::nullopt},
      {"a meta element in ASCII-compatible text", "", page, std::nullopt},
      {"a UTF-8 mark", "text/html; charset=utf-16", "\xEF\xBB\xBF" + utf16(plain, false, false), std::nullopt},
      {"odd byte at the end", "", utf16(plain, false, true) + "x", wantPlain},
  };
  // Comparing optionals keeps a refusal apart from a text that converts to nothing.
  for (const Case& c : cases) EXPECT_EQ(utf16BodyAsUTF8(c.contentType, c.body), c.want) << c.name;
}

// A UTF-16 page is read like its UTF-8 twin, whatever the pages declare for
// their legacy text.
TEST(ExtractMarkup, UTF16PagesAreReadAsTheirText) {
  // Held with one byte per character, because utf16() widens single bytes.
  const std::string page =
      "<html lang=\"fr\"><head><meta charset=\"utf-16\"><title>Caf\xE9 Dupont</title>"
      "<meta name=\"description\" content=\"Le caf\xE9\"></head><body>"
      "<p>T\xE9l. 01 42 68 53 00, contact@dupont.fr</p><a href=\"/contact\">Contact</a></body></html>";
  // 0xE9 is the same letter in windows-1252 and Latin-1, so this text has the very characters that
  // utf16() encodes.
  const std::string utf8 = textAsUTF8(page, "windows-1252");
  const pageSignals want = extractAt("https://dupont.fr/", utf8);
  // These two are asserted before the loops, which only compare one reading with another: two
  // equally empty records would agree.
  ASSERT_EQ(want.Title, "Caf\xC3\xA9 Dupont");
  ASSERT_EQ(want.Phones, Strings{"01 42 68 53 00"});
  for (bool bigEndian : {false, true}) {
    for (bool bom : {false, true}) {
      SCOPED_TRACE(std::string(bigEndian ? "big-endian" : "little-endian") + (bom ? ", mark" : ""));
      EXPECT_EQ(extractAt("https://dupont.fr/", utf16(page, bigEndian, bom), "text/html; charset=utf-16"), want);
      // Without the header, and in the turns without a mark, the meta element inside the UTF-16
      // bytes is the only declaration left.
      EXPECT_EQ(extractAt("https://dupont.fr/", utf16(page, bigEndian, bom)), want);
      // The definition has to convert the body as well. With no page address, "/contact" is
      // ignored on both sides.
      EXPECT_EQ(extractPageSignalsByDefinition(nullptr, utf16(page, bigEndian, bom)),
                extractPageSignalsByDefinition(nullptr, utf8));
    }
  }
}

TEST(DeclaredCharset, HeaderThenMeta) {
  // Names come back lower-cased and without quotes. The header wins over a meta element, and so
  // does a UTF-8 mark. A meta element behind 5000 blanks is not found, since the search covers
  // only the start of the body, and "charset=" in running text declares nothing; both give the
  // empty string.
  struct Case {
    const char* contentType;
    std::string body;
    const char* want;
  } cases[] = {
      {"text/html; charset=\"Windows-1252\"", "", "windows-1252"},
      {"text/html;charset=utf-8", "<meta charset=latin1>", "utf-8"},
      {"text/html", "<head><meta charset='ISO-8859-15'/>", "iso-8859-15"},
      {"", "<META HTTP-EQUIV=\"content-type\" CONTENT=\"text/html; charset=euc-kr\">", "euc-kr"},
      {"", "\xEF\xBB\xBF<meta charset=\"latin1\">", "utf-8"},
      {"", std::string(5000, ' ') + "<meta charset=\"latin1\">", ""},
      {"", "<p>charset=latin1</p>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(declaredCharset(c.contentType, c.body), c.want) << c.body;
}

}  // namespace
}  // namespace enricher
