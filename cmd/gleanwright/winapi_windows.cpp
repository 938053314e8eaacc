#include "winapi_windows.h"

#include "enricher/text.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUnit16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}


// Decodes one code point at s[i], advancing i past it. An ill-formed
// sequence yields U+FFFD and advances past its maximal valid prefix (at least
// one byte), the way the Unicode standard recommends, so one bad byte never
// swallows the good bytes after it.
char32_t decodeUtf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need;
  char32_t cp;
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
    if (b < min || b > max) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

std::u16string convert(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) appendUnit16(out, decodeUtf8(utf8, i));
  return out;
}

}  // namespace

std::optional<std::u16string> utf8ToUtf16(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  return convert(utf8);
}

std::u16string utf8ToUtf16KeepNul(std::string_view utf8) { return convert(utf8); }

std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t u = utf16[i];
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
        ++i;
      } else {
        u = kReplacement;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      u = kReplacement;
    }
    enricher::appendUTF8(u, &out);
  }
  return out;
}

#ifdef _WIN32

u16::u16(std::string_view utf8) {
  if (auto w = utf8ToUtf16(utf8)) {
    buf_ = std::move(*w);
    ok_ = true;
  }
}

std::string fromWide(const wchar_t* s, size_t n) {
  if (s == nullptr) return {};
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

std::string fromWide(const wchar_t* s) {
  if (s == nullptr) return {};
  return fromWide(s, wcslen(s));
}

#endif  // _WIN32
