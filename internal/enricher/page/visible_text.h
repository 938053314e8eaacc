#ifndef GLEANWRIGHT_ENRICHER_PAGE_VISIBLE_TEXT_H_
#define GLEANWRIGHT_ENRICHER_PAGE_VISIBLE_TEXT_H_

// The text of a page as a reader sees it, and the cleaning of short texts
// (titles, attribute values) taken from markup. Bytes are read in whatever
// encoding the page used. Pure; safe to call from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enricher/text/htmlentities.h"

namespace enricher {

// The body as a reader sees it: script, style, svg, noscript and template
// elements each replaced by one blank, then inline elements hidden by an
// inline "display:none" style removed (an address split by one reads as
// shown), then comments, then tags each replaced by one blank (a line break
// for the tags of block elements and <br>), and then character references
// decoded. One hand-written pass per replacement, each
// doing what its pattern does under leftmost-first matching.
std::string visibleText(std::string_view body);

// visibleText by its definition: the three replacements done with the
// regular expressions themselves. Slow; the reader's definition path uses it.
std::string visibleTextByDefinition(std::string_view body);

// Tags replaced by blanks, character references decoded, white space
// collapsed and trimmed, then cut to at most maxBytes bytes (a cut counts
// bytes and does not split a UTF-8 sequence) and trimmed again. context says whether text is element text or an
// attribute value, whose references follow the attribute rule.
std::string cleanText(std::string_view text, size_t maxBytes,
                      HTMLContext context = HTMLContext::kText);

// The comments of body ("<!--" to the next "-->", leftmost first), as
// [begin, end) byte ranges in ascending order: what they hold is not on the
// page. When fast they are found by a literal search, otherwise by the
// pattern (the definition); the result is the same.
using TextRanges = std::vector<std::pair<size_t, size_t>>;
TextRanges commentRanges(std::string_view body, bool fast);

// Whether pos lies inside one of ranges.
bool inRanges(const TextRanges& ranges, size_t pos);

// The encoding the page declares: a UTF-8 byte-order mark, else the charset
// parameter of contentType (the response's Content-Type), else that of the
// first meta element in the first 4 KB of body that names one ("<meta
// charset=...>", or http-equiv's "text/html; charset=..."). Empty when none.
std::string declaredCharset(std::string_view contentType, std::string_view body);

// A page written in UTF-16, as UTF-8; nullopt for a page in any other
// encoding. A page is UTF-16 when body begins with a UTF-16 byte-order mark
// (FF FE little-endian, FE FF big-endian), or when it has no byte-order mark
// and declares UTF-16 ("utf-16", "utf-16le", "utf-16be", "ucs-2",
// "unicode") in contentType's charset or, without one, in the charset of a
// meta element read from its bytes with the zero bytes taken out. A declared
// page takes the byte order of the zero bytes that its markup's ASCII
// letters carry in its first kilobyte; a declared page with no zero byte
// there is ASCII-compatible text under a wrong label and is read as it
// stands.
std::optional<std::string> utf16BodyAsUTF8(std::string_view contentType, std::string_view body);

// text as UTF-8: converted from charset when that names a legacy encoding,
// and then every byte that is still not well-formed UTF-8 replaced by U+FFFD.
std::string textAsUTF8(std::string_view text, std::string_view charset);

// Whether charset names a legacy encoding that textAsUTF8 converts.
bool isLegacyCharset(std::string_view charset);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_VISIBLE_TEXT_H_
