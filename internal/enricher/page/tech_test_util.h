#ifndef GLEANWRIGHT_ENRICHER_PAGE_TECH_TEST_UTIL_H_
#define GLEANWRIGHT_ENRICHER_PAGE_TECH_TEST_UTIL_H_

// For tests and benchmarks only: the definition the fast detector is checked
// against.

#include <string_view>

#include "enricher/page/tech.h"

namespace enricher {

// DetectTech's result with one substring search per body marker, as the table
// reads. Slower on long texts.
techSignals detectTechByDefinition(std::string_view pageText, const HeaderMap* headers,
                                   std::string_view cname);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_TECH_TEST_UTIL_H_
