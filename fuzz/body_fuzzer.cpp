// Body decoding: the raw bytes of a response with their Content-Encoding.
// The first byte picks the case:
//   0: the rest decoded as it came, under one of a few encodings (no crash,
//      the text within the limit);
//   1, 2: the rest compressed here as gzip or zlib, perhaps cut short, then
//      decoded: the text is what was compressed, or a prefix of it with an
//      error when the stream was cut;
//   3: the rest as two gzip members, which decode to both parts;
//   4: a run of zeros of a length the rest gives, up to beyond the limit,
//      compressed: the text stops at the limit without an error.

#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "enricher/crawl/crawler.h"
#include "fuzz_check.h"

using fuzzcheck::show;

namespace {

// windowBits 15 + 16 writes gzip, 15 zlib.
std::string compress(std::string_view plain, int windowBits, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&zs, plain.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string summary(const enricher::BodyText& b) {
  return "text " + std::to_string(b.text.size()) + " bytes, error " + show(b.err.text);
}

void checkLimit(const enricher::BodyText& b) {
  FUZZ_CHECK(b.text.size() <= enricher::kMaxBodyBytes, "a body beyond the limit", summary(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int mode = in.ConsumeIntegralInRange(0, 4);
  switch (mode) {
    case 0: {
      static const char* kEncodings[] = {"gzip", "deflate", "identity", " GZip ", "br", ""};
      const char* enc = kEncodings[in.ConsumeIntegralInRange<size_t>(0, std::size(kEncodings) - 1)];
      const std::string raw = in.ConsumeRemainingBytesAsString();
      const enricher::BodyText b = enricher::readLimitedBody(enc, raw);
      checkLimit(b);
      std::string_view e = enc;
      if (e != "gzip" && e != "deflate" && e != " GZip ") {
        FUZZ_CHECK(b.text == raw && !b.err, "an unknown encoding changed the body", summary(b));
      }
      break;
    }
    case 1:
    case 2: {
      const bool gzip = mode == 1;
      const int level = in.ConsumeIntegralInRange(0, 9);
      const bool cut = in.ConsumeBool();
      const size_t cutAt = in.ConsumeIntegral<uint16_t>();
      const std::string plain = in.ConsumeRemainingBytesAsString();
      std::string packed = compress(plain, gzip ? 15 + 16 : 15, level);
      const bool truncated = cut && cutAt < packed.size();
      if (truncated) packed.resize(cutAt);
      const enricher::BodyText b = enricher::readLimitedBody(gzip ? "gzip" : "deflate", packed);
      checkLimit(b);
      FUZZ_CHECK(std::string_view(plain).starts_with(b.text), "decoded text is not what was compressed",
                 summary(b));
      if (!truncated) {
        FUZZ_CHECK(b.text == plain && !b.err, "a whole stream did not decode", summary(b));
      } else if (!packed.empty()) {  // an empty body is no stream at all
        FUZZ_CHECK(static_cast<bool>(b.err), "a stream cut short decoded without an error",
                   summary(b) + " cut at " + std::to_string(cutAt));
      }
      break;
    }
    case 3: {
      const std::string a = in.ConsumeRandomLengthString(4096);
      const std::string c = in.ConsumeRemainingBytesAsString();
      const enricher::BodyText b = enricher::readLimitedBody("gzip", compress(a, 31, 6) + compress(c, 31, 1));
      FUZZ_CHECK(b.text == a + c && !b.err, "two gzip members did not decode to both", summary(b));
      break;
    }
    case 4: {
      const size_t n = in.ConsumeIntegralInRange<size_t>(0, enricher::kMaxBodyBytes + 70000);
      const bool gzip = in.ConsumeBool();
      const std::string plain(n, '\0');
      const enricher::BodyText b = enricher::readLimitedBody(gzip ? "gzip" : "deflate", compress(plain, gzip ? 31 : 15, 9));
      FUZZ_CHECK(b.text.size() == std::min(n, enricher::kMaxBodyBytes) && !b.err,
                 "a long body did not stop at the limit without an error", summary(b) + " of " + std::to_string(n));
      break;
    }
  }
  return 0;
}
