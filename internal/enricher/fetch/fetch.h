#ifndef GLEANWRIGHT_ENRICHER_FETCH_FETCH_H_
#define GLEANWRIGHT_ENRICHER_FETCH_FETCH_H_

// One page fetched with the program's retry policy, and the classes its
// failures fall into. Every function here is safe to call from any thread.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "enricher/fetch/body_decoder.h"
#include "enricher/fetch/http_client.h"
#include "enricher/text/url.h"

namespace enricher {

// One fetched page. A plain value owned by the caller.
struct fetchedPage {
  int StatusCode = 0;     // status of the final response, after redirects
  Url FinalURL;           // the request that produced the final response
  HeaderMap Headers;      // the final response's headers
  std::string Body;       // decoded, at most kMaxBodyBytes, bytes as sent
  bool HasSSL = false;    // final response came over TLS with a server certificate
  std::string SSLIssuer;  // issuer's first organisation, else its common name
  int SSLExpiryDays = -1; // whole days (toward zero) until the certificate expires
};

struct FetchResult {
  std::optional<fetchedPage> page;  // set exactly when err is not
  FetchError err;
};

// Fetches url through client. With retry, up to three attempts: transient
// transport errors wait 300 ms then 600 ms; 429, 502, 503 and 504 answers wait
// 400 ms then 800 ms, or the Retry-After seconds when that is 1 to 3. The last
// attempt's answer is used whatever its status. An HTTP error status is never
// an error here. scope, when given, goes to every attempt (see PeerScope).
// A cancelled token returns CancelledError() before an attempt,
// after a wait, or by aborting the transfer in flight.
FetchResult fetchWithRetry(std::stop_token cancel, HTTPClient& client, const std::string& url,
                           bool retry, PeerScope* scope = nullptr);

// Whether a transport error is worth another attempt: timeouts (of the lookup
// too), connection resets and unexpected ends of stream (of a compressed body
// too).
bool isTransientNetErr(const FetchError& err);

// The note a failed fetch gives the result record: "" for no error, else one
// of "Unreachable (DNS)", "Unreachable (Redirect loop)", "Unreachable (Timeout)",
// "Unreachable (Refused)", "Unreachable (TLS)", "Stopped", "Unreachable".
std::string classifyFetchError(const FetchError& err);

// Waits for d or until cancel is cancelled, whichever comes first.
void sleepCtx(std::stop_token cancel, std::chrono::milliseconds d);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_FETCH_H_
