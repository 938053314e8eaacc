#include "enricher/text/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "platform/utf16.h"

namespace enricher {

bool isASCIISpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string_view trimASCIISpace(std::string_view s) { return trimChars(s, kASCIISpace); }

void asciiLowerInPlace(char* p, size_t n) {
  // Eight bytes at a time: whole page bodies pass through here. A byte is
  // an upper-case letter when it is below 0x80, at least 'A' and at most 'Z'.
  size_t i = 0;
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    const uint64_t low7 = x & ~kHigh;
    const uint64_t geA = low7 + kOnes * (0x80 - 'A');
    const uint64_t gtZ = low7 + kOnes * (0x80 - 'Z' - 1);
    const uint64_t upper = geA & ~gtZ & ~x & kHigh;
    x |= upper >> 2;
    std::memcpy(p + i, &x, 8);
  }
  for (; i < n; ++i) {
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] + ('a' - 'A'));
  }
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  asciiLowerInPlace(out.data(), out.size());
  return out;
}

bool startsWithLowerASCII(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

char32_t decodeRune(std::string_view s, size_t i, size_t* len) { return platform::DecodeUTF8(s, i, len); }

void appendUTF8(char32_t cp, std::string* out) { platform::AppendUTF8(cp, out); }

namespace {

// The first byte of s that does not begin a well-formed sequence, or s.size().
size_t firstInvalid(std::string_view s) {
  size_t i = 0, n = 0;
  for (; i < s.size(); i += n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Exports check every cell, and most text is ASCII: eight bytes at a
      // time while no high bit is set.
      uint64_t word;
      if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
        n = 8;
      } else {
        n = 1;
      }
      continue;
    }
    if (decodeRune(s, i, &n) == kReplacementChar && n == 1) return i;
  }
  return s.size();
}

}  // namespace

std::string repairUTF8(std::string_view s) {
  size_t i = firstInvalid(s);
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 16);
  for (size_t n = 0; i < s.size(); i += n) {
    if (decodeRune(s, i, &n) == kReplacementChar && n == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, n));
    }
  }
  return out;
}

bool isValidUTF8(std::string_view s) { return firstInvalid(s) == s.size(); }

std::string utf16ToUTF8(std::string_view bytes, bool bigEndian) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t k = 0; k < units.size(); ++k) {
    const auto first = static_cast<unsigned char>(bytes[2 * k]);
    const auto second = static_cast<unsigned char>(bytes[2 * k + 1]);
    units[k] = static_cast<char16_t>(bigEndian ? first << 8 | second : second << 8 | first);
  }
  return platform::UTF8FromUTF16(units);
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t first = s.size(), last = 0;
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    const char32_t c = decodeRune(s, i, &n);
    // U+FFFD of length 1 is a malformed byte, kept as content.
    if (!isUnicodeSpace(c)) {
      if (first == s.size()) first = i;
      last = i + n;
    }
  }
  return first == s.size() ? std::string_view() : s.substr(first, last - first);
}

namespace {

struct CaseRange {
  char32_t first, last;
  int32_t delta;
  int32_t stride;
};

constexpr CaseRange kLowerRanges[] = {
#include "enricher/text/lowercase_table.inc"
};

}  // namespace

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const CaseRange* end = std::end(kLowerRanges);
  const CaseRange* r = std::upper_bound(std::begin(kLowerRanges), end, c,
                                        [](char32_t v, const CaseRange& cr) { return v < cr.first; });
  if (r == std::begin(kLowerRanges)) return c;
  --r;
  if (c > r->last || (c - r->first) % static_cast<char32_t>(r->stride) != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r->delta);
}

void appendLowerUTF8(std::string_view text, std::string* out) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out->push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    size_t n;
    const char32_t c = decodeRune(text, i, &n);
    appendUTF8(lowerRune(c), out);
    i += n;
  }
}

std::string LowerUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendLowerUTF8(text, &out);
  return out;
}

}  // namespace enricher
