#ifndef GLEANWRIGHT_ENRICHER_CRAWLER_H_
#define GLEANWRIGHT_ENRICHER_CRAWLER_H_

// Fetching pages and crawling one domain: the HTTP client shared by every
// worker of a batch, the fetch with retries and redirects, body decoding
// within fixed limits, the short notes that failed fetches turn into, and the
// crawl that turns a domain into its result record.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/record.h"
#include "enricher/tech.h"
#include "enricher/url.h"

namespace enricher {

// Response headers are a HeaderMap (tech.h): canonical name ("Content-Type")
// to values in arrival order.

// Bodies are cut at this many decoded bytes, and compressed input is read up
// to this many raw bytes.
inline constexpr size_t kMaxBodyBytes = 2097152;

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

// Why a fetch failed. The text is what classifyFetchError and
// isTransientNetErr read; detail keeps the transport's own words for logs.
struct FetchError {
  enum class Kind {
    kNone,
    kCancelled,   // the run's token was cancelled
    kInvalidURL,  // the address cannot be made into a request
    kDNS,
    kRedirect,    // the redirect policy refused a hop
    kTimeout,
    kRefused,
    kReset,
    kEOF,         // the peer closed before the response was complete
    kTLS,
    kBody,        // the body could not be decoded
    kOther,
  };
  Kind kind = Kind::kNone;
  std::string text;
  bool timeout = false;  // the transport reports a timeout
  std::string detail;

  explicit operator bool() const { return kind != Kind::kNone; }
};

// The error a cancelled token produces.
FetchError CancelledError();

struct HTTPClientOptions {
  // Limit per fetch, over connect, all redirects, headers and body. Zero or
  // negative means 12 seconds.
  std::chrono::milliseconds timeout{0};
  // Rules "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" that send connections for
  // HOST:PORT elsewhere while keeping the name for TLS and the Host header
  // (either HOST or PORT may be empty to match any). For tests and benches.
  std::vector<std::string> connectTo;
  // PEM bundle of the CAs to trust instead of the system's.
  std::string caFile;
  // Load the CA store once and share it with every new connection. Off only to
  // measure what sharing saves.
  bool shareCAStore = true;
  // Let the I/O threads wait for socket events themselves (Linux: epoll;
  // Windows: select over the sockets libcurl asks for); off, libcurl polls
  // every transfer on each wake-up.
  bool socketEvents = true;
  // I/O threads, each with its own share of the idle connections; a host's
  // transfers always go to the same one. Zero or negative: one per four
  // cores, at most four.
  int ioThreads = 0;
};

// The response to one GET after redirects, as the client hands it over.
struct HTTPResponse {
  int status = 0;
  std::string url;  // the request that produced this response
  HeaderMap headers;
  std::string body;       // decoded within the limits
  FetchError bodyError;   // reading or decoding the body failed part-way
  bool hasSSL = false;
  std::string sslIssuer;
  int sslExpiryDays = -1;
};

// An HTTP/1.1 and HTTP/2 client with one connection pool (256 idle
// connections, 45 s idle lifetime, 30 s TCP keep-alive), 8 s to connect and
// finish the TLS handshake, TLS 1.2 or newer with normal verification,
// proxies from HTTPS_PROXY, HTTP_PROXY and NO_PROXY, no cookies and no
// automatic decompression. A few I/O threads drive all transfers (see
// HTTPClientOptions::ioThreads); callers block in Get.
//
// Safe for concurrent use by any number of threads without external
// synchronization.
class HTTPClient {
 public:
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends GET url with the program's four request headers and follows
  // redirects itself: at most 7, none back to an address already in the chain,
  // and none into a private network from a site outside one: a hop whose host
  // is a private, loopback, link-local or unspecified address literally (see
  // isPrivateNetworkHost) is refused unless the first request's host is one
  // too; and when the first request reached a public address, a later hop
  // whose connection reaches a private one is refused before it is sent.
  // When drainRetryable is set, the body of a 429, 502, 503 or 504 answer is
  // read only up to 4,096 bytes and dropped.
  //
  // Returns the final response, or an error when no response came (the
  // transport failed, a redirect was refused, the limit passed before the
  // headers, or cancel was cancelled; the transfer is then aborted at once).
  // An error while reading the body is returned in the response's bodyError.
  std::optional<HTTPResponse> Get(std::stop_token cancel, const std::string& url,
                                  bool drainRetryable, FetchError* err);

  std::chrono::milliseconds Timeout() const;

 private:
  friend std::shared_ptr<HTTPClient> NewHTTPClient(const HTTPClientOptions& options);
  struct Impl;
  explicit HTTPClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds a client with the given per-fetch limit (zero or negative: 12 s).
// Never returns null.
std::shared_ptr<HTTPClient> NewHTTPClient(std::chrono::milliseconds timeout);
std::shared_ptr<HTTPClient> NewHTTPClient(const HTTPClientOptions& options);

// Whether ip, an IPv4 address in dotted form or an IPv6 address in text form,
// lies in a network the public web should never send the program into:
// unspecified (0.0.0.0/8, ::), loopback (127/8, ::1), link-local
// (169.254/16, fe80::/10), private (10/8, 172.16/12, 192.168/16, the shared
// 100.64/10, fc00::/7, fec0::/10). An IPv4-mapped IPv6 address is judged as
// its IPv4 address. False for text that is not an address.
bool isPrivateNetworkAddress(std::string_view ip);

// Whether a URL's host names such an address literally (an IPv6 literal may
// keep its brackets and zone), or is "localhost" or a name under ".localhost".
bool isPrivateNetworkHost(std::string_view host);

struct FetchResult {
  std::optional<fetchedPage> page;  // set exactly when err is not
  FetchError err;
};

// Fetches url through client. With retry, up to three attempts: transient
// transport errors wait 300 ms then 600 ms; 429, 502, 503 and 504 answers wait
// 400 ms then 800 ms, or the Retry-After seconds when that is 1 to 3. The last
// attempt's answer is used whatever its status. An HTTP error status is never
// an error here. A cancelled token returns CancelledError() before an attempt,
// after a wait, or by aborting the transfer in flight.
FetchResult fetchWithRetry(std::stop_token cancel, HTTPClient& client, const std::string& url,
                           bool retry);

struct BodyText {
  std::string text;
  FetchError err;
};

// Decodes a whole raw body sent with the given Content-Encoding: "gzip" and
// "deflate" (zlib) are decoded from at most kMaxBodyBytes of input; anything
// else is taken as is. The text stops at kMaxBodyBytes without an error. A bad
// gzip header gives an error and no text; a decoder error part-way gives the
// text so far with the error. Streaming fetches decode the same way.
BodyText readLimitedBody(std::string_view contentEncoding, std::string_view raw);

// Whether a transport error is worth another attempt: timeouts, connection
// resets and unexpected ends of stream.
bool isTransientNetErr(const FetchError& err);

// The note a failed fetch gives the result record: "" for no error, else one
// of "Unreachable (DNS)", "Unreachable (Redirect loop)", "Unreachable (Timeout)",
// "Unreachable (Refused)", "Unreachable (TLS)", "Stopped", "Unreachable".
std::string classifyFetchError(const FetchError& err);

// Whole days in the time left until a certificate's end of validity: hours
// as a real number divided by 24, truncated toward zero (so -12 h gives 0).
int sslExpiryDays(std::chrono::seconds untilNotAfter);

// Waits for d or until cancel is cancelled, whichever comes first.
void sleepCtx(std::stop_token cancel, std::chrono::milliseconds d);

// The canonical DNS name of host: the final name after following alias
// (CNAME) records, or host itself when it has none; one trailing "." removed,
// lower-cased. dnsServer "addr[:port]" picks the resolver; empty means the
// system's. Returns "" on any failure, at deadline, or when cancel is
// cancelled (then within about 50 ms).
std::string lookupCanonicalName(std::stop_token cancel, const std::string& host,
                                std::chrono::steady_clock::time_point deadline,
                                const std::string& dnsServer = "");

// ---- the crawl of one domain ----

// The options a batch hands to every crawl.
struct EnrichOptions {
  int MaxPages = 0;  // page budget with the home page; <= 0 means 4, above 12 means 12
  std::chrono::milliseconds Timeout{0};  // for a client the crawl builds itself; <= 0: 12 s
  bool RetryOn429 = false;  // the retry flag of every fetch
  bool SkipCNAME = false;   // no canonical-name lookup
  // When not empty, fetched instead of the domain's own address; also skips
  // the lookup and the plain-HTTP fallback.
  std::string BaseURLOverride;
  // The batch's shared client; when null the crawl builds one for itself.
  std::shared_ptr<HTTPClient> Client;
  // Resolver "addr[:port]" for the canonical-name lookup; empty: the system's.
  std::string DNSServer;
};

// Crawls one normalised domain: the canonical-name lookup (2 s at most), the
// home page over HTTPS with a plain-HTTP fallback, then up to the page budget
// of the home page's best same-site links (with /contact, /contact-us and
// /about as fallbacks; the walk also ends after as many failed pages as the
// budget), merging what every page yields, detecting the
// technology stack and writing the summary note. Never fails: every failure
// ends up in Status ("OK" or "Unreachable") and Note. cancel stops the
// lookup, every fetch and the walk; a stop before the fallback gives Note
// "Stopped", a stop during the walk keeps the pages fetched so far.
// Safe to call from many threads at once.
DomainResult EnrichDomain(std::stop_token cancel, const std::string& domain,
                          const EnrichOptions& options);

// The key that tells pages of a crawl apart: host without port, lower-cased,
// then the decoded path lower-cased without trailing "/". Scheme, port, query
// and fragment do not count. Returns "" for a null url.
std::string normalizeVisitedKey(const Url* url);

// "3 email, 2 phone, form, 5 tech" from the parts that are not empty, else
// "HTTP <status> (<pages> pages)".
std::string buildSummaryNote(const DomainResult& result);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_CRAWLER_H_
