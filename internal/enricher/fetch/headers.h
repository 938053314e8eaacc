#ifndef GLEANWRIGHT_ENRICHER_FETCH_HEADERS_H_
#define GLEANWRIGHT_ENRICHER_FETCH_HEADERS_H_

// The head of an HTTP response as the fetch layer keeps it: header names and
// their values, and the status classes the client and the retries act on.
// Plain functions, safe to call from any thread.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace enricher {

// Response headers: header name (as received or canonical, any letter case)
// to its values in the order received. Lookups ignore the name's case.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The first value of the header name (canonical form), or nullptr.
const std::string* firstHeader(const HeaderMap& headers, const std::string& name);

// "content-type" -> "Content-Type"; a name with bytes outside the token set is
// kept as sent.
std::string canonicalHeaderName(std::string_view name);

// A Content-Length value as a byte count; 0 when absent or not a plain number.
size_t contentLength(const std::string* value);

// 429, 502, 503 and 504: answers worth another attempt.
bool isRetryableStatus(int status);

// 301, 302, 303, 307 and 308: answers that send the request elsewhere.
bool isRedirectStatus(int status);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_HEADERS_H_
