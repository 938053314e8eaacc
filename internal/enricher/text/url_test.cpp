/*
 * Exercises the URL layer through its public functions, on strings alone and without network
 * access. The parse test follows one address through the stored parts, the decoding accessors and
 * the printed form. The resolve test compares printed results with tables of references against
 * two bases, one with a query and one with a fragment. The remaining tests cover escapes, host and
 * port splitting and IP address recognition, giving refused input as much room as accepted input.
 */
#include "enricher/text/url.h"

#include <gtest/gtest.h>

namespace enricher {
namespace {

TEST(Url, ParseParts) {
  auto u = ParseURL("HTTPS://user:pw@Example.com:8443/a%20b/c?x=1&y=a+b%21#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->Hostname(), "Example.com");
  // Only the scheme is lower-cased; the host keeps its capital letter.
  EXPECT_EQ(u->HostWithPort(), "Example.com:8443");
  EXPECT_EQ(u->DecodedPath(), "/a b/c");
  EXPECT_EQ(u->QueryValue("y"), "a b!");
  EXPECT_EQ(u->QueryValue("z"), "");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->StringWithoutFragment(), "https://user:pw@Example.com:8443/a%20b/c?x=1&y=a+b%21");

  auto v6 = ParseURL("http://[2001:db8::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "2001:db8::1");
  EXPECT_EQ(v6->HostWithPort(), "[2001:db8::1]:8080");

  EXPECT_TRUE(ParseURL("foo://bar.example/x"));
  EXPECT_FALSE(ParseURL("no scheme here"));
  // The explicit length of 15 counts the 13 characters of the address, the zero byte and the "x".
  // Without it the view would end at the zero byte and hold a valid URL.
  EXPECT_FALSE(ParseURL(std::string_view("http://a.com/\0x", 15)));
  // Blanks are tolerated elsewhere in an address, but not in the host.
  EXPECT_FALSE(ParseURL("http://exa mple.com/"));
  // Found by fuzzing: escapes in the host that decode to control bytes.
  EXPECT_FALSE(ParseURL("le:/\xe5%7f?a"));
  EXPECT_FALSE(ParseURL("http://exa%0Ample.com/"));
  EXPECT_FALSE(ParseURL("http://exa%00mple.com/"));
}

TEST(Url, ResolveReference) {
  auto base = ParseURL("http://a.example/b/c/d;p?q");
  ASSERT_TRUE(base);
  // The base's last segment, "d;p", is dropped before a relative path is merged, so "../g" starts
  // from "/b/c/" and gives "/b/g". A query-only reference keeps that segment.
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      // RFC 3986 section 5.4 examples.
      {"g", "http://a.example/b/c/g"},
      {"./g", "http://a.example/b/c/g"},
      {"g/", "http://a.example/b/c/g/"},
      {"/g", "http://a.example/g"},
      {"//g.example", "http://g.example/"},
      {"?y", "http://a.example/b/c/d;p?y"},
      {"g?y", "http://a.example/b/c/g?y"},
      {"#s", "http://a.example/b/c/d;p?q#s"},
      {"..", "http://a.example/b/"},
      {"../g", "http://a.example/b/g"},
      {"../../g", "http://a.example/g"},
      {"https://other.example/x", "https://other.example/x"},
      {"https://other.example/a/./b/../c", "https://other.example/a/c"},
      {"//g.example/a/../b", "http://g.example/b"},
  };
  for (const auto& c : cases) {
    auto r = ResolveReference(*base, c.ref);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->String(), c.want) << c.ref;
  }
  // The base's fragment is dropped before merging (RFC 3986 section 5.2.2).
  auto fragmentBase = ParseURL("https://a.example/dir/page#sec/x");
  ASSERT_TRUE(fragmentBase);
  // The slash inside "#sec/x" is the point of this base: it must not be taken for a path
  // separator. The empty reference returns the page without its fragment.
  struct FragmentCase {
    const char* ref;
    const char* want;
  } fragmentCases[] = {
      {"other", "https://a.example/dir/other"},
      {"../up", "https://a.example/up"},
      {"?q=1", "https://a.example/dir/page?q=1"},
      {"#new", "https://a.example/dir/page#new"},
      {"", "https://a.example/dir/page"},
      {"/abs#f", "https://a.example/abs#f"},
  };
  for (const auto& c : fragmentCases) {
    auto r = ResolveReference(*fragmentBase, c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->String(), c.want) << c.ref;
  }
  // Either outcome is accepted, refusal or a mailto URL; what must not happen is a merge into the
  // http base.
  auto mail = ResolveReference(*base, "mailto:x@y.example");
  EXPECT_TRUE(!mail || mail->scheme == "mailto");
}

TEST(Url, PercentDecode) {
  EXPECT_EQ(PercentDecode("a%20b+c"), "a b+c");
  EXPECT_EQ(PercentDecode("a%20b+c", true), "a b c");
  EXPECT_FALSE(PercentDecode("bad%2"));
  EXPECT_FALSE(PercentDecode("bad%zz"));
  EXPECT_FALSE(PercentDecode("%"));
}

TEST(Url, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"example.com:80", true, "example.com", "80"},
      {"[::1]:443", true, "::1", "443"},
      {"example.com:", true, "example.com", ""},
      {"example.com", false, "", ""},
      {"a:b:c", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string h, p;
    EXPECT_EQ(SplitHostPort(c.in, &h, &p), c.ok) << c.in;
    // Host and port are compared only on success; the empty strings in the refused rows are not
    // checked.
    if (c.ok) {
      EXPECT_EQ(h, c.host) << c.in;
      EXPECT_EQ(p, c.port) << c.in;
    }
  }
}

TEST(Url, IsIPAddress) {
  for (const char* yes : {"1.2.3.4", "255.255.255.255", "::1", "::", "2001:db8::1", "::ffff:1.2.3.4",
                          "1:2:3:4:5:6:7:8"}) {
    EXPECT_TRUE(IsIPAddress(yes)) << yes;
  }
  // Among these, ":::" leaves an empty group after its "::", "1::2::3" has two such runs, and the
  // long one has nine groups.
  for (const char* no : {"1.2.3", "256.1.1.1", "01.2.3.4", "1.2.3.4.5", "example.com", ":::", "1:2:3:4:5:6:7:8:9",
                         "[::1]", "1::2::3", ""}) {
    EXPECT_FALSE(IsIPAddress(no)) << no;
  }
}

}  // namespace
}  // namespace enricher
