#ifndef GLEANWRIGHT_ENRICHER_PAGE_EXTRACT_TEST_UTIL_H_
#define GLEANWRIGHT_ENRICHER_PAGE_EXTRACT_TEST_UTIL_H_

// For tests and benchmarks only: the definition the fast extractor is checked
// against.

#include <string_view>

#include "enricher/page/extract.h"

namespace enricher {

// ExtractPageSignals' result computed the slow way: one full scan per pattern
// and the markup removed by three regular-expression replacements.
pageSignals extractPageSignalsByDefinition(const Url* pageURL, std::string_view body,
                                           std::string_view contentType = {});

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_EXTRACT_TEST_UTIL_H_
