#ifndef GLEANWRIGHT_ENRICHER_TESTING_COMPRESS_H_
#define GLEANWRIGHT_ENRICHER_TESTING_COMPRESS_H_

// Compressed bodies for tests of the body decoder and for the test servers.
// Header-only: the Windows build of the engine's tests uses it too, without
// the rest of this folder.

#include <zlib.h>

#include <string>
#include <string_view>

namespace enricher::testing {

// data deflated with zlib's windowBits: 31 a gzip stream, 15 a zlib stream,
// -15 a raw deflate stream.
inline std::string Compress(std::string_view data, int windowBits) {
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

inline std::string GzipBytes(std::string_view data) { return Compress(data, 31); }
inline std::string ZlibBytes(std::string_view data) { return Compress(data, 15); }

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_TESTING_COMPRESS_H_
