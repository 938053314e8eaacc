/*
 * Runs HTTPClient::Get up to three times and turns the outcome into a page or an error.
 * fetchWithRetry asks isTransientNetErr about transport errors and isRetryableStatus about
 * answers, waits through sleepCtx, and checks the token at the top of each round.
 * classifyFetchError works on the kind of the error that results. No state is kept between calls.
 */
#include "enricher/fetch/fetch.h"

#include <string_view>

#include "enricher/text/text.h"
#include "platform/process.h"

namespace enricher {

using Kind = FetchError::Kind;


namespace {

// The Retry-After wait in seconds when it is a whole number from 1 to 3, else 0.
int retryAfterSeconds(const HeaderMap& headers) {
  const std::string* v = firstHeader(headers, "Retry-After");
  if (v == nullptr) return 0;
  std::string_view s = trimASCIISpace(*v);
  // One plus sign is accepted: "+2" gives 2, while "++2" and "-2" give 0 at the digit check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Nine digits at most keep n below 1,000,000,000, so the sum cannot overflow an int.
  if (s.empty() || s.size() > 9) return 0;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 3 ? n : 0;
}

}  // namespace

FetchResult fetchWithRetry(std::stop_token cancel, HTTPClient& client, const std::string& url,
                           bool retry, PeerScope* scope) {
  using std::chrono::milliseconds;
  FetchResult out;
  const int attempts = retry ? 3 : 1;
  for (int a = 0; a < attempts; ++a) {
    if (cancel.stop_requested()) {
      out.err = CancelledError();
      return out;
    }
    const bool last = a == attempts - 1;
    FetchError err;
    std::optional<HTTPResponse> resp = client.Get(cancel, url, !last, &err, scope);
    if (!resp) {
      if (err.kind == Kind::kCancelled || err.kind == Kind::kInvalidURL || last ||
          !isTransientNetErr(err)) {
        out.err = std::move(err);
        return out;
      }
      // A stop can cut this wait short; the token check at the top of the next round then returns
      // CancelledError().
      sleepCtx(cancel, milliseconds(a == 0 ? 300 : 600));
      continue;
    }
    if (!last && isRetryableStatus(resp->status)) {
      int secs = retryAfterSeconds(resp->headers);
      sleepCtx(cancel, secs > 0 ? milliseconds(secs * 1000) : milliseconds(a == 0 ? 400 : 800));
      continue;
    }
    // An error that still left some text yields a page with that text, and the error is dropped.
    // Only an empty body makes it a failure.
    if (resp->bodyError && resp->body.empty()) {
      out.err = std::move(resp->bodyError);
      return out;
    }
    fetchedPage page;
    page.StatusCode = resp->status;
    // If the address does not parse, FinalURL keeps its default value and the page is still
    // returned.
    if (auto u = ParseURL(resp->url)) page.FinalURL = std::move(*u);
    page.Headers = std::move(resp->headers);
    page.Body = std::move(resp->body);
    if (resp->hasSSL) {
      page.HasSSL = true;
      page.SSLIssuer = std::move(resp->sslIssuer);
      page.SSLExpiryDays = resp->sslExpiryDays;
    }
    out.page = std::move(page);
    return out;
  }
  out.err = CancelledError();  // only reached when the token ended the last wait
  return out;
}

bool isTransientNetErr(const FetchError& err) {
  switch (err.kind) {
    case Kind::kDNSTimeout:
    case Kind::kTimeout:
    case Kind::kReset:
    case Kind::kEOF:
    case Kind::kBodyTruncated:
      return true;
    default:
      return false;
  }
}

std::string classifyFetchError(const FetchError& err) {
  switch (err.kind) {
    case Kind::kNone:
      return {};
    case Kind::kDNS:
    case Kind::kDNSTimeout:
      return "Unreachable (DNS)";
    case Kind::kRedirect:
      return "Unreachable (Redirect loop)";
    case Kind::kTimeout:
      return "Unreachable (Timeout)";
    case Kind::kRefused:
      return "Unreachable (Refused)";
    case Kind::kTLS:
      return "Unreachable (TLS)";
    case Kind::kCancelled:
      return "Stopped";
    default:  // a hop refused for where it leads is no loop
      return "Unreachable";
  }
}

void sleepCtx(std::stop_token cancel, std::chrono::milliseconds d) { platform::SleepFor(cancel, d); }

}  // namespace enricher
