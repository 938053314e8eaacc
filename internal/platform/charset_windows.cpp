#include <windows.h>

#include "platform/charset_table.h"
#include "platform/utf16.h"

namespace platform {
namespace {

// text in codePage as UTF-16; flags MB_ERR_INVALID_CHARS makes it fail on a
// sequence the code page does not define. nullopt on failure.
std::optional<std::wstring> widen(unsigned codePage, std::string_view text, DWORD flags) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

}  // namespace

std::optional<std::string> ConvertToUTF8(std::string_view label, std::string_view text) {
  const LegacyCharset* cs = FindLegacyCharset(label);
  if (cs == nullptr || cs->codePage == 0) return std::nullopt;
  if (std::optional<std::wstring> strict = widen(cs->codePage, text, MB_ERR_INVALID_CHARS)) {
    return Narrow(*strict);
  }
  CPINFO info{};
  const bool doubleByte = GetCPInfo(cs->codePage, &info) && info.MaxCharSize == 2;
  if (!doubleByte) {
    // Windows puts its own default character where a byte is not defined;
    // the stateful and four-byte encodings are not walked byte by byte.
    std::optional<std::wstring> lax = widen(cs->codePage, text, 0);
    if (!lax) return std::nullopt;
    return Narrow(*lax);
  }
  // Character by character, so that what the code page does not define (a
  // lead byte cut short, an unassigned pair) is U+FFFD as on other systems
  // rather than the code page's default character.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = IsDBCSLeadByteEx(cs->codePage, static_cast<BYTE>(text[i])) ? 2 : 1;
    if (i + len > text.size()) len = text.size() - i;
    std::optional<std::wstring> one = widen(cs->codePage, text.substr(i, len), MB_ERR_INVALID_CHARS);
    if (one) {
      out += Narrow(*one);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace platform
