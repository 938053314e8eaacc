#include "enricher/fetch/body_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "enricher/fetch/fetch.h"
#include "enricher/testing/compress.h"

namespace enricher {
namespace {

using testing::GzipBytes;
using testing::ZlibBytes;

TEST(ReadLimitedBody, Encodings) {
  const std::string text = "<html><body>hello, world</body></html>";
  struct Case {
    const char* encoding;
    std::string raw;
  } cases[] = {
      {"gzip", GzipBytes(text)},
      {" GZIP ", GzipBytes(text)},
      {"deflate", ZlibBytes(text)},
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
    std::string raw = std::string(enc) == "gzip" ? GzipBytes(big) : std::string(enc) == "deflate" ? ZlibBytes(big) : big;
    BodyText got = readLimitedBody(enc, raw);
    EXPECT_FALSE(got.err) << enc << ": " << got.err.text;
    EXPECT_EQ(got.text.size(), kMaxBodyBytes) << enc;
  }
  BodyText exact = readLimitedBody("gzip", GzipBytes(std::string(kMaxBodyBytes, 'b')));
  EXPECT_FALSE(exact.err);
  EXPECT_EQ(exact.text.size(), kMaxBodyBytes);
}

TEST(ReadLimitedBody, CompressedInputIsReadOnlyUpToLimit) {
  // Random bytes do not compress, so the gzip stream is longer than the input cap.
  std::mt19937 rng(7);
  std::string noise(kMaxBodyBytes + 300000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string raw = GzipBytes(noise);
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
  std::string z = GzipBytes(text);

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
  BodyText two = readLimitedBody("gzip", GzipBytes("abc") + GzipBytes("def"));
  EXPECT_FALSE(two.err);
  EXPECT_EQ(two.text, "abcdef");

  // An empty compressed body (a 204 or 304 that names an encoding) is empty text, not an error.
  BodyText empty = readLimitedBody("gzip", "");
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.text, "");
}

}  // namespace
}  // namespace enricher
