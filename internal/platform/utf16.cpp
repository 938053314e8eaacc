/*
 * Converts text between UTF-8 and UTF-16 and replaces ill-formed input with U+FFFD instead of
 * failing. The public conversions are thin wrappers over two templates, so char16_t and wchar_t
 * strings share one implementation. Towards UTF-16, decodeMaximal reads code points and the
 * template splits the large ones into surrogate pairs; towards UTF-8, pairs are joined and
 * AppendUTF8 writes the bytes. DecodeUTF8 stands apart for callers that step through a string
 * themselves, and it treats broken sequences differently from decodeMaximal.
 */
#include "platform/utf16.h"

#include <cwchar>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

// On any error *len stays 1, so the caller resumes at the very next byte. For E2 82 41 that gives
// U+FFFD twice and then "A", where decodeMaximal takes E2 82 together and gives one.
char32_t DecodeUTF8(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  if (i + need >= s.size()) return kReplacement;  // truncated at the end
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms: E0 9F BF decodes to 0x7FF, which is below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  *len = need + 1;
  return cp;
}

void AppendUTF8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC: its top 4 bits, then two groups of 6.
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// Decodes one code point at s[i], advancing i past it. An ill-formed
// sequence yields U+FFFD and advances past its maximal valid prefix (at least
// one byte), the way the Unicode standard recommends, so one bad byte never
// swallows the good bytes after it.
char32_t decodeMaximal(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need;
  char32_t cp;
  // Narrowing the second byte's range rejects a bad sequence before that byte is consumed, so no
  // check of cp is needed at the end.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    ++i;
    return kReplacement;
  }
  ++i;
  for (int k = 0; k < need; ++k) {
    if (i >= s.size()) return kReplacement;
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    // i still points at the offending byte, which the next call decodes afresh as a possible first
    // byte.
    if (b < min || b > max) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

template <typename Unit>
std::basic_string<Unit> toUTF16(std::string_view utf8) {
  std::basic_string<Unit> out;
  // Enough for any input: no sequence yields more units than it has bytes, and four bytes give
  // two.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const char32_t c = decodeMaximal(utf8, i);
    if (c < 0x10000) {
      out.push_back(static_cast<Unit>(c));
    } else {
      // U+1F600 leaves v = 0xF600, whose high part 0x3D gives D83D and low part 0x200 gives DE00.
      const char32_t v = c - 0x10000;
      out.push_back(static_cast<Unit>(0xD800 + (v >> 10)));
      out.push_back(static_cast<Unit>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

template <typename Unit>
std::string fromUTF16(std::basic_string_view<Unit> utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    const char32_t u = static_cast<char16_t>(utf16[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size()) {
      const char32_t lo = static_cast<char16_t>(utf16[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUTF8(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00), &out);
        // Skips the low surrogate, which the pair has already used.
        ++i;
        continue;
      }
    }
    // A high surrogate without its partner takes only its own unit, so the unit after it is still
    // converted.
    AppendUTF8(u >= 0xD800 && u <= 0xDFFF ? kReplacement : u, &out);
  }
  return out;
}

}  // namespace

std::u16string UTF16FromUTF8(std::string_view utf8) { return toUTF16<char16_t>(utf8); }

std::string UTF8FromUTF16(std::u16string_view utf16) { return fromUTF16<char16_t>(utf16); }

#ifdef _WIN32
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 text is UTF-16");

std::wstring Widen(std::string_view utf8) { return toUTF16<wchar_t>(utf8); }

std::string Narrow(std::wstring_view wide) { return fromUTF16<wchar_t>(wide); }

std::string Narrow(const wchar_t* wide) {
  return wide == nullptr ? std::string() : Narrow(std::wstring_view(wide, std::wcslen(wide)));
}
#endif

}  // namespace platform
