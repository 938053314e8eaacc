#ifndef GLEANWRIGHT_ENRICHER_INPUT_NORMALIZE_H_
#define GLEANWRIGHT_ENRICHER_INPUT_NORMALIZE_H_

// Input parsing: free text (domains, addresses, e-mail addresses, CSV lines)
// to the ordered list of unique host names a run crawls. The patterns and the
// file-extension set are built once and only read afterwards, so every
// function here is safe to call from any thread.

#include <re2/re2.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/text/text.h"

namespace enricher {

// Far more than any domain list, and well inside what the input box and the
// process can hold; a larger input is refused instead of exhausting memory.
inline constexpr size_t kMaxInputFileBytes = size_t{256} << 20;

struct ParsedInput {
  std::vector<std::string> domains;  // unique hosts in order of first appearance
  int duplicates = 0;                // accepted tokens whose host was already listed
  int rejected = 0;                  // tokens that are not usable host names
  std::vector<std::string> firstRejected;  // the first kRejectedSample of them, as written
};
inline constexpr size_t kRejectedSample = 3;

// Splits text at every run of the splitter pattern and normalises each piece.
// Rejected pieces are counted, and the first few kept, so that a caller can
// say what it skipped. A leading UTF-8 byte order mark
// is ignored, so a file saved by Notepad keeps its first domain.
ParsedInput ParseInput(std::string_view text);

// Reduces one token to a host name: lower-case ASCII, no "www." prefix, no port,
// no trailing dot. Returns false (and leaves *host empty) when the token is not
// a usable public host name.
bool NormalizeDomain(std::string_view token, std::string* host);

// The compiled patterns and tables that contact cleaning reuses. All patterns
// treat every byte as one character.
const RE2& splitterPattern();
const RE2& hostNamePattern();
const RE2& topLevelLabelPattern();

// Whether label (lower-case, without the dot) names a file type such as "png"
// or "pdf" rather than a top-level domain.
bool isFileExtension(std::string_view label);

// Options for RE2 patterns that run over raw bytes: every byte is a character
// (Latin-1), so invalid UTF-8 never stops a match. All patterns are ASCII.
RE2::Options bytePatternOptions();

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_INPUT_NORMALIZE_H_
