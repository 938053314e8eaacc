/*
 * Searches page text for a fixed string or a digit, testing 16 bytes at a time where SSE2 is there
 * and one by one otherwise, and supplies the RE2 options for page patterns. Both searches return
 * an offset from the start of text, not from pos. The vector loops load only whole blocks inside
 * the text, so the scalar loops must finish the tail.
 */
#include "enricher/page/literal_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "enricher/input/normalize.h"

namespace enricher {
namespace {
constexpr size_t npos = std::string_view::npos;
}  // namespace

RE2::Options pagePatternOptions() {
  RE2::Options o = bytePatternOptions();
  o.set_max_mem(64 << 20);
  return o;
}

// Candidates are the positions where both the needle's first and its last
// byte sit at the right distance, tested 16 at a time; only those are
// compared in full.
size_t findLiteral(std::string_view text, size_t pos, std::string_view needle) {
  const size_t m = needle.size();
  // A one-byte needle has to leave here, because m - 2 below would wrap around; an empty one
  // matches at pos unless pos is past the end.
  if (pos >= text.size() || text.size() - pos < m || m < 2) {
    if (m == 0 || pos >= text.size()) return m == 0 && pos <= text.size() ? pos : npos;
    return text.find(needle, pos);
  }
  const char* base = text.data();
  const size_t lastStart = text.size() - m;  // last position a match can start
  size_t i = pos;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  // With 40 bytes of text and a 5-byte needle, lastStart is 35: blocks at 0 and 16 run, and
  // positions 32 to 35 are left to the scalar loop.
  for (; i + 16 <= lastStart + 1; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + m - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(base + i + bit + 1, needle.data() + 1, m - 2) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= lastStart; ++i) {
    if (base[i] == needle[0] && std::memcmp(base + i + 1, needle.data() + 1, m - 1) == 0) return i;
  }
  return npos;
}

size_t findDigit(std::string_view text, size_t pos) {
  const char* base = text.data();
  size_t i = pos;
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  for (; i + 16 <= text.size(); i += 16) {
    __m128i x = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i)), zero);
    // Bytes below '0' have wrapped to large unsigned values, so one comparison covers both bounds:
    // '7' gives 7, which min with 9 leaves alone, while '/' gives 255, which it changes.
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, nine), x)));
    if (mask != 0) return i + static_cast<unsigned>(__builtin_ctz(mask));
  }
#endif
  for (; i < text.size(); ++i) {
    if (base[i] >= '0' && base[i] <= '9') return i;
  }
  return npos;
}

}  // namespace enricher
