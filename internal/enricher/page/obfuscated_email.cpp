// Addresses that pages write so that harvesters miss them: "info [at] acme
// [dot] com", "info at acme dot com", and Cloudflare's e-mail protection.

#include "enricher/page/obfuscated_email.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "enricher/text/text.h"

namespace enricher {
namespace {

bool isOpeningBracket(char c) { return c == '[' || c == '(' || c == '{'; }

// Whether the closing bracket at text[i] ends "[at]", "(a)", "(@)" or the
// like (any bracket pair, any letter case).
bool endsObfuscatedAt(std::string_view text, size_t i) {
  if (i >= 2 && isOpeningBracket(text[i - 2]) &&
      (text[i - 1] == '@' || asciiLowerByte(text[i - 1]) == 'a')) {
    return true;
  }
  return i >= 3 && isOpeningBracket(text[i - 3]) && asciiLowerByte(text[i - 2]) == 'a' &&
         asciiLowerByte(text[i - 1]) == 't';
}

}  // namespace

// Whether the text holds a bracketed at ("[at]", "(at)", "{at}", "(a)",
// "(@)", "[@]", in any letter case and bracket pair), without which the
// obfuscated-address pattern cannot match. Closing brackets are rare in
// text, so the scan looks for them and then looks back.
bool hasObfuscatedAt(std::string_view text) {
  size_t i = 0;
#if defined(__SSE2__)
  const char* base = text.data();
  for (; i + 16 <= text.size(); i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(')')),
                                            _mm_cmpeq_epi8(b, _mm_set1_epi8(']'))),
                               _mm_cmpeq_epi8(b, _mm_set1_epi8('}')));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      if (endsObfuscatedAt(text, i + static_cast<unsigned>(__builtin_ctz(mask)))) return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if ((c == ')' || c == ']' || c == '}') && endsObfuscatedAt(text, i)) return true;
  }
  return false;
}

// The domain of an obfuscated address: each bracketed dot, with the blanks
// around it, becomes ".".
std::string joinedDomain(std::string_view labels) {
  std::string out;
  out.reserve(labels.size());
  for (size_t i = 0; i < labels.size();) {
    const char c = labels[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++i;
    } else if (isOpeningBracket(c)) {
      out.push_back('.');
      i += 5;  // "[dot]"
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// The domain of a worded address ("acme dot co dot "): the words "dot"
// become ".", the blanks go.
std::string wordedDomain(std::string_view labels) {
  std::string out;
  for (size_t i = 0; i < labels.size();) {
    size_t end = std::min(labels.find(' ', i), labels.size());
    std::string_view word = labels.substr(i, end - i);
    if (word == "dot") {
      out.push_back('.');
    } else {
      out.append(word);
    }
    i = end == labels.size() ? end : end + 1;
  }
  return out;
}

// The address behind Cloudflare's e-mail protection: hex pairs, each byte
// XOR-ed with the first. Empty when hex is no such text.
std::string cloudflareEmail(std::string_view hex) {
  if (hex.size() < 4 || hex.size() % 2 != 0) return "";
  std::string out;
  int key = -1;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return "";
    const int byte = hi * 16 + lo;
    if (key < 0) {
      key = byte;
    } else {
      out.push_back(static_cast<char>(byte ^ key));
    }
  }
  return out;
}

}  // namespace enricher
