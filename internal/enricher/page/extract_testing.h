#ifndef GLEANWRIGHT_ENRICHER_PAGE_EXTRACT_TESTING_H_
#define GLEANWRIGHT_ENRICHER_PAGE_EXTRACT_TESTING_H_

// For the page layer's tests: a page read the fast way, checked against the
// definition on the way.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/page/extract.h"
#include "enricher/page/extract_test_util.h"
#include "enricher/text/url.h"

namespace enricher {

using Strings = std::vector<std::string>;

inline Url mustParse(std::string_view s) {
  std::optional<Url> u = ParseURL(s);
  EXPECT_TRUE(u.has_value()) << s;
  return u.value_or(Url{});
}

// ExtractPageSignals at url, expected to equal extractPageSignalsByDefinition.
inline pageSignals extractAt(std::string_view url, std::string_view body,
                             std::string_view contentType = {}) {
  Url u = mustParse(url);
  pageSignals fast = ExtractPageSignals(&u, body, contentType);
  EXPECT_EQ(fast, extractPageSignalsByDefinition(&u, body, contentType)) << body;
  return fast;
}

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_EXTRACT_TESTING_H_
