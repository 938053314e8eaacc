#include "enricher/crawl/crawler.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <thread>

namespace enricher {
namespace {

using Kind = FetchError::Kind;

FetchError err(Kind kind, std::string text, bool timeout = false) {
  FetchError e;
  e.kind = kind;
  e.text = std::move(text);
  e.timeout = timeout;
  return e;
}

std::string compress(std::string_view data, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
std::string gzip(std::string_view d) { return compress(d, 31); }
std::string zlibWrap(std::string_view d) { return compress(d, 15); }

TEST(ClassifyFetchError, ClassesFollowTheKind) {
  struct Case {
    FetchError e;
    const char* note;
  } cases[] = {
      {FetchError{}, ""},
      {err(Kind::kDNS, "name resolution failed: no such host"), "Unreachable (DNS)"},
      // a host lookup that times out is a lookup failure first
      {err(Kind::kDNS, "name resolution failed: lookup timeout", true), "Unreachable (DNS)"},
      {err(Kind::kRedirect, "too many redirects"), "Unreachable (Redirect loop)"},
      {err(Kind::kRedirect, "redirect loop detected"), "Unreachable (Redirect loop)"},
      {err(Kind::kRedirect, "redirect refused: it leads into a private network"), "Unreachable"},
      {err(Kind::kTimeout, "timeout awaiting response", true), "Unreachable (Timeout)"},
      {err(Kind::kTimeout, "dial timeout", true), "Unreachable (Timeout)"},
      {err(Kind::kRefused, "connection refused"), "Unreachable (Refused)"},
      {err(Kind::kTLS, "x509: certificate verification failed"), "Unreachable (TLS)"},
      {err(Kind::kTLS, "tls: handshake failure"), "Unreachable (TLS)"},
      {CancelledError(), "Stopped"},
      {err(Kind::kReset, "connection reset by peer"), "Unreachable"},
      {err(Kind::kEOF, "unexpected EOF"), "Unreachable"},
      {err(Kind::kEOF, "unexpected EOF during handshake"), "Unreachable"},
      {err(Kind::kBody, "gzip: invalid header"), "Unreachable"},
      // the words of another class in the text do not change the class
      {err(Kind::kOther, "transfer failed: Problem with the local SSL certificate"), "Unreachable"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyFetchError(c.e), c.note) << c.e.text;
}

TEST(IsTransientNetErr, TimeoutsResetsAndEndsOfStream) {
  EXPECT_FALSE(isTransientNetErr(FetchError{}));
  EXPECT_TRUE(isTransientNetErr(err(Kind::kTimeout, "timeout awaiting response", true)));
  EXPECT_TRUE(isTransientNetErr(err(Kind::kReset, "read: Connection Reset by peer")));
  EXPECT_TRUE(isTransientNetErr(err(Kind::kEOF, "unexpected EOF")));
  EXPECT_FALSE(isTransientNetErr(err(Kind::kDNS, "name resolution failed: no such host")));
  EXPECT_FALSE(isTransientNetErr(err(Kind::kRefused, "connection refused")));
  EXPECT_FALSE(isTransientNetErr(err(Kind::kTLS, "x509: certificate verification failed")));
  EXPECT_FALSE(isTransientNetErr(err(Kind::kRedirect, "too many redirects")));
  EXPECT_FALSE(isTransientNetErr(CancelledError()));
}

TEST(ReadLimitedBody, Encodings) {
  const std::string text = "<html><body>hello, world</body></html>";
  struct Case {
    const char* encoding;
    std::string raw;
  } cases[] = {
      {"gzip", gzip(text)},
      {" GZIP ", gzip(text)},
      {"deflate", zlibWrap(text)},
      {"", text},
      {"identity", text},
      {"br", text},  // never asked for: taken as is
  };
  for (const auto& c : cases) {
    BodyText got = readLimitedBody(c.encoding, c.raw);
    EXPECT_FALSE(got.err) << c.encoding << ": " << got.err.text;
    EXPECT_EQ(got.text, text) << c.encoding;
  }
}

TEST(ReadLimitedBody, DecodedTextStopsAtLimitWithoutError) {
  std::string big(kMaxBodyBytes + 500000, 'a');
  for (const char* enc : {"gzip", "deflate", ""}) {
    std::string raw = std::string(enc) == "gzip" ? gzip(big) : std::string(enc) == "deflate" ? zlibWrap(big) : big;
    BodyText got = readLimitedBody(enc, raw);
    EXPECT_FALSE(got.err) << enc << ": " << got.err.text;
    EXPECT_EQ(got.text.size(), kMaxBodyBytes) << enc;
  }
  BodyText exact = readLimitedBody("gzip", gzip(std::string(kMaxBodyBytes, 'b')));
  EXPECT_FALSE(exact.err);
  EXPECT_EQ(exact.text.size(), kMaxBodyBytes);
}

TEST(ReadLimitedBody, CompressedInputIsReadOnlyUpToLimit) {
  // Random bytes do not compress, so the gzip stream is longer than the input cap.
  std::mt19937 rng(7);
  std::string noise(kMaxBodyBytes + 300000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string raw = gzip(noise);
  ASSERT_GT(raw.size(), kMaxBodyBytes);
  BodyText got = readLimitedBody("gzip", raw);
  // The stream ends early at the cap: the text so far with an error.
  EXPECT_TRUE(got.err);
  EXPECT_GT(got.text.size(), kMaxBodyBytes - 100000);
  EXPECT_LT(got.text.size(), kMaxBodyBytes);
  EXPECT_EQ(got.text, noise.substr(0, got.text.size()));
}

TEST(ReadLimitedBody, BrokenStreams) {
  const std::string text(100000, 'x');
  std::string z = gzip(text);

  BodyText badHeader = readLimitedBody("gzip", "this is not gzip at all");
  EXPECT_TRUE(badHeader.err);
  EXPECT_EQ(badHeader.text, "");
  EXPECT_EQ(classifyFetchError(badHeader.err), "Unreachable");

  BodyText cut = readLimitedBody("gzip", std::string_view(z).substr(0, z.size() / 2));
  EXPECT_TRUE(cut.err);
  EXPECT_FALSE(cut.text.empty());
  EXPECT_EQ(cut.text, text.substr(0, cut.text.size()));

  std::string corrupt = z;
  corrupt[corrupt.size() - 6] ^= 0x55;  // inside the CRC trailer
  BodyText badCrc = readLimitedBody("gzip", corrupt);
  EXPECT_TRUE(badCrc.err);
  EXPECT_EQ(badCrc.text, text);

  // Two members in a row decode as one text.
  BodyText two = readLimitedBody("gzip", gzip("abc") + gzip("def"));
  EXPECT_FALSE(two.err);
  EXPECT_EQ(two.text, "abcdef");

  // An empty compressed body (a 204 or 304 that names an encoding) is empty text, not an error.
  BodyText empty = readLimitedBody("gzip", "");
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.text, "");
}

TEST(PrivateNetwork, AddressesAndHosts) {
  struct Case {
    const char* text;
    bool address;  // isPrivateNetworkAddress
    bool host;     // isPrivateNetworkHost
  } cases[] = {
      {"127.0.0.1", true, true},
      {"127.255.0.9", true, true},
      {"0.0.0.0", true, true},
      {"10.1.2.3", true, true},
      {"172.16.0.1", true, true},
      {"172.31.255.255", true, true},
      {"172.32.0.1", false, false},
      {"172.15.0.1", false, false},
      {"192.168.1.1", true, true},
      {"192.169.1.1", false, false},
      {"169.254.169.254", true, true},
      {"100.64.0.1", true, true},
      {"100.128.0.1", false, false},
      {"8.8.8.8", false, false},
      {"203.0.113.7", false, false},
      {"::", true, true},
      {"::1", true, true},
      {"[::1]", false, true},
      {"fe80::1", true, true},
      {"[fe80::1%25eth0]", false, true},
      {"fc00::1", true, true},
      {"fd12:3456::1", true, true},
      {"fec0::1", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"[::ffff:7f00:1]", false, true},
      {"::ffff:10.0.0.1", true, true},
      {"::ffff:8.8.8.8", false, false},
      {"2001:db8::1", false, false},
      {"2606:4700::1111", false, false},
      {"::2", false, false},
      {"localhost", false, true},
      {"LOCALHOST.", false, true},
      {"api.localhost", false, true},
      {"notlocalhost", false, false},
      {"example.com", false, false},
      {"10.0.0.1.example.com", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPrivateNetworkAddress(c.text), c.address) << c.text;
    EXPECT_EQ(isPrivateNetworkHost(c.text), c.host) << c.text;
  }
}

TEST(SSLExpiryDays, TruncatesTowardZero) {
  using std::chrono::hours;
  EXPECT_EQ(sslExpiryDays(hours(47)), 1);
  EXPECT_EQ(sslExpiryDays(hours(48)), 2);
  EXPECT_EQ(sslExpiryDays(hours(23)), 0);
  EXPECT_EQ(sslExpiryDays(hours(-12)), 0);
  EXPECT_EQ(sslExpiryDays(hours(-30)), -1);
}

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
  EXPECT_EQ(normalizeVisitedKey(nullptr), "");
}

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

TEST(SleepCtx, WaitsOrEndsOnCancel) {
  std::stop_source src;
  auto t0 = std::chrono::steady_clock::now();
  sleepCtx(src.get_token(), std::chrono::milliseconds(50));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    src.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  sleepCtx(src.get_token(), std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  stopper.join();
}

}  // namespace
}  // namespace enricher
