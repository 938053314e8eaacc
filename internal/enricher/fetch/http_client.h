#ifndef GLEANWRIGHT_ENRICHER_FETCH_HTTP_CLIENT_H_
#define GLEANWRIGHT_ENRICHER_FETCH_HTTP_CLIENT_H_

// The HTTP client that every worker of a batch shares: a few I/O threads drive
// all transfers through libcurl's multi interface (io_loop.h), and callers
// block in Get.

#include <chrono>
#include <memory>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "enricher/fetch/fetch_error.h"
#include "enricher/fetch/headers.h"

namespace enricher {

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
  // Load the CA store once and share it with every new connection (on
  // Windows: check chains against caFile with one chain engine made from it).
  // Off only to measure what sharing saves.
  bool shareCAStore = true;
  // Let the I/O threads wait for socket events themselves (Linux: epoll;
  // Windows: select over the sockets libcurl asks for); off, libcurl polls
  // every transfer on each wake-up.
  bool socketEvents = true;
  // I/O threads, each with its own share of the idle connections; a host's
  // transfers always go to the same one. Zero or negative: one per two
  // cores, at most sixteen (Windows: at most eight).
  int ioThreads = 0;
};

// Where the connections of one domain's crawl may go, handed to each of its
// fetches in turn (one at a time, by the crawl's own thread). The first fetch
// whose first hop reaches an address decides it: when that address is
// public, every later connection of the crawl must reach a public one too, so
// that neither a same-site link, nor a fallback, nor a name that answers
// differently the second time can send the crawl into the user's network. A
// crawl whose first connection is private (an intranet host, a test) is not
// limited, as the client cannot tell such a start from a hostile one.
struct PeerScope {
  bool decided = false;
  bool publicOnly = false;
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

// What Get throws on its caller's thread when the I/O thread that ran the
// request failed (it ran out of memory, say): that thread fetches nothing
// more, so the caller's run cannot go on. The batch runner stops its run on
// it. Making and copying one allocates nothing.
class IOThreadFailed : public std::exception {
 public:
  explicit IOThreadFailed(bool outOfMemory) : outOfMemory_(outOfMemory) {}
  const char* what() const noexcept override {
    return outOfMemory_ ? "an I/O thread ran out of memory" : "an I/O thread failed";
  }
  bool OutOfMemory() const { return outOfMemory_; }

 private:
  bool outOfMemory_;
};

// An HTTP/1.1 and HTTP/2 client with one connection pool (256 idle
// connections, 32 on Windows; 45 s idle lifetime, 30 s TCP keep-alive), 8 s to connect and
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
  // isPrivateNetworkHost in private_network.h) is refused unless the first
  // request's host is one too; and when the first request reached a public
  // address, a later hop whose connection reaches a private one is refused
  // before it is sent. With a scope that is publicOnly, every hop is held to
  // that, the first one included; a scope not yet decided is decided by this
  // fetch's first hop when it reached an address.
  // When drainRetryable is set, the body of a 429, 502, 503 or 504 answer is
  // read only up to 4,096 bytes and dropped.
  //
  // Returns the final response, or an error when no response came (the
  // transport failed, a redirect was refused, the limit passed before the
  // headers, or cancel was cancelled; the transfer is then aborted at once).
  // An error while reading the body is returned in the response's bodyError.
  std::optional<HTTPResponse> Get(std::stop_token cancel, const std::string& url,
                                  bool drainRetryable, FetchError* err, PeerScope* scope = nullptr);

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

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_HTTP_CLIENT_H_
