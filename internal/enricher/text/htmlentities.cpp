#include "enricher/text/htmlentities.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "enricher/text/text.h"

namespace enricher {
namespace {

struct NamedReference {
  std::string_view name;  // without "&"
  std::string_view text;  // UTF-8
};

#include "enricher/text/htmlentities_table.inc"

bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

const NamedReference* findName(std::string_view name) {
  const NamedReference* end = std::end(kNamedReferences);
  const NamedReference* it = std::lower_bound(
      std::begin(kNamedReferences), end, name,
      [](const NamedReference& r, std::string_view n) { return r.name < n; });
  return (it != end && it->name == name) ? it : nullptr;
}


// The standard's replacements for numeric references to 0x80..0x9F; zero
// where the code point is kept.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

char32_t numericReplacement(uint32_t value, bool overflow) {
  if (overflow || value == 0 || value > 0x10FFFF) return 0xFFFD;
  if (value >= 0xD800 && value <= 0xDFFF) return 0xFFFD;
  if (value >= 0x80 && value <= 0x9F && kC1Replacements[value - 0x80] != 0) {
    return kC1Replacements[value - 0x80];
  }
  return value;
}

// Decodes the reference that starts at text[i] == '&'. Returns the number of
// bytes consumed, or 0 when no reference starts there.
size_t decodeAt(std::string_view text, size_t i, HTMLContext context, std::string* out) {
  const size_t n = text.size();
  size_t j = i + 1;
  if (j >= n) return 0;
  unsigned char c = static_cast<unsigned char>(text[j]);
  if (c == '#') {
    ++j;
    bool hex = j < n && (text[j] == 'x' || text[j] == 'X');
    if (hex) ++j;
    size_t digitsStart = j;
    uint32_t value = 0;
    bool overflow = false;
    while (j < n) {
      int d = hex ? hexValue(static_cast<unsigned char>(text[j]))
                  : (text[j] >= '0' && text[j] <= '9' ? text[j] - '0' : -1);
      if (d < 0) break;
      if (!overflow) {
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        if (value > 0x10FFFF) overflow = true;
      }
      ++j;
    }
    if (j == digitsStart) return 0;
    if (j < n && text[j] == ';') ++j;
    appendUTF8(numericReplacement(value, overflow), out);
    return j - i;
  }
  if (!isAlnum(c)) return 0;
  size_t runEnd = j;
  while (runEnd < n && runEnd - j <= kLongestEntityName && isAlnum(static_cast<unsigned char>(text[runEnd]))) {
    ++runEnd;
  }
  // A name with its ";" is always the longest candidate.
  if (runEnd < n && text[runEnd] == ';' && runEnd + 1 - j <= kLongestEntityName) {
    if (const NamedReference* r = findName(text.substr(j, runEnd + 1 - j))) {
      out->append(r->text);
      return runEnd + 1 - i;
    }
  }
  for (size_t len = std::min(runEnd - j, kLongestEntityName); len > 0; --len) {
    const NamedReference* r = findName(text.substr(j, len));
    if (r == nullptr) continue;
    size_t next = j + len;
    if (context == HTMLContext::kAttribute && next < n &&
        (text[next] == '=' || isAlnum(static_cast<unsigned char>(text[next])))) {
      return 0;
    }
    out->append(r->text);
    return next - i;
  }
  return 0;
}

}  // namespace

void appendDecodedHTML(std::string_view text, std::string* out, HTMLContext context) {
  size_t i = 0;
  while (i < text.size()) {
    const void* amp = std::memchr(text.data() + i, '&', text.size() - i);
    if (amp == nullptr) {
      out->append(text.substr(i));
      return;
    }
    size_t a = static_cast<const char*>(amp) - text.data();
    out->append(text.substr(i, a - i));
    size_t used = decodeAt(text, a, context, out);
    if (used == 0) {
      out->push_back('&');
      i = a + 1;
    } else {
      i = a + used;
    }
  }
}

std::string decodeHTMLEntities(std::string_view text, HTMLContext context) {
  std::string out;
  out.reserve(text.size());
  appendDecodedHTML(text, &out, context);
  return out;
}

}  // namespace enricher
