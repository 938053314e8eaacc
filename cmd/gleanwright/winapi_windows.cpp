/*
 * Converts texts between UTF-8 and UTF-16 through the platform functions, adding the program's own
 * rules for NUL units and null pointers.
 */
#include "winapi_windows.h"

#include "platform/utf16.h"

std::optional<std::u16string> utf8ToUtf16(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  return platform::UTF16FromUTF8(utf8);
}

std::u16string utf8ToUtf16KeepNul(std::string_view utf8) { return platform::UTF16FromUTF8(utf8); }

std::string utf16ToUtf8(std::u16string_view utf16) {
  // Without a NUL, find returns npos and substr takes the whole text.
  return platform::UTF8FromUTF16(utf16.substr(0, utf16.find(u'\0')));
}

#ifdef _WIN32

u16::u16(std::string_view utf8) {
  // A refused text leaves ok_ false, so get() yields null.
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
