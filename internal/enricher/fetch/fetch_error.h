#ifndef GLEANWRIGHT_ENRICHER_FETCH_FETCH_ERROR_H_
#define GLEANWRIGHT_ENRICHER_FETCH_FETCH_ERROR_H_

// The error value every fetch returns: from the client, the body decoder and
// the retry layer alike, so it sits below all three.

#include <string>
#include <utility>

namespace enricher {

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

// A FetchError of kind with its text (what classifyFetchError and
// isTransientNetErr read) and, for logs, the transport's own words.
inline FetchError fetchError(FetchError::Kind kind, std::string text, bool timeout = false,
                             std::string detail = {}) {
  FetchError e;
  e.kind = kind;
  e.text = std::move(text);
  e.timeout = timeout;
  e.detail = std::move(detail);
  return e;
}

// The error a cancelled token produces.
inline FetchError CancelledError() {
  return fetchError(FetchError::Kind::kCancelled, "context canceled");
}

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_FETCH_ERROR_H_
