#ifndef GLEANWRIGHT_ENRICHER_TEXT_TEXT_H_
#define GLEANWRIGHT_ENRICHER_TEXT_TEXT_H_

// Text primitives shared by parsing, extraction, contacts, exports and filters:
// ASCII and Unicode case and trimming, and UTF-8 decoding, encoding and repair.
// Text is UTF-8 byte strings; nothing here depends on the locale. All functions
// are pure and safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace enricher {

// ---- ASCII ----

// The white-space bytes of the C locale: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

bool isASCIISpace(unsigned char c);

// s without leading and trailing bytes of chars.
std::string_view trimChars(std::string_view s, std::string_view chars);

// s without leading and trailing ASCII white space.
std::string_view trimASCIISpace(std::string_view s);

// A..Z to a..z; every other byte unchanged.
std::string asciiLower(std::string_view s);
void asciiLowerInPlace(char* p, size_t n);

// Whether s begins with lowerPrefix, comparing ASCII letters without case
// (lowerPrefix itself must be lower-case).
bool startsWithLowerASCII(std::string_view s, std::string_view lowerPrefix);

// A..Z to a..z for one byte. Inline: scanners call it per byte.
inline char asciiLowerByte(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// ---- Hexadecimal ----

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of a hexadecimal digit of either case, or -1 for any other byte.
inline int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- UTF-8 ----

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at s[i] (i < s.size()) and sets *len to its length in
// bytes. A byte that does not begin a well-formed sequence (overlong, a
// surrogate, above U+10FFFF, cut short) gives U+FFFD of length 1.
char32_t decodeRune(std::string_view s, size_t i, size_t* len);

// Appends the UTF-8 encoding of cp (any value up to 0x10FFFF; the caller
// decides what to do with surrogates).
void appendUTF8(char32_t cp, std::string* out);

// s with every byte that does not begin a well-formed sequence replaced by
// U+FFFD; well-formed text comes back unchanged.
std::string repairUTF8(std::string_view s);

bool isValidUTF8(std::string_view s);

// ---- UTF-16 ----

// bytes, UTF-16 code units of the given byte order, as UTF-8. A surrogate
// without its partner becomes U+FFFD; an odd byte at the end is dropped.
// A byte-order mark at the start is text like any other character: the
// caller strips it.
std::string utf16ToUTF8(std::string_view bytes, bool bigEndian);

// ---- Unicode ----

// White space as Unicode's White_Space property has it.
bool isUnicodeSpace(char32_t c);

// s without leading and trailing Unicode white space; bytes that are not
// well-formed UTF-8 are never taken for space.
std::string_view trimUnicodeSpace(std::string_view s);

// The simple (one-to-one) Unicode lower-case mapping of c.
char32_t lowerRune(char32_t c);

// The simple Unicode lower-case form of text. A byte that does not begin a
// well-formed sequence becomes U+FFFD.
std::string LowerUTF8(std::string_view text);

// As LowerUTF8, appending to *out.
void appendLowerUTF8(std::string_view text, std::string* out);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_TEXT_TEXT_H_
