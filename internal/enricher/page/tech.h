#ifndef GLEANWRIGHT_ENRICHER_PAGE_TECH_H_
#define GLEANWRIGHT_ENRICHER_PAGE_TECH_H_

// Technology detection: a fixed table of signatures matched against the text
// of a site's pages, its home page's response headers and cookies, and the
// domain's DNS alias target.
//
// The table is constant and DetectTech keeps all its state in the call, so
// any number of threads may call it at the same time.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/fetch/http_client.h"
#include "enricher/model/record.h"

namespace enricher {

// One technology signature. All markers are lower-case substrings.
struct TechSignature {
  std::string_view name;      // as shown to the user
  TechCategory category;
  std::vector<std::string_view> bodyMarkers;    // looked for in the page text
  std::string_view header;                      // header looked at; empty: none
  std::vector<std::string_view> headerMarkers;  // in its value; empty: presence is enough
  std::vector<std::string_view> cookieMarkers;  // in the joined Set-Cookie values
  std::vector<std::string_view> cnameMarkers;   // in the CNAME target
};

// The signature table, in the order rows are tried.
const std::vector<TechSignature>& techSignatures();

// What DetectTech found. Every list is in ascending byte order.
struct techSignals {
  std::vector<std::string> TechAll;  // every detected name once
  std::vector<std::string> TechEcommerce;
  std::vector<std::string> TechCMS;
  std::vector<std::string> TechMarketing;
  std::vector<std::string> TechAnalytics;
  std::vector<std::string> TechInfra;
  bool IsEcommerce = false;  // some "E-commerce" technology was found
  bool IsShopify = false;
  bool IsWordPress = false;

  bool operator==(const techSignals&) const = default;
};

// Detects technologies. pageText is the lower-cased text of the crawled
// pages; headers are the home page's response headers, or nullptr when there
// are none (then no header or cookie evidence applies); cname is the domain's
// alias target, lower-case without trailing dot, or empty. A row is found by
// its first matching evidence in the order body, header, cookie, CNAME; all
// tests are case-sensitive substring tests. Never fails.
//
// The body markers of all rows are found in one pass over pageText.
techSignals DetectTech(std::string_view pageText, const HeaderMap* headers, std::string_view cname);

// DetectTech over a text that arrives in pieces, without holding them
// together: Feed the lower-cased pieces in order, then Finish gives exactly
// what DetectTech gives for the pieces joined. Keeps only the markers found
// and the last few bytes fed. Not safe for concurrent use; one per crawl.
class TechScanner {
 public:
  TechScanner();
  void Feed(std::string_view lowerText);
  // The headers and cname as for DetectTech.
  techSignals Finish(const HeaderMap* headers, std::string_view cname) const;

 private:
  std::vector<char> present_;
  std::string tail_;  // the end of the text so far, as long as a marker less one byte
};

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_TECH_H_
