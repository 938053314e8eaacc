#ifndef GLEANWRIGHT_PLATFORM_UTF16_H_
#define GLEANWRIGHT_PLATFORM_UTF16_H_

// UTF-8 <-> UTF-16 at the boundary to Win32, where text is UTF-16. The program
// keeps all of its text as UTF-8; these are the only conversions it makes.
//
// Both directions replace what is not well formed with U+FFFD, as Windows' own
// converters do, and never fail: an ill-formed UTF-8 sequence gives one U+FFFD
// for its maximal valid prefix (at least one byte), as the Unicode standard
// recommends, so one bad byte never swallows the good bytes after it; a lone
// surrogate gives one. Safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Decodes the code point at s[i] (i < s.size()) and sets *len to its length in
// bytes. A byte that does not begin a well-formed sequence (overlong, a
// surrogate, above U+10FFFF, cut short) gives U+FFFD of length 1.
char32_t DecodeUTF8(std::string_view s, size_t i, size_t* len);

// Appends the UTF-8 encoding of cp (any value up to 0x10FFFF).
void AppendUTF8(char32_t cp, std::string* out);

std::u16string UTF16FromUTF8(std::string_view utf8);
std::string UTF8FromUTF16(std::u16string_view utf16);

#ifdef _WIN32
// The same for Win32's wchar_t strings (UTF-16 on Windows).
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);
// Up to (not including) the first NUL of a NUL-terminated string; "" for null.
std::string Narrow(const wchar_t* wide);
#endif

}  // namespace platform

#endif  // GLEANWRIGHT_PLATFORM_UTF16_H_
