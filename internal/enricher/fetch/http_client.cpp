#include "enricher/fetch/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>

#include "enricher/fetch/file_budget.h"
#include "enricher/fetch/io_loop.h"
#include "enricher/fetch/private_network.h"
#include "enricher/fetch/tls/ca_store.h"
#include "enricher/fetch/tls/peer_cert.h"
#include "enricher/fetch/transfer.h"
#include "enricher/fetch/transport_error.h"
#include "enricher/fetch/waiter.h"
#include "enricher/text/url.h"
#include "platform/heap.h"
#include "platform/process.h"

namespace enricher {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = FetchError::Kind;

constexpr std::chrono::milliseconds kDefaultTimeout{12000};
constexpr long kConnectTimeoutMs = 8000;
constexpr long kKeepAliveSecs = 30;
constexpr long kIdleConnSecs = 45;
constexpr size_t kMaxChain = 8;
// How long a worker waits past its fetch's limit before it gives the transfer
// up itself, whatever holds libcurl or the I/O thread.
constexpr std::chrono::seconds kWaitGrace{2};
// A hop that failed for want of a local file descriptor waits this long, then
// twice as long each time, before it is sent again.
constexpr std::chrono::milliseconds kFdShortagePause{20};
constexpr std::chrono::milliseconds kFdShortagePauseMax{500};

constexpr const char* kRequestHeaders[] = {
    ("User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
     "Gecko) Chrome/131.0.0.0 Safari/537.36"),
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Accept-Language: en-US,en;q=0.9",
    "Accept-Encoding: gzip, deflate",
};

struct ProxySettings {
  std::string http, https, noProxy;
};

std::string envFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Every fetch and every page allocates, from all workers at once.
    platform::UseLowFragmentationHeaps();
    InitTLSLibrary();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

std::string hostOfURL(const std::string& url) {
  std::optional<Url> u = ParseURL(url);
  return u ? u->Hostname() : std::string();
}

// Checks that url can become a request; returns its normalised form. A URL
// that parses but has a scheme other than http or https is still given in
// out, so that the redirect policy can judge it before it fails.
bool prepareURL(const std::string& url, std::string* out, bool* https, FetchError* err) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* scheme = nullptr;
  char* full = nullptr;
  bool ok = false;
  out->clear();
  if (rc != CURLUE_OK) {
    *err = fetchError(Kind::kInvalidURL, "invalid URL", curl_url_strerror(rc));
  } else if (curl_url_get(u, CURLUPART_URL, &full, 0) != CURLUE_OK) {
    *err = fetchError(Kind::kInvalidURL, "invalid URL");
  } else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
             (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0)) {
    *out = full;
    *err = fetchError(Kind::kInvalidURL, "unsupported protocol scheme");
  } else {
    *out = full;
    *https = std::strcmp(scheme, "https") == 0;
    ok = true;
  }
  curl_free(scheme);
  curl_free(full);
  curl_url_cleanup(u);
  return ok;
}

// libcurl ended the hop because a callback of ours said so: the body reached
// its limit or was drained, or the trailers ran on.
bool stoppedByUs(const Transfer& t) { return t.result == CURLE_WRITE_ERROR && t.stoppedByUs; }

constexpr const char* kRefusedRedirect = "redirect refused: it leads into a private network";
constexpr const char* kRefusedRequest = "request refused: it leads into a private network";

// Why a finished hop gave no response head to act on; no error when it did.
FetchError hopError(const Transfer& t, const std::string& url, bool redirect) {
  if (t.peerRefused || (t.connectRefused && t.result == CURLE_COULDNT_CONNECT))
    return fetchError(Kind::kPrivateNetwork, redirect ? kRefusedRedirect : kRefusedRequest,
                      url + " reached " + t.refusedPeer);
  if (t.aborted) return fetchError(Kind::kOther, "client closed");
  if (t.cert.untrusted)
    return fetchError(Kind::kTLS, "x509: certificate signed by unknown authority or not valid for this name");
  if (t.headersTooLarge)
    return fetchError(Kind::kOther, "malformed HTTP response: header block too large",
                      "header lines beyond the client's cap");
  if (t.result != CURLE_OK && !stoppedByUs(t) && !t.headersDone) return transferError(t);
  // libcurl ends a head that the server cut short without an error of its own.
  if (!t.headersDone) return fetchError(Kind::kEOF, "unexpected EOF while reading response headers");
  if (t.status == 0) return fetchError(Kind::kOther, "malformed HTTP response");
  return {};
}

// The response of the chain's last hop t, the request for url: its head, the
// body decoded so far, and the certificate it came with.
HTTPResponse response(Transfer& t, const std::string& url, bool https) {
  HTTPResponse r;
  r.status = t.status;
  r.url = url;
  r.headers = std::move(t.headers);
  if (t.decoder) {
    BodyText bt = t.decoder->Finish();
    r.body = std::move(bt.text);
    r.bodyError = std::move(bt.err);
  }
  if (t.result != CURLE_OK && !stoppedByUs(t)) {
    // The head came, the body broke off: what arrived counts.
    FetchError bodyErr = transferError(t);
    if (t.result == CURLE_OPERATION_TIMEDOUT) bodyErr.text = "deadline exceeded while reading body";
    // A body delimited by the close has no end but the connection's. Schannel
    // reports every such end as a receive error, close_notify or not, where
    // OpenSSL reports a clean end; only a failed record stays an error.
    const bool endOfBody = t.result == CURLE_RECV_ERROR && t.closeDelimited && bodyErr.kind != Kind::kTLS;
    if (!endOfBody) r.bodyError = std::move(bodyErr);
  }
  if (https && t.cert.present) {
    r.hasSSL = true;
    r.sslIssuer = t.cert.issuer;
    r.sslExpiryDays = t.cert.expiryDays;
  }
  return r;
}

// Where a fetch stands along its redirect chain.
struct Chain {
  std::vector<std::string> hops;  // every request so far, the current one last
  std::string current;
  bool https = false;
  // A site outside private networks may not send the program into one: its
  // redirects are judged by the start's host name and by the address its
  // first connection reached. A start that is itself private (tests, an
  // intranet, a private proxy) cannot be told apart, so it is not limited.
  bool privateStart = false;
  bool publicStartPeer = false;
  // The fetch belongs to a crawl that began at a public address (PeerScope):
  // no hop of it, the first included, may reach a private one.
  bool publicOnly = false;
};

// Moves chain on to the target of t's redirect, as the policy allows: at most
// kMaxChain requests, none twice, none into a private network from a public
// start. Returns false with err set when the redirect is refused or unusable.
bool nextRedirect(const Transfer& t, Chain* chain, FetchError* err) {
  char* target = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &target);
  std::string next;
  bool nextHttps = false;
  FetchError nextErr;
  const bool usable = target != nullptr && prepareURL(target, &next, &nextHttps, &nextErr);
  if (next.empty()) {
    *err = target == nullptr ? fetchError(Kind::kOther, "failed to parse Location header") : std::move(nextErr);
    return false;
  }
  // The policy judges the new request first; only a request it lets
  // through can fail on its scheme.
  if (chain->hops.size() >= kMaxChain) {
    *err = fetchError(Kind::kRedirect, "too many redirects");
    return false;
  }
  if (std::find(chain->hops.begin(), chain->hops.end(), next) != chain->hops.end()) {
    *err = fetchError(Kind::kRedirect, "redirect loop detected");
    return false;
  }
  if (!usable) {
    *err = std::move(nextErr);
    return false;
  }
  if (!chain->privateStart && isPrivateNetworkHost(hostOfURL(next))) {
    *err = fetchError(Kind::kPrivateNetwork, kRefusedRedirect, next);
    return false;
  }
  chain->current = std::move(next);
  chain->https = nextHttps;
  return true;
}

}  // namespace

struct HTTPClient::Impl {
  HTTPClientOptions opts;
  std::chrono::milliseconds timeout{};
  curl_slist* requestHeaders = nullptr;
  curl_slist* connectTo = nullptr;
  ProxySettings proxy;
  std::unique_ptr<CAStore> ca;

  // Each host's transfers go to one loop, so its pages share connections.
  std::vector<std::unique_ptr<IOLoop>> loops;

  WaiterPool waiters;

  // Easy handles of finished fetches, kept for the next ones: a new handle
  // sets up its own c-ares channel, which reads the system's resolver
  // configuration (under Wine dozens of wineserver requests, serialised).
  std::shared_ptr<EasyPool> easyPool = std::make_shared<EasyPool>();

  ~Impl() {
    loops.clear();  // before the CA store their transfers may use
    curl_slist_free_all(requestHeaders);
    curl_slist_free_all(connectTo);
  }

  IOLoop& loopFor(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view authority = std::string_view(url).substr(start, end == std::string::npos ? std::string::npos : end - start);
    return *loops[std::hash<std::string_view>{}(authority) % loops.size()];
  }

  void setupEasy(Transfer* t, const std::string& url, long timeoutMs) {
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, requestHeaders);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSecs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSecs);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnSecs);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    attachTransfer(t);
    if (connectTo != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);
    // Proxies are set explicitly so that upper-case HTTP_PROXY counts too and
    // nothing else in the environment (ALL_PROXY) does.
    const std::string& p = t->https ? proxy.https : proxy.http;
    curl_easy_setopt(e, CURLOPT_PROXY, p.c_str());
    if (!proxy.noProxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.noProxy.c_str());
    ca->Configure(e);
    IOLoop::TuneTransfer(e);
  }

  // Sends the chain's current request as one hop and waits for it. A hop that
  // failed for want of a local file descriptor says nothing about the site:
  // it waits for one to come free and is sent again. Returns the finished
  // hop, or null with err set when the fetch ends here (cancelled, out of
  // time).
  TransferPtr sendHop(std::stop_token& cancel, Clock::time_point deadline, const WaiterPtr& waiter,
                      const Chain& chain, bool drainRetryable, FetchError* err) {
    TransferPtr hop;
    for (auto pause = kFdShortagePause;; pause = std::min(pause * 2, kFdShortagePauseMax)) {
      if (cancel.stop_requested()) {
        *err = CancelledError();
        return nullptr;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        *err = hop ? fetchError(Kind::kOther, "too many open files in this process")
                   : fetchError(Kind::kTimeout, "timeout exceeded while following redirects");
        return nullptr;
      }
      hop = std::make_shared<Transfer>(easyPool, waiter);
      Transfer& t = *hop;
      t.drainRetryable = drainRetryable;
      t.https = chain.https;
      if (chain.https && ca->ChecksChains()) {
        t.verifyHost = hostOfURL(chain.current);
        t.roots = ca->Roots();
      }
      setupEasy(&t, chain.current, static_cast<long>(left.count()));
      t.refusePrivatePeer = chain.publicOnly || (chain.hops.size() > 1 && chain.publicStartPeer);
      const IOLoop::Wait w = loopFor(chain.current).perform(cancel, hop, deadline + kWaitGrace);
      if (w == IOLoop::Wait::kDone && t.fault != IOFault::kNone) throw IOThreadFailed(t.fault == IOFault::kOutOfMemory);
      if (w == IOLoop::Wait::kCancelled || (w == IOLoop::Wait::kDone && t.aborted && cancel.stop_requested())) {
        *err = CancelledError();
        return nullptr;
      }
      if (w == IOLoop::Wait::kTimedOut) {
        *err = fetchError(Kind::kTimeout, "timeout awaiting response", "the transfer outlived its limit");
        return nullptr;
      }
      if (t.connectRefused || !failedForWantOfDescriptors(t)) return hop;
      platform::SleepFor(cancel, std::min(pause, left));
    }
  }
};

HTTPClient::HTTPClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HTTPClient::~HTTPClient() = default;

std::chrono::milliseconds HTTPClient::Timeout() const { return impl_->timeout; }

std::shared_ptr<HTTPClient> NewHTTPClient(std::chrono::milliseconds timeout) {
  HTTPClientOptions o;
  o.timeout = timeout;
  return NewHTTPClient(o);
}

std::shared_ptr<HTTPClient> NewHTTPClient(const HTTPClientOptions& options) {
  globalInit();
  auto impl = std::make_unique<HTTPClient::Impl>();
  impl->opts = options;
  impl->timeout = options.timeout.count() > 0 ? options.timeout : kDefaultTimeout;
  for (const char* h : kRequestHeaders) impl->requestHeaders = curl_slist_append(impl->requestHeaders, h);
  for (const auto& rule : options.connectTo) impl->connectTo = curl_slist_append(impl->connectTo, rule.c_str());
  impl->proxy.https = envFirst("HTTPS_PROXY", "https_proxy");
  impl->proxy.http = envFirst("HTTP_PROXY", "http_proxy");
  impl->proxy.noProxy = envFirst("NO_PROXY", "no_proxy");
  impl->ca = std::make_unique<CAStore>(options.caFile, options.shareCAStore);
  const int loops = IOLoop::Count(options.ioThreads);
  // Under a small limit on open files, idle connections would take the
  // descriptors that new fetches need.
  const long idle =
      std::max<long>(1, std::min<long>(IOLoop::MaxIdleConnections(), CurrentFileBudget().idleConnections) / loops);
  for (int i = 0; i < loops; ++i)
    impl->loops.push_back(std::make_unique<IOLoop>(static_cast<size_t>(idle), options.socketEvents));
  return std::shared_ptr<HTTPClient>(new HTTPClient(std::move(impl)));
}

std::optional<HTTPResponse> HTTPClient::Get(std::stop_token cancel, const std::string& url,
                                            bool drainRetryable, FetchError* err, PeerScope* scope) {
  *err = FetchError{};
  const auto deadline = Clock::now() + impl_->timeout;
  Chain chain;
  if (!prepareURL(url, &chain.current, &chain.https, err)) return std::nullopt;
  // One waiter for every hop of this fetch, back to the client's pool at the end.
  struct WaiterLease {
    WaiterPool& pool;
    WaiterPtr w;
    ~WaiterLease() { pool.giveBack(std::move(w)); }
  } lease{impl_->waiters, impl_->waiters.take()};
  chain.publicOnly = scope != nullptr && scope->decided && scope->publicOnly;
  chain.privateStart = !chain.publicOnly && isPrivateNetworkHost(hostOfURL(chain.current));
  if (chain.publicOnly && isPrivateNetworkHost(hostOfURL(chain.current))) {
    *err = fetchError(Kind::kPrivateNetwork, kRefusedRequest, chain.current);
    return std::nullopt;
  }

  for (;;) {
    chain.hops.push_back(chain.current);
    TransferPtr hop = impl_->sendHop(cancel, deadline, lease.w, chain, drainRetryable, err);
    if (!hop) return std::nullopt;
    Transfer& t = *hop;
    if (chain.hops.size() == 1) {
      char* ip = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip);
      const bool reached = ip != nullptr && *ip != '\0';
      chain.publicStartPeer = !chain.privateStart && reached && !isPrivateNetworkAddress(ip);
      // A connection that was refused or never answered leaves no address
      // behind, yet where it was sent decides as well: a name that leads to a
      // public address whose port is closed must not rebind the crawl's
      // fallback into the user's network.
      if (scope != nullptr && !scope->decided && (reached || t.triedPeer)) {
        scope->decided = true;
        scope->publicOnly = reached ? !isPrivateNetworkAddress(ip) : t.triedPublicPeer;
      }
    }
    if (FetchError e = hopError(t, chain.current, chain.hops.size() > 1)) {
      *err = std::move(e);
      return std::nullopt;
    }
    if (isRedirectStatus(t.status) && firstHeader(t.headers, "Location") != nullptr) {
      if (!nextRedirect(t, &chain, err)) return std::nullopt;
      continue;
    }
    return response(t, chain.current, chain.https);
  }
}

}  // namespace enricher
