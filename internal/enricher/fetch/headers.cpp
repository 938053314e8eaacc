/*
 * Helpers that look up and normalise response header names, parse a body length and sort status
 * codes into retryable and redirect classes.
 */
#include "enricher/fetch/headers.h"

#include <cstring>

namespace enricher {
namespace {

bool isTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

// The map compares names exactly, so name must be spelled as the stored key. The pointer refers
// into the map and lasts only as long as that entry.
const std::string* firstHeader(const HeaderMap& h, const std::string& name) {
  auto it = h.find(name);
  if (it == h.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (unsigned char c : out)
    if (!isTokenChar(c)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A hyphen makes the next letter upper case: "x-CACHE-id" becomes "X-Cache-Id".
    upper = c == '-';
  }
  return out;
}

size_t contentLength(const std::string* value) {
  // Eighteen digits fit a 64-bit size_t, so the loop needs no overflow check.
  if (value == nullptr || value->empty() || value->size() > 18) return 0;
  size_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

bool isRetryableStatus(int s) { return s == 429 || s == 502 || s == 503 || s == 504; }

bool isRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace enricher
