/*
 * Turns one body's raw bytes into text of at most kMaxBodyBytes, whether they come in pieces or at
 * once. The constructor fixes the mode from the encoding, Feed appends plain bytes or hands
 * compressed ones to inflateSome, and Finish moves the text and the error out, so it is the last
 * call. Once stopped_ is set, further Feed calls take nothing.
 */
#include "enricher/fetch/body_decoder.h"

#include <algorithm>

#include "enricher/text/text.h"

namespace enricher {

using Kind = FetchError::Kind;

BodyDecoder::BodyDecoder(std::string_view contentEncoding, size_t expectedBytes) {
  const std::string enc = asciiLower(trimASCIISpace(contentEncoding));
  if (enc == "gzip") {
    mode_ = Mode::kGzip;
  } else if (enc == "deflate") {
    mode_ = Mode::kZlib;
  }
  if (mode_ == Mode::kIdentity && expectedBytes > 0) text_.reserve(std::min(expectedBytes, kMaxBodyBytes));
  if (mode_ != Mode::kIdentity) {
    // Window bits of 15 are zlib's largest window; adding 16 makes inflate expect a gzip wrapper
    // in place of a zlib one.
    inflateInit2(&zs_, mode_ == Mode::kGzip ? 15 + 16 : 15);
    zInit_ = true;
  }
}

BodyDecoder::~BodyDecoder() {
  if (zInit_) inflateEnd(&zs_);
}

bool BodyDecoder::Feed(const char* data, size_t n) {
  if (stopped_) return false;
  if (mode_ == Mode::kIdentity) {
    // Cannot wrap, since text_ never grows past the cap. With 10 bytes of room and n = 4096, 10
    // are taken and the decoder stops.
    const size_t take = std::min(n, kMaxBodyBytes - text_.size());
    text_.append(data, take);
    if (text_.size() >= kMaxBodyBytes) stopped_ = true;
    return !stopped_;
  }
  const size_t take = std::min(n, kMaxBodyBytes - rawSeen_);
  rawSeen_ += take;
  inflateSome(reinterpret_cast<const unsigned char*>(data), take);
  if (!stopped_ && rawSeen_ >= kMaxBodyBytes) {
    // Like a reader limited to the input cap: the decoder sees the end there.
    stopped_ = true;
  }
  return !stopped_;
}

BodyText BodyDecoder::Finish() {
  BodyText out;
  // Text that filled up, or a body without a single byte, is not a truncation; a stream cut at the
  // raw input cap is.
  if (!err_ && mode_ != Mode::kIdentity && !full_ && !ended_ && rawSeen_ > 0) {
    err_ = fetchError(Kind::kBodyTruncated, "unexpected EOF");
  }
  out.text = std::move(text_);
  out.err = std::move(err_);
  return out;
}

void BodyDecoder::inflateSome(const unsigned char* data, size_t n) {
  unsigned char buf[16384];
  zs_.next_in = const_cast<unsigned char*>(data);
  zs_.avail_in = static_cast<uInt>(n);
  while (!stopped_ && zs_.avail_in > 0) {
    if (ended_) {
      if (mode_ == Mode::kZlib) {  // data after the zlib stream is ignored
        stopped_ = true;
        return;
      }
      inflateReset(&zs_);  // gzip: another member follows
      ended_ = false;
    }
    zs_.next_out = buf;
    zs_.avail_out = sizeof buf;
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const size_t got = sizeof buf - zs_.avail_out;
    const size_t take = std::min(got, kMaxBodyBytes - text_.size());
    text_.append(reinterpret_cast<const char*>(buf), take);
    if (text_.size() >= kMaxBodyBytes) {
      full_ = true;
      stopped_ = true;
      return;
    }
    if (rc == Z_STREAM_END) {
      ended_ = true;
      continue;
    }
    if (rc == Z_BUF_ERROR && got == 0) return;  // needs more input
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      const std::string prefix = mode_ == Mode::kGzip ? "gzip: " : "zlib: ";
      std::string what = zs_.msg != nullptr ? zs_.msg : "invalid data";
      // total_out is still 0 only if this member gave no output. After an earlier member produced
      // text, zlib's own message is kept.
      if (text_.empty() && zs_.total_out == 0 && mode_ == Mode::kGzip) what = "invalid header";
      err_ = fetchError(Kind::kBody, prefix + what);
      stopped_ = true;
      return;
    }
  }
}

BodyText readLimitedBody(std::string_view contentEncoding, std::string_view raw) {
  BodyDecoder d(contentEncoding);
  d.Feed(raw.data(), raw.size());
  return d.Finish();
}

}  // namespace enricher
