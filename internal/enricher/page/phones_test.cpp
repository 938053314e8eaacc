#include "enricher/page/phones.h"

#include <gtest/gtest.h>
#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <tuple>

#include "enricher/page/extract_testing.h"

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

TEST(PagePhoneRegion, FromTheStrongestHint) {
  struct Case {
    const char* host;
    const char* language;
    const char* addressCountry;
    std::vector<std::string> plusNumbers;
    const char* want;
  };
  const Case cases[] = {
      {"acme.de", "en-us", "FR", {"+44 20 7946 0000"}, "DE"},
      {"acme.co.uk", "", "", {}, "GB"},
      {"acme.com", "de-at", "DE", {}, "AT"},
      {"acme.io", "de", "CH", {}, "CH"},
      {"acme.com", "", " nl ", {}, "NL"},
      {"acme.com", "en", "", {"+44 20 7946 0000", "+44 161 496 0732", "+1 415 555 0132"}, "GB"},
      {"acme.com", "fr", "", {}, "FR"},
      {"acme.com", "", "Germany", {}, "DE"},
      {"acme.com", "", "\xC3\x96sterreich", {"+49 30 901820"}, "AT"},
      {"acme.com", "", "United Kingdom", {}, "GB"},
      {"acme.com", "", "Atlantis", {"+49 30 901820"}, "DE"},
      {"acme.tv", "", "", {}, "US"},
      {"", "", "", {}, "US"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pagePhoneRegion(c.host, c.language, c.addressCountry, c.plusNumbers), c.want) << c.host;
  }
}

// Each label is followed by the number "030 1234567".
TEST(IsFaxLabelled, ReadsTheWordsBeforeTheNumber) {
  const std::pair<std::string, bool> cases[] = {
      {"Fax: ", true},
      {"Tel. 030 1234566 Fax ", true},
      {"Telefax ", true},
      {"FAX.: ", true},
      {"faks: ", true},
      {"T\xC3\xA9l\xC3\xA9" "copie : ", true},
      {"\xD1\x84\xD0\xB0\xD0\xBA\xD1\x81: ", true},
      {"\xD0\xA4\xD0\x90\xD0\x9A\xD0\xA1: ", true},  // ФАКС
      {"\xD0\xA4\xD0\xB0\xD0\xBA\xD1\x81: ", true},  // Факс
      {"\xCE\xA6\xCE\x91\xCE\x9E: ", true},            // ΦΑΞ
      {"\xCE\xA6\xCE\xB1\xCE\xBE ", true},             // Φαξ
      {"T\xC3\x89L\xC3\x89" "COPIE : ", true},           // TÉLÉCOPIE
      {"T\xC3\xA9l\xC3\xA9" "copieur ", true},
      {"\xD0\xA2\xD0\x95\xD0\x9B: ", false},           // ТЕЛ
      {"Tel./\xD0\xA4\xD0\x90\xD0\x9A\xD0\xA1: ", false},
      {"F: ", true},
      {"F ", false},
      {"Tel./Fax: ", false},
      {"Phone & Fax ", false},
      {"Telefon und Fax ", false},
      {"Fairfax: ", false},
      {"Tel: ", false},
      {"Fax\n", false},
      {"Fax 030 1234566, Tel. ", false},
      {"", false},
  };
  for (const auto& [label, fax] : cases) {
    EXPECT_EQ(isFaxLabelled(label + "030 1234567", label.size()), fax) << label;
  }
}

TEST(FindPhonesByLibrary, OnlyWhereTheDigitsAreNotExplained) {
  const std::string text = "Call (415) 555-0132 or 030 209 13940\nyears 2019 2020 2021";
  EXPECT_EQ(findPhonesByLibrary(text, "DE", {}, 10).size(), 1u);  // "(415) 555-0132" is no German number
  const std::string_view known = std::string_view(text).substr(text.find("030"), 13);
  EXPECT_TRUE(findPhonesByLibrary(text, "DE", {known}, 10).empty());
  const std::vector<FoundPhone> us = findPhonesByLibrary(text, "US", {}, 10);
  ASSERT_EQ(us.size(), 1u);
  EXPECT_EQ(us[0].text, "(415) 555-0132");
  EXPECT_EQ(us[0].at, text.find('('));
  EXPECT_EQ(us[0].e164, "+14155550132");
  EXPECT_TRUE(findPhonesByLibrary(text, "US", {}, 0).empty());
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
      {"https://acme.com/",
       "<script type=\"application/ld+json\">{\"@type\":\"Organization\",\"address\":"
       "{\"@type\":\"PostalAddress\",\"addressCountry\":\"Deutschland\"}}</script><p>Tel. 030 209 13940</p>",
       {"030 209 13940"}},
      {"https://acme.com/",
       "<script type=\"application/ld+json\">{\"@type\":\"Organization\",\"address\":["
       "{\"addressCountry\":\"Atlantis\"},{\"addressCountry\":{\"@type\":\"Country\",\"name\":\"Germany\"}}]}"
       "</script><p>Tel. 030 209 13940</p>",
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
      {"https://acme.ru/", "<p>\xD0\xA2\xD0\x95\xD0\x9B. +7 495 123-45-67, \xD0\xA4\xD0\x90\xD0\x9A\xD0\xA1 +7 495 123-45-68</p>",
       {"+7 495 123-45-67"}},
      {"https://acme.gr/", "<p>\xCE\xA4\xCE\xB7\xCE\xBB. 210 1234567 \xCE\xA6\xCE\x91\xCE\x9E 210 1234568</p>",
       {"210 1234567"}},
  };
  for (const Case& c : cases) EXPECT_EQ(extractAt(c.url, c.body).Phones, c.want) << c.url << " " << c.body;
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
