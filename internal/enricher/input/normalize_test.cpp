#include "enricher/input/normalize.h"

#include <gtest/gtest.h>

#include <chrono>

namespace enricher {
namespace {

TEST(NormalizeDomain, Table) {
  struct Case {
    std::string_view in;
    const char* want;  // nullptr: rejected
  } cases[] = {
      {"example.com", "example.com"},
      {"EXAMPLE.COM", "example.com"},
      {"www.example.com", "example.com"},
      {"https://www.Example.com/path?q=1#x", "example.com"},
      {"info@example.com", "example.com"},
      {"mailto:sales@example.com", "example.com"},
      {"MAILTO:example.com", "example.com"},
      {"mailto:example.com?subject=hi", nullptr},
      {"example.com:8080", "example.com"},
      {"https://user:pw@example.com:8443/a", "example.com"},
      {"https://cdn.example.com/img/logo@2x.png", "cdn.example.com"},
      {"example.com.", "example.com"},
      {"(example.com).", "example.com"},
      {"\xC2\xA0" "example.com\xE2\x80\x83", "example.com"},  // no-break and em space
      {"\xE2\x80\x8A" "example.com\xE2\x80\xAF", "example.com"},  // hair and narrow no-break space
      // A space's lead bytes before an ASCII letter are not a space: the
      // letter must stay, or the token names another domain.
      {"\xE2\x80" "example.com", nullptr},
      {"\xE2\x80" "xample.com", nullptr},
      {"example.co\xE2\x80" "m", nullptr},
      {"\xE2\x81" "_example.com", nullptr},
      {"\xE1\x9a" "\x80" "example.com", "example.com"},  // U+1680 itself
      {"https://example.com:99999/contact", "example.com"},
      {"http://user@shop.example.org:123456", "shop.example.org"},
      {"https://[2001:db8::1]:99999/", nullptr},
      {" example.com/path", "example.com"},
      {"example.com?x", "example.com"},
      {"sub.domain.co.uk", "sub.domain.co.uk"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"example.xn--p1ai", "example.xn--p1ai"},
      {"b\xC3\xBC" "cher.de", nullptr},
      {"192.168.1.1", nullptr},
      {"[::1]:80", nullptr},
      {"http://[2001:db8::1]/", nullptr},
      {"2001:db8::1", nullptr},
      {"localhost", nullptr},
      {"localhost.localdomain", nullptr},
      {"printer.local", nullptr},
      {"db.corp.internal", nullptr},
      {"logo.png", nullptr},
      {"bundle.js", nullptr},
      {"report.pdf", nullptr},
      {"files.zip", nullptr},
      {"movie.mov", nullptr},
      {"example.c", nullptr},
      {"example.123", nullptr},
      {"-bad.com", nullptr},
      {"bad-.com", nullptr},
      {"Acme Inc", nullptr},
      {"", nullptr},
      {"...", nullptr},
      {"@example.com", nullptr},
      {"https://", nullptr},
      {"ftp://files.example.org/x", "files.example.org"},
  };
  for (const auto& c : cases) {
    std::string host;
    bool ok = NormalizeDomain(c.in, &host);
    if (c.want == nullptr) {
      EXPECT_FALSE(ok) << c.in << " gave " << host;
    } else {
      EXPECT_TRUE(ok) << c.in;
      EXPECT_EQ(host, c.want) << c.in;
    }
  }
}

TEST(NormalizeDomain, LengthLimits) {
  std::string label63(63, 'a'), label64(64, 'a');
  std::string host;
  EXPECT_TRUE(NormalizeDomain(label63 + ".com", &host));
  EXPECT_FALSE(NormalizeDomain(label64 + ".com", &host));
  // 253 bytes accepted, 254 refused.
  std::string h253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                     std::string(57, 'd') + ".com";
  ASSERT_EQ(h253.size(), 253u);
  EXPECT_TRUE(NormalizeDomain(h253, &host));
  EXPECT_FALSE(NormalizeDomain("e" + h253, &host));
}

TEST(ParseInput, DuplicatesAndOrder) {
  ParsedInput p = ParseInput(
      "example.com\nEXAMPLE.com, www.example.com\nhttps://example.com/about?x=1\ninfo@example.com\n"
      "Acme Corp,acme.org,sales@acme-mail.net\nlogo.png 10.0.0.1 localhost");
  EXPECT_EQ(p.domains, (std::vector<std::string>{"example.com", "acme.org", "acme-mail.net"}));
  EXPECT_EQ(p.duplicates, 4);
  EXPECT_EQ(p.rejected, 5);  // Acme, Corp, logo.png, 10.0.0.1, localhost
  EXPECT_EQ(p.firstRejected, (std::vector<std::string>{"Acme", "Corp", "logo.png"}));

  ParsedInput none = ParseInput("  foo bar logo.png 127.0.0.1\n");
  EXPECT_TRUE(none.domains.empty());
  EXPECT_EQ(none.duplicates, 0);
  EXPECT_EQ(none.rejected, 4);  // the separators around them are no tokens
}

TEST(ParseInput, ByteOrderMarkKeepsFirstDomain) {
  ParsedInput p = ParseInput("\xEF\xBB\xBF" "first.com\r\nsecond.com\r\n");
  EXPECT_EQ(p.domains, (std::vector<std::string>{"first.com", "second.com"}));
}

TEST(ParseInput, HostileInput) {
  static const char raw[] = "a.com\0b.com\n\xFF\xFEq.org\x80 ok.org";
  std::string nul(raw, sizeof raw - 1);
  ParsedInput p = ParseInput(nul);
  // The NUL does not split, so the first token is refused whole.
  EXPECT_EQ(p.domains, (std::vector<std::string>{"ok.org"}));

  std::string longLine(10 << 20, 'x');
  longLine += " real.com";
  auto start = std::chrono::steady_clock::now();
  p = ParseInput(longLine);
  EXPECT_EQ(p.domains, (std::vector<std::string>{"real.com"}));

  std::string many;
  for (int i = 0; i < 200000; ++i) many += "h" + std::to_string(i % 1000) + ".com\n";
  p = ParseInput(many);
  EXPECT_EQ(p.domains.size(), 1000u);
  EXPECT_EQ(p.duplicates, 199000);
  // Generous bound: linear work finishes in well under this even under sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace enricher
