#ifndef GLEANWRIGHT_ENRICHER_FETCH_BODY_DECODER_H_
#define GLEANWRIGHT_ENRICHER_FETCH_BODY_DECODER_H_

// Response bodies decoded within fixed limits: identity, gzip and deflate
// (zlib), as they arrive or all at once. One decoder serves one body on one
// thread; the free function is pure.

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "enricher/fetch/fetch_error.h"

namespace enricher {

// Bodies are cut at this many decoded bytes, and compressed input is read up
// to this many raw bytes.
inline constexpr size_t kMaxBodyBytes = 2097152;

struct BodyText {
  std::string text;
  FetchError err;
};

// Decodes a whole raw body sent with the given Content-Encoding: "gzip" and
// "deflate" (zlib) are decoded from at most kMaxBodyBytes of input; anything
// else is taken as is. The text stops at kMaxBodyBytes without an error. A bad
// gzip header gives an error and no text; a decoder error part-way gives the
// text so far with the error. Streaming fetches decode the same way.
BodyText readLimitedBody(std::string_view contentEncoding, std::string_view raw);

// Decodes one body as it arrives, within the input and output limits.
class BodyDecoder {
 public:
  // expectedBytes, when known (a Content-Length), sizes the text of an
  // uncompressed body once instead of letting it grow by doubling.
  explicit BodyDecoder(std::string_view contentEncoding, size_t expectedBytes = 0);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Takes the next raw bytes. Returns false once no more input is wanted: the
  // text is full, the compressed input limit is reached, the stream ended or
  // failed.
  bool Feed(const char* data, size_t n);

  // Ends the body. Returns the text, and an error when the compressed stream
  // broke or ended early.
  BodyText Finish();

 private:
  enum class Mode { kIdentity, kGzip, kZlib };

  void inflateSome(const unsigned char* data, size_t n);

  Mode mode_ = Mode::kIdentity;
  z_stream zs_{};
  bool zInit_ = false;
  size_t rawSeen_ = 0;
  bool stopped_ = false;
  bool ended_ = false;
  bool full_ = false;
  std::string text_;
  FetchError err_;
};

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_BODY_DECODER_H_
