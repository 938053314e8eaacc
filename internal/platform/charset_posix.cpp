#include <errno.h>
#include <iconv.h>

#include "platform/charset_table.h"

namespace platform {

std::optional<std::string> ConvertToUTF8(std::string_view label, std::string_view text) {
  const LegacyCharset* cs = FindLegacyCharset(label);
  if (cs == nullptr) return std::nullopt;
  iconv_t cd = iconv_open("UTF-8", cs->iconvName);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.resize(text.size() * 2 + 16);
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  size_t used = 0;
  bool flushed = false;
  while (!flushed) {
    char* dst = out.data() + used;
    size_t dstLeft = out.size() - used;
    // With the input used up, one last call writes what a stateful
    // encoding (ISO-2022-JP) still holds.
    const bool flush = inLeft == 0;
    size_t r = flush ? iconv(cd, nullptr, nullptr, &dst, &dstLeft)
                     : iconv(cd, &in, &inLeft, &dst, &dstLeft);
    used = out.size() - dstLeft;
    if (r != static_cast<size_t>(-1)) {
      flushed = flush;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (flush) break;
    // A byte the encoding does not define (EILSEQ), or a sequence cut short
    // at the end (EINVAL): one U+FFFD for the byte, then on after it.
    if (out.size() - used < 3) out.resize(out.size() * 2);
    out.replace(used, 3, "\xEF\xBF\xBD");
    used += 3;
    ++in;
    --inLeft;
  }
  iconv_close(cd);
  out.resize(used);
  return out;
}

}  // namespace platform
