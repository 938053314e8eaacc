#ifndef GLEANWRIGHT_ENRICHER_TEXT_JSON_STRING_H_
#define GLEANWRIGHT_ENRICHER_TEXT_JSON_STRING_H_

// Writing a string as JSON text by hand, for files written often enough that
// building a JSON tree first would cost several times the text it makes. Pure;
// safe to call from any thread.

#include <string>
#include <string_view>

namespace enricher {

struct JSONStringOptions {
  // Also escape "<", ">", "&" (as \u003c, \u003e, \u0026) and U+2028 and
  // U+2029 (which end lines in JavaScript), so that the text is safe to embed
  // in HTML or a script.
  bool embedSafe = false;
  // Write the U+FFFD that stands for a byte that is not valid UTF-8 as the
  // escape \ufffd rather than as its three bytes.
  bool escapeReplacement = false;
};

// Appends s to out as a quoted JSON string: the quote and the backslash
// escaped, control characters as \b, \f, \n, \r, \t or \u00XX (lower-case
// hexadecimal), well-formed UTF-8 copied as it is, and every byte that does
// not begin a well-formed sequence replaced by U+FFFD. Returns false when
// such a byte was met (the text written is valid JSON either way).
bool appendJSONString(std::string& out, std::string_view s, const JSONStringOptions& options = {});

// Appends the escape that appendJSONString writes for the control character
// c (below 0x20).
void appendJSONControlEscape(std::string& out, unsigned char c);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_TEXT_JSON_STRING_H_
