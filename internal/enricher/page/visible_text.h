#ifndef GLEANWRIGHT_ENRICHER_PAGE_VISIBLE_TEXT_H_
#define GLEANWRIGHT_ENRICHER_PAGE_VISIBLE_TEXT_H_

// The text of a page as a reader sees it, and the cleaning of short texts
// (titles, attribute values) taken from markup. Bytes are read in whatever
// encoding the page used. Pure; safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "enricher/text/htmlentities.h"

namespace enricher {

// The body as a reader sees it: script, style, svg, noscript and template
// elements, then comments, then tags each replaced by one blank (a line
// break for the tags of block elements and <br>), and then character
// references decoded. One hand-written pass per replacement, each
// doing what its pattern does under leftmost-first matching.
std::string visibleText(std::string_view body);

// visibleText by its definition: the three replacements done with the
// regular expressions themselves. Slow; the reader's definition path uses it.
std::string visibleTextByDefinition(std::string_view body);

// Tags replaced by blanks, character references decoded, white space
// collapsed and trimmed, then cut to at most maxBytes bytes (a cut counts
// bytes) and trimmed again. context says whether text is element text or an
// attribute value, whose references follow the attribute rule.
std::string cleanText(std::string_view text, size_t maxBytes,
                      HTMLContext context = HTMLContext::kText);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_VISIBLE_TEXT_H_
