#ifndef GLEANWRIGHT_ENRICHER_FETCH_FETCH_ERROR_H_
#define GLEANWRIGHT_ENRICHER_FETCH_FETCH_ERROR_H_

// The error value every fetch returns: from the client, the body decoder and
// the retry layer alike, so it sits below all three.

#include <string>
#include <utility>

namespace enricher {

// Why a fetch failed. The kind alone decides the class of the failure and
// whether another attempt is worth it (classifyFetchError, isTransientNetErr);
// the text says it in the program's words, and detail keeps the transport's
// own words for logs.
struct FetchError {
  enum class Kind {
    kNone,
    kCancelled,       // the run's token was cancelled
    kInvalidURL,      // the address cannot be made into a request
    kDNS,             // the name does not resolve
    kDNSTimeout,      // the lookup of the name timed out
    kRedirect,        // the redirect policy refused a hop: too many, or a loop
    kPrivateNetwork,  // a hop would lead from a public site into a private network
    kTimeout,
    kRefused,
    kReset,
    kEOF,             // the peer closed before the response was complete
    kTLS,
    kBody,            // the body could not be decoded
    kBodyTruncated,   // the compressed body ended before its stream did
    kOther,
  };
  Kind kind = Kind::kNone;
  std::string text;
  std::string detail;

  explicit operator bool() const { return kind != Kind::kNone; }
};

// A FetchError of kind with its text and, for logs, the transport's own words.
inline FetchError fetchError(FetchError::Kind kind, std::string text, std::string detail = {}) {
  FetchError e;
  e.kind = kind;
  e.text = std::move(text);
  e.detail = std::move(detail);
  return e;
}

// The error a cancelled token produces.
inline FetchError CancelledError() { return fetchError(FetchError::Kind::kCancelled, "stopped"); }

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_FETCH_ERROR_H_
