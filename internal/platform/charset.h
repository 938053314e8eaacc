#ifndef GLEANWRIGHT_PLATFORM_CHARSET_H_
#define GLEANWRIGHT_PLATFORM_CHARSET_H_

// Text in the legacy encodings that web pages declare (windows-1252,
// ISO-8859-x, Shift_JIS, GBK, Big5, KOI8-R and the like) converted to UTF-8,
// by the system's own converters: iconv on POSIX, the code pages of
// MultiByteToWideChar on Windows. Safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// How a charset label names an encoding.
enum class CharsetKind {
  kUnknown,  // no encoding this program converts
  kUTF8,     // UTF-8 itself: nothing to convert
  kLegacy,   // a legacy encoding that ConvertToUTF8 converts
};

// What label names. Labels are matched as the web writes them, ASCII case
// ignored, blanks and quotes around them trimmed; "iso-8859-1", "latin1" and
// "us-ascii" name windows-1252, as browsers read them.
CharsetKind ClassifyCharset(std::string_view label);

// text, written in the encoding that label names, as UTF-8. A byte sequence
// that the encoding does not define becomes U+FFFD (on Windows, in a
// single-byte or stateful code page, what the system maps it to). Returns nullopt when
// ClassifyCharset(label) is not kLegacy, or the system cannot convert it.
std::optional<std::string> ConvertToUTF8(std::string_view label, std::string_view text);

}  // namespace platform

#endif  // GLEANWRIGHT_PLATFORM_CHARSET_H_
