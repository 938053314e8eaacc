#ifndef GLEANWRIGHT_ENRICHER_TEXT_HTMLENTITIES_H_
#define GLEANWRIGHT_ENRICHER_TEXT_HTMLENTITIES_H_

// HTML character references (named, decimal and hexadecimal) decoded the way
// the HTML standard's tokenizer does. The input is a byte string in any
// encoding: only the ASCII bytes of a reference are interpreted, every other
// byte is copied unchanged, and replacements are written in UTF-8.
//
// All functions are pure and safe to call from any thread; the named table is
// constant data.

#include <string>
#include <string_view>

namespace enricher {

// Where the text came from. In an attribute value a named reference without
// its ";" that is followed by "=" or an ASCII letter or digit stays as written
// ("?a=1&copy=2" keeps "&copy"); in element text it is decoded.
enum class HTMLContext { kText, kAttribute };

// Returns text with every character reference replaced:
// - a named reference is the longest name of the standard's table that the
//   text continues with; names without ";" are only the legacy ones;
// - "&#" digits and "&#x"/"&#X" hex digits, with or without ";", give that
//   code point, except: zero, a surrogate or a value above U+10FFFF gives
//   U+FFFD, and 0x80 to 0x9F give the standard's Windows-1252 replacements;
// - an "&" that starts no reference ("&#" without digits, unknown names) is
//   kept as written.
// Never fails.
std::string decodeHTMLEntities(std::string_view text, HTMLContext context = HTMLContext::kText);

// As decodeHTMLEntities, appending the result to *out.
void appendDecodedHTML(std::string_view text, std::string* out,
                       HTMLContext context = HTMLContext::kText);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_TEXT_HTMLENTITIES_H_
