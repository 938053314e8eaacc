#include "enricher/fetch/http_client.h"

#include "enricher/fetch/body_decoder.h"
#include "enricher/crawl/crawler_test_util.h"
#include "enricher/crawl/file_budget.h"
#include "enricher/fetch/tls/peer_cert.h"
#include "enricher/text/text.h"
#include "enricher/text/url.h"
#include "platform/process.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <malloc.h>
#include <windows.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif

namespace enricher {

namespace testhooks {
std::atomic<void (*)()> afterFinishUnlock{nullptr};
std::atomic<void (*)()> beforeTransferWait{nullptr};
std::atomic<void (*)()> ioTurn{nullptr};
}  // namespace testhooks

using Kind = FetchError::Kind;

const std::string* firstHeader(const HeaderMap& h, const std::string& name) {
  auto it = h.find(name);
  if (it == h.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

bool isRetryableStatus(int s) { return s == 429 || s == 502 || s == 503 || s == 504; }

int sslExpiryDays(std::chrono::seconds untilNotAfter) {
  double hours = static_cast<double>(untilNotAfter.count()) / 3600.0;
  return static_cast<int>(hours / 24.0);  // conversion truncates toward zero
}

namespace {

using Clock = std::chrono::steady_clock;
using Kind = FetchError::Kind;

constexpr std::chrono::milliseconds kDefaultTimeout{12000};
constexpr long kConnectTimeoutMs = 8000;
constexpr long kKeepAliveSecs = 30;
constexpr long kIdleConnSecs = 45;
constexpr long kMaxIdleConns = 256;
constexpr size_t kDrainBytes = 4096;
constexpr size_t kMaxChain = 8;
#ifdef _WIN32
constexpr long kWindowsReadBufferBytes = 256 * 1024;
// Before each new transfer libcurl checks every idle connection of the
// transfer's bundle for life with a zero-timeout poll, and all connections
// through one proxy or one connect-to target share a bundle. Under Wine each
// poll is a wineserver round trip (about 50 us, serialised), so 256 idle
// connections cost over 10 ms per fetch. A crawl reuses a connection only for
// the next page of the same site, soon after; 32 idle connections, shared out
// among the I/O loops, keep that (measured on 64 workers: no slower than 64
// over HTTPS, and fewer polls per fetch).
constexpr long kWindowsMaxIdleConns = 32;
#endif
// Header lines of one response, interim answers included, and trailer lines
// after the header block: both end the transfer past these sizes.
constexpr size_t kMaxHeaderBytes = 256 * 1024;
constexpr size_t kMaxTrailerBytes = 64 * 1024;
// How long a worker waits past its fetch's limit before it gives the transfer
// up itself, whatever holds libcurl or the I/O thread.
constexpr std::chrono::seconds kWaitGrace{2};

constexpr const char* kRequestHeaders[] = {
    ("User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
     "Gecko) Chrome/131.0.0.0 Safari/537.36"),
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Accept-Language: en-US,en;q=0.9",
    "Accept-Encoding: gzip, deflate",
};

bool isTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// "content-type" -> "Content-Type"; a name with bytes outside the token set is
// kept as sent.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (unsigned char c : out)
    if (!isTokenChar(c)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// ---- transfers ----

// The locks that workers and the I/O threads share for a moment per fetch. On
// Windows the system's slim lock: it waits without a kernel object, where a
// contended std::mutex of winpthreads waits on an event (under Wine a
// wineserver round trip per wait and per wake).
class SlimMutex {
 public:
#ifdef _WIN32
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
#else
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
#endif
};

// What a worker waits on while the I/O thread runs its transfer: a lock, a
// condition, and a registration that wakes the waiter when the run's token is
// stopped. The client keeps them and hands one from fetch to fetch, as every
// new condition and stop registration makes kernel objects (winpthreads makes
// two semaphores per condition variable, libstdc++ one per stop callback;
// under Wine each is a few wineserver round trips) and a worker makes several
// fetches per domain. On Windows the condition is the system's, which, like
// its slim lock, waits without a kernel object.
class Waiter {
 public:
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

  // Makes a stop of cancel wake this waiter. Call without the lock.
  void watch(const std::stop_token& cancel) {
    if (!cancel.stop_possible() || (onStop_ && watched_ == cancel)) return;
    onStop_.reset();  // waits for a wake-up of the old token that is running
    watched_ = cancel;
    onStop_.emplace(cancel, Wake{this});
  }

  // With the lock held: waits until ready() (called with the lock held) is
  // true, cancel is stopped, or until passes. Returns ready().
  template <class Ready>
  bool waitUntil(const std::stop_token& cancel, Clock::time_point until, Ready ready) {
    for (;;) {
      if (ready()) return true;
      if (cancel.stop_requested()) return false;
      const auto now = Clock::now();
      if (now >= until) return ready();
#ifdef _WIN32
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      SleepConditionVariableSRW(&cv_, mu_.native(), static_cast<DWORD>(std::min<long long>(left, 60000)), 0);
#else
      std::unique_lock<std::mutex> lk(mu_.native(), std::adopt_lock);
      cv_.wait_until(lk, until);
      lk.release();
#endif
    }
  }

  // Wakes the waiting worker; call once what it waits for has changed under the lock.
  void notify() {
#ifdef _WIN32
    WakeAllConditionVariable(&cv_);
#else
    cv_.notify_all();
#endif
  }

 private:
  struct Wake {
    Waiter* w;
    void operator()() noexcept {
      std::lock_guard<SlimMutex> lock(w->mu_);
      w->notify();
    }
  };
  SlimMutex mu_;
#ifdef _WIN32
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
#else
  std::condition_variable cv_;
#endif
  std::stop_token watched_;
  std::optional<std::stop_callback<Wake>> onStop_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// The client's waiters that no fetch is using.
class WaiterPool {
 public:
  WaiterPtr take() {
    {
      std::lock_guard<SlimMutex> lock(mu_);
      if (!idle_.empty()) {
        WaiterPtr w = std::move(idle_.back());
        idle_.pop_back();
        return w;
      }
    }
    return std::make_shared<Waiter>();
  }
  void giveBack(WaiterPtr w) {
    std::lock_guard<SlimMutex> lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(w));
  }

 private:
  static constexpr size_t kMaxIdle = 1024;
  SlimMutex mu_;
  std::vector<WaiterPtr> idle_;
};

// Easy handles of finished fetches, reset and handed to the next ones. Shared
// by the client and its transfers, since a transfer the I/O thread finishes
// after its worker gave up may be freed last.
class EasyPool {
 public:
  ~EasyPool() {
    for (CURL* e : idle_) curl_easy_cleanup(e);
  }
  CURL* take() {
    {
      std::lock_guard<SlimMutex> lock(mu_);
      if (!idle_.empty()) {
        CURL* e = idle_.back();
        idle_.pop_back();
        curl_easy_reset(e);
        return e;
      }
    }
    return curl_easy_init();
  }
  // e must no longer be in a multi handle.
  void giveBack(CURL* e) {
    if (e == nullptr) return;
    {
      std::lock_guard<SlimMutex> lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

 private:
  static constexpr size_t kMaxIdle = 256;
  SlimMutex mu_;
  std::vector<CURL*> idle_;
};

// One hop of a request: the easy handle, what the I/O thread fills in while
// it runs, and its completion. Shared between the waiting worker and the I/O
// thread, so that either may let go first: a worker that gives up on a stuck
// transfer, or sees it done before the I/O thread's wake-up, leaves nothing
// behind that the I/O thread still touches.
struct Transfer {
  Transfer(std::shared_ptr<EasyPool> pool, WaiterPtr w)
      : easy(pool->take()), waiter(std::move(w)), pool_(std::move(pool)) {}
  ~Transfer() { pool_->giveBack(easy); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  uint64_t id = 0;
  CURL* const easy;
  bool drainRetryable = false;
  bool https = false;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Filled on the I/O thread while the transfer runs.
  int status = 0;
  HeaderMap headers;
  std::string lastHeader;
  bool headersDone = false;
  bool http1 = false;           // the response head came over HTTP/1.x
  bool closeDelimited = false;  // the body ends only where the connection ends
  size_t headerBytes = 0;   // every header line of this hop, interim answers included
  size_t trailerBytes = 0;  // lines after the header block (trailers)
  bool headersTooLarge = false;
  // Set on a later hop of a chain that began at a public address: a
  // connection into a private network is refused before the request.
  bool refusePrivatePeer = false;
  bool peerRefused = false;
  std::string refusedPeer;
  bool drain = false;
  size_t drained = 0;
  bool stoppedByUs = false;
  std::optional<BodyDecoder> decoder;
  bool certRead = false;
  PeerCert cert;
  std::string verifyHost;  // set when the client must check the chain itself
  TrustedRoots* roots = nullptr;  // what it checks against (null: the system's roots)

  // Completion, handed back to the waiting caller under the waiter's lock.
  const WaiterPtr waiter;
  bool done = false;
  bool aborted = false;
  CURLcode result = CURLE_OK;

 private:
  std::shared_ptr<EasyPool> pool_;
};

using TransferPtr = std::shared_ptr<Transfer>;

bool isRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }
// A Content-Length value as a byte count; 0 when absent or not a plain number.
size_t contentLength(const std::string* value) {
  if (value == nullptr || value->empty() || value->size() > 18) return 0;
  size_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// An HTTP/1.x body with neither a length nor chunking runs until the server
// closes the connection; statuses that carry no body are complete at the head.
bool isCloseDelimited(const Transfer& t) {
  if (!t.http1 || t.status == 204 || t.status == 304) return false;
  if (firstHeader(t.headers, "Content-Length") != nullptr) return false;
  auto te = t.headers.find("Transfer-Encoding");
  if (te != t.headers.end()) {
    for (const std::string& v : te->second)
      if (asciiLower(v).find("chunked") != std::string::npos) return false;
  }
  return true;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (t->headersDone) {
    // Trailers are not headers, and libcurl keeps every line it is given: a
    // server sending them without end would fill the memory. Past the cap the
    // transfer ends, keeping the body read so far.
    t->trailerBytes += len;
    if (t->trailerBytes > kMaxTrailerBytes) {
      t->stoppedByUs = true;
      return 0;
    }
    return len;
  }
  t->headerBytes += len;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->headersTooLarge = true;
    return 0;
  }
  if (!t->certRead && t->https) {
    t->certRead = true;
    t->cert = readPeerCert(t->easy, t->verifyHost);
    if (t->cert.untrusted) return 0;  // ends the transfer before anything is read
  }
  if (line.substr(0, 5) == "HTTP/") {
    // A new response head (an interim 1xx answer may come before the final one).
    t->headers.clear();
    t->lastHeader.clear();
    t->headersDone = false;
    t->http1 = line.substr(0, 7) == "HTTP/1.";
    size_t sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  std::string_view trimmed = trimASCIISpace(line);
  if (trimmed.empty()) {
    if (t->status >= 200) {
      t->headersDone = true;
      t->closeDelimited = isCloseDelimited(*t);
      bool redirect = isRedirectStatus(t->status) && firstHeader(t->headers, "Location") != nullptr;
      t->drain = redirect || (t->drainRetryable && isRetryableStatus(t->status));
      if (!t->drain) {
        const std::string* enc = firstHeader(t->headers, "Content-Encoding");
        t->decoder.emplace(enc != nullptr ? *enc : std::string(),
                           contentLength(firstHeader(t->headers, "Content-Length")));
      }
    }
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->lastHeader.empty()) {
    auto& values = t->headers[t->lastHeader];
    if (!values.empty()) {
      values.back() += " ";
      values.back() += trimmed;
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = canonicalHeaderName(trimASCIISpace(line.substr(0, colon)));
  t->headers[name].emplace_back(trimASCIISpace(line.substr(colon + 1)));
  t->lastHeader = name;
  return len;
}

// Runs once the connection is ready (TLS handshake done, or reused) and before
// the request goes out. On Windows an untrusted server is refused here, before
// it learns what was asked and before a silent one can keep the fetch waiting
// for headers; on every platform a later hop of a chain that began at a public
// address is refused when its connection reached a private one.
int onPrereq(void* user, char* primaryIP, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->refusePrivatePeer && primaryIP != nullptr && isPrivateNetworkAddress(primaryIP)) {
    t->peerRefused = true;
    t->refusedPeer = primaryIP;
    return CURL_PREREQFUNC_ABORT;
  }
#ifdef _WIN32
  if (!t->https) return CURL_PREREQFUNC_OK;
  t->certRead = true;
  t->cert = readPeerCert(t->easy, t->verifyHost, t->roots);
  return t->cert.untrusted ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
#else
  return CURL_PREREQFUNC_OK;
#endif
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->drain || !t->decoder) {
    t->drained += len;
    if (t->drained >= kDrainBytes) {
      t->stoppedByUs = true;
      return 0;
    }
    return len;
  }
  if (!t->decoder->Feed(data, len)) {
    t->stoppedByUs = true;
    return 0;
  }
  return len;
}

// libcurl reports the socket layer's own error numbers: Winsock's on Windows.
#ifdef _WIN32
constexpr long kErrConnRefused = WSAECONNREFUSED;
constexpr long kErrTimedOut = WSAETIMEDOUT;
constexpr long kErrConnReset = WSAECONNRESET;
constexpr long kErrBrokenPipe = WSAESHUTDOWN;
#else
constexpr long kErrConnRefused = ECONNREFUSED;
constexpr long kErrTimedOut = ETIMEDOUT;
constexpr long kErrConnReset = ECONNRESET;
constexpr long kErrBrokenPipe = EPIPE;
#endif

// Turns a failed transfer into an error whose text carries the class words,
// never the host name (a name such as "timeout-shop.example" must not decide
// the class).
//
// proxyStatus is the proxy's answer to CONNECT (0 when none came): anything
// but 2xx is the proxy's complete refusal, final however the transport then
// reports the end of the tunnel.
FetchError transportError(CURLcode code, long osErrno, long proxyStatus, const char* errbuf) {
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  std::string low = asciiLower(detail);
  if (proxyStatus >= 300)
    return fetchError(Kind::kOther, "proxy refused CONNECT: HTTP " + std::to_string(proxyStatus), false, detail);
  // A head beyond libcurl's limits (too many header bytes in all, or one line
  // beyond what it will buffer, which it reports as out of memory) is the
  // server's doing and would come back the same on another attempt.
  if (code == CURLE_OUT_OF_MEMORY || low.find("too large response headers") != std::string::npos)
    return fetchError(Kind::kOther, "malformed HTTP response: header block too large", false, detail);
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return fetchError(Kind::kInvalidURL, "invalid URL", false, detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fetchError(Kind::kInvalidURL, "unsupported protocol scheme", false, detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fetchError(Kind::kDNS, "name resolution failed: no such host", false, detail);
    case CURLE_OPERATION_TIMEDOUT:
      if (low.rfind("resolving timed out", 0) == 0)
        return fetchError(Kind::kDNS, "name resolution failed: lookup timeout", true, detail);
      return fetchError(Kind::kTimeout, "timeout awaiting response", true, detail);
    case CURLE_COULDNT_CONNECT:
      if (osErrno == kErrConnRefused) return fetchError(Kind::kRefused, "connection refused", false, detail);
      if (osErrno == kErrTimedOut) return fetchError(Kind::kTimeout, "dial timeout", true, detail);
      if (osErrno == kErrConnReset) return fetchError(Kind::kReset, "connection reset by peer", false, detail);
      return fetchError(Kind::kOther, "connect failed", false, detail);
    case CURLE_SSL_CONNECT_ERROR:
      if (osErrno == kErrConnReset) return fetchError(Kind::kReset, "connection reset by peer", false, detail);
      if (low.find("unexpected eof") != std::string::npos || low.find("ssl_error_syscall") != std::string::npos)
        return fetchError(Kind::kEOF, "unexpected EOF during handshake", false, detail);
      return fetchError(Kind::kTLS, "tls: handshake failure", false, detail);
    case CURLE_PEER_FAILED_VERIFICATION:
      return fetchError(Kind::kTLS, "x509: certificate verification failed", false, detail);
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return fetchError(Kind::kTLS, "tls: failure", false, detail);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (osErrno == kErrConnReset || low.find("connection reset") != std::string::npos)
        return fetchError(Kind::kReset, "connection reset by peer", false, detail);
      if (low.find("unexpected eof") != std::string::npos)
        return fetchError(Kind::kEOF, "unexpected EOF", false, detail);
      // A record that fails to decrypt or an alert from the peer: a TLS
      // failure, not an end of stream worth another attempt.
      if (low.find("ssl routines") != std::string::npos)
        return fetchError(Kind::kTLS, "tls: record layer failure", false, detail);
      if (osErrno == 0) return fetchError(Kind::kEOF, "unexpected EOF", false, detail);
      if (osErrno == kErrBrokenPipe) return fetchError(Kind::kOther, "broken pipe", false, detail);
      return fetchError(Kind::kOther, code == CURLE_SEND_ERROR ? "write failed" : "read failed", false, detail);
    case CURLE_GOT_NOTHING:
      return fetchError(Kind::kEOF, "unexpected EOF: empty reply", false, detail);
    case CURLE_PARTIAL_FILE:
      return fetchError(Kind::kEOF, "unexpected EOF", false, detail);
    case CURLE_WEIRD_SERVER_REPLY:
      return fetchError(Kind::kOther, "malformed HTTP response", false, detail);
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return fetchError(Kind::kOther, "http2: stream error", false, detail);
    default:
      return fetchError(Kind::kOther, std::string("transfer failed: ") + curl_easy_strerror(code), false, detail);
  }
}

FetchError transferError(const Transfer& t) {
  long osErrno = 0;
  long proxyStatus = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
  return transportError(t.result, osErrno, proxyStatus, t.errbuf);
}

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

#ifdef _WIN32
// Every fetch and every page allocates, from all workers at once. The C
// runtime's heap and the process heap serialise on one lock each unless the
// low-fragmentation front end is on; under Wine a contended heap lock waits
// in a spin loop, so 64 workers spent more time spinning than working.
void useLowFragmentationHeaps() {
  ULONG lfh = 2;
  HeapSetInformation(GetProcessHeap(), HeapCompatibilityInformation, &lfh, sizeof lfh);
  auto crt = reinterpret_cast<HANDLE>(_get_heap_handle());
  if (crt != nullptr && crt != GetProcessHeap()) HeapSetInformation(crt, HeapCompatibilityInformation, &lfh, sizeof lfh);
}
#endif

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef _WIN32
    useLowFragmentationHeaps();
    guardSchannel();
#endif
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// ---- the I/O loops ----

// Loops for a client: as asked, else one per four cores, at most four; on
// Windows one per two cores, at most eight. There each Winsock call of a loop
// waits for its answer from wineserver under Wine, and a loop's select costs
// more the more sockets it holds: more loops, each with fewer transfers, keep
// more calls under way (64 workers, 500 sites over HTTP on 15 cores: 3.0 s
// with three loops, about 1.8 s with eight).
int ioLoopCount(int asked) {
  if (asked > 0) return std::min(asked, 64);
  const unsigned cores = std::thread::hardware_concurrency();
#ifdef _WIN32
  return static_cast<int>(std::clamp(cores / 2, 1u, 8u));
#else
  return static_cast<int>(std::clamp(cores / 4, 1u, 4u));
#endif
}

// One curl multi handle with the thread that drives it, its connection cache
// and the queues through which workers hand it transfers and aborts. A
// client runs a few, so that TLS, header parsing and body decoding for many
// workers are not all left to one thread.
struct IOLoop {
  CURLM* multi = nullptr;
  size_t idleLimit = 0;  // idle connections kept beside the running transfers
  std::thread io;
  std::atomic<uint64_t> nextId{1};

  SlimMutex mu;  // guards the queues and closing
  std::vector<TransferPtr> toAdd;
  std::vector<uint64_t> toCancel;
  bool closing = false;

  // Starts the thread on a multi handle already set up.
  void start(bool socketEvents) {
#if defined(__linux__)
    useEvents = socketEvents && setupEvents();
#elif defined(_WIN32)
    useEvents = socketEvents && setupWindowsEvents();
#else
    (void)socketEvents;
#endif
    io = std::thread([this] { run(); });
  }

  // Aborts what is left, ends the thread and frees the multi handle.
  void shutdown() {
    {
      std::lock_guard<SlimMutex> lock(mu);
      closing = true;
    }
    wakeup();
    io.join();
    curl_multi_cleanup(multi);
#ifdef __linux__
    if (epollFd >= 0) close(epollFd);
    if (wakeFd >= 0) close(wakeFd);
#endif
#ifdef _WIN32
    if (wakeSock != INVALID_SOCKET) closesocket(wakeSock);
#endif
  }

  // The I/O thread's last word on a transfer. The caller holds a reference,
  // so the wake-up never reaches a transfer its worker has already let go of.
  static void finish(const TransferPtr& t, CURLcode code, bool aborted) {
    {
      std::lock_guard<Waiter> lock(*t->waiter);
      t->result = code;
      t->aborted = aborted;
      t->done = true;
    }
    if (auto hook = testhooks::afterFinishUnlock.load()) hook();
    t->waiter->notify();
  }

  // ---- the I/O thread ----
  //
  // Transfers are handed over through toAdd/toCancel and a wakeup. On Linux
  // the thread waits in epoll and tells libcurl which socket is ready
  // (curl_multi_socket_action), so each event costs the same however many
  // transfers run; on Windows it selects over the sockets libcurl asks for
  // and does the same. Without socket events it lets libcurl poll and drive
  // every transfer (curl_multi_poll, curl_multi_perform).

  std::unordered_map<uint64_t, TransferPtr> active;  // I/O thread only

  // Takes the queued additions and cancellations. Returns false when closing.
  bool takeQueues() {
    if (auto hook = testhooks::ioTurn.load()) hook();
    std::vector<TransferPtr> adds;
    std::vector<uint64_t> cancels;
    {
      std::lock_guard<SlimMutex> lock(mu);
      if (closing) return false;
      adds.swap(toAdd);
      cancels.swap(toCancel);
    }
    for (uint64_t id : cancels) {
      auto pending = std::find_if(adds.begin(), adds.end(), [id](const TransferPtr& t) { return t->id == id; });
      if (pending != adds.end()) {
        TransferPtr t = std::move(*pending);
        adds.erase(pending);
        finish(t, CURLE_ABORTED_BY_CALLBACK, true);
        continue;
      }
      auto it = active.find(id);
      if (it == active.end()) continue;  // finished meanwhile
      TransferPtr t = std::move(it->second);
      active.erase(it);
      curl_multi_remove_handle(multi, t->easy);
      finish(t, CURLE_ABORTED_BY_CALLBACK, true);
    }
    for (TransferPtr& t : adds) {
      if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        finish(t, CURLE_FAILED_INIT, false);
        continue;
      }
      active[t->id] = t;
    }
    if (!adds.empty() || !cancels.empty()) capConnections();
    return true;
  }

  // libcurl's cap counts the connections in use too, and closes the oldest
  // idle one past it. At the bare idle limit a thousand running transfers
  // would leave no room to keep one for a site's next page; and the sites
  // that are done leave an idle connection each, which at that pace push a
  // running site's out before its next page. So each running transfer may
  // also keep one idle connection (the open-file budget allows for it).
  void capConnections() {
#ifdef _WIN32
    // Under Wine every idle connection of a bundle costs a wineserver round
    // trip before each new transfer (see kWindowsMaxIdleConns): keep the cap.
#else
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(idleLimit + 2 * active.size()));
#endif
  }

  void reapDone() {
    int left = 0;
    const size_t before = active.size();
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, msg->easy_handle);
      auto it = active.find(raw->id);
      if (it == active.end()) continue;
      TransferPtr t = std::move(it->second);
      active.erase(it);
      finish(t, code, false);
    }
    if (active.size() != before) capConnections();
  }

  void abandonAll() {
    for (auto& [id, t] : active) {
      curl_multi_remove_handle(multi, t->easy);
      finish(t, CURLE_ABORTED_BY_CALLBACK, true);
    }
    active.clear();
    std::lock_guard<SlimMutex> lock(mu);
    for (const TransferPtr& t : toAdd) finish(t, CURLE_ABORTED_BY_CALLBACK, true);
    toAdd.clear();
  }

  void runPolling() {
    while (takeQueues()) {
      int running = 0;
      curl_multi_perform(multi, &running);
      reapDone();
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    abandonAll();
  }

#ifdef __linux__
  int epollFd = -1;
  int wakeFd = -1;
  bool timerSet = false;
  Clock::time_point timerAt{};

  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<IOLoop*>(user);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(self->epollFd, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (epoll_ctl(self->epollFd, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT)
      epoll_ctl(self->epollFd, EPOLL_CTL_ADD, s, &ev);
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<IOLoop*>(user);
    self->timerSet = timeoutMs >= 0;
    if (self->timerSet) self->timerAt = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
  }

  bool setupEvents() {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd < 0 || wakeFd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &IOLoop::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &IOLoop::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return true;
  }

  void runEvents() {
    epoll_event events[128];
    int running = 0;
    while (takeQueues()) {
      int waitMs = 1000;
      if (timerSet) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timerAt - Clock::now()).count();
        waitMs = static_cast<int>(std::clamp<long long>(left, 0, 1000));
      }
      int n = epoll_wait(epollFd, events, 128, waitMs);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wakeFd) {
          uint64_t v;
          while (read(wakeFd, &v, sizeof v) > 0) {
          }
          continue;
        }
        int flags = 0;
        if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi, events[i].data.fd, flags, &running);
      }
      if (timerSet && Clock::now() >= timerAt) {
        timerSet = false;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      reapDone();
    }
    abandonAll();
  }
#endif

#ifdef _WIN32
  // Windows: libcurl names the sockets it waits on (CURLMOPT_SOCKETFUNCTION);
  // the thread selects over exactly those and a wake-up socket, and hands
  // libcurl the ready ones. curl_multi_poll and curl_multi_perform instead
  // touch every transfer's socket on each wake-up, a few Winsock calls each;
  // under Wine every such call is a round trip to wineserver, so the cost of a
  // wake-up grew with the transfers in flight.
  SOCKET wakeSock = INVALID_SOCKET;  // a UDP socket connected to itself
  std::unordered_map<curl_socket_t, int> watched;  // socket -> CURL_POLL_IN/OUT/INOUT
  bool winTimerSet = false;
  Clock::time_point winTimerAt{};

  static int onSocketWindows(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<IOLoop*>(user);
    if (what == CURL_POLL_REMOVE) {
      self->watched.erase(s);
    } else {
      self->watched[s] = what;
    }
    return 0;
  }

  static int onTimerWindows(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<IOLoop*>(user);
    self->winTimerSet = timeoutMs >= 0;
    if (self->winTimerSet) self->winTimerAt = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
  }

  bool setupWindowsEvents() {
    wakeSock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (wakeSock == INVALID_SOCKET) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    u_long nonBlocking = 1;
    if (bind(wakeSock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(wakeSock, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        connect(wakeSock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ioctlsocket(wakeSock, FIONBIO, &nonBlocking) != 0) {
      closesocket(wakeSock);
      wakeSock = INVALID_SOCKET;
      return false;
    }
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &IOLoop::onSocketWindows);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &IOLoop::onTimerWindows);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return true;
  }

  // Winsock's fd_set is a count followed by that many sockets, and select
  // reads as many as the count says: a vector laid out the same way holds a
  // set of any size, where the declared type stops at FD_SETSIZE (64).
  class SocketSet {
   public:
    void clear() { slots_.assign(1, 0); }
    void add(SOCKET s) { slots_.push_back(s); }
    bool empty() const { return slots_.size() <= 1; }
    fd_set* get() {
      u_int count = static_cast<u_int>(slots_.size() - 1);
      slots_[0] = 0;
      std::memcpy(&slots_[0], &count, sizeof count);
      return reinterpret_cast<fd_set*>(slots_.data());
    }
    // After select: the sockets it left in the set.
    size_t readyCount() const {
      u_int count = 0;
      std::memcpy(&count, &slots_[0], sizeof count);
      return count;
    }
    SOCKET ready(size_t i) const { return slots_[i + 1]; }

   private:
    static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET), "fd_set is a count and an array");
    std::vector<SOCKET> slots_{0};
  };

  // Every Winsock call is a wineserver round trip under Wine, so workers
  // handing over transfers while a wake-up is on its way send no other: one
  // byte at most is pending, and one receive takes it. The flag is cleared
  // before the queues are next taken, so a hand-over after that sends again.
  std::atomic<bool> wakePending{false};

  void drainWakeups() {
    char buf[64];
    recv(wakeSock, buf, sizeof buf, 0);
    wakePending.store(false);
  }

  void runWindowsEvents() {
    SocketSet readers, writers, errors;
    std::vector<std::pair<curl_socket_t, int>> ready;
    int running = 0;
    while (takeQueues()) {
      long long waitMs = 1000;
      if (winTimerSet) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(winTimerAt - Clock::now()).count();
        waitMs = std::clamp<long long>(left, 0, 1000);
      }
      readers.clear();
      writers.clear();
      errors.clear();
      readers.add(wakeSock);
      for (const auto& [s, what] : watched) {
        if (what & CURL_POLL_IN) readers.add(s);
        if (what & CURL_POLL_OUT) writers.add(s);
        errors.add(s);  // where Winsock reports a failed connect
      }
      timeval tv{static_cast<long>(waitMs / 1000), static_cast<long>((waitMs % 1000) * 1000)};
      int n = select(0, readers.get(), writers.empty() ? nullptr : writers.get(),
                     errors.empty() ? nullptr : errors.get(), &tv);
      if (n > 0) {
        ready.clear();
        auto mark = [&ready](curl_socket_t s, int flag) {
          for (auto& r : ready) {
            if (r.first == s) {
              r.second |= flag;
              return;
            }
          }
          ready.emplace_back(s, flag);
        };
        for (size_t i = 0; i < readers.readyCount(); ++i) {
          if (readers.ready(i) == wakeSock) {
            drainWakeups();
          } else {
            mark(readers.ready(i), CURL_CSELECT_IN);
          }
        }
        if (!writers.empty())
          for (size_t i = 0; i < writers.readyCount(); ++i) mark(writers.ready(i), CURL_CSELECT_OUT);
        if (!errors.empty())
          for (size_t i = 0; i < errors.readyCount(); ++i) mark(errors.ready(i), CURL_CSELECT_ERR);
        for (const auto& [s, flags] : ready) curl_multi_socket_action(multi, s, flags, &running);
      } else if (n == SOCKET_ERROR) {
        // Not expected (libcurl removes a socket before closing it); rather
        // than spin on a set that select refuses, pause and let libcurl's
        // timeouts run, so that transfers still end at their limits.
        Sleep(1);
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      if (winTimerSet && Clock::now() >= winTimerAt) {
        winTimerSet = false;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      reapDone();
    }
    abandonAll();
  }
#endif

  bool useEvents = false;

  void run() {
#ifdef __linux__
    if (useEvents) {
      runEvents();
      return;
    }
#endif
#ifdef _WIN32
    if (useEvents) {
      runWindowsEvents();
      return;
    }
#endif
    runPolling();
  }

  void wakeup() {
#ifdef __linux__
    if (useEvents) {
      uint64_t one = 1;
      ssize_t w = write(wakeFd, &one, sizeof one);
      (void)w;
      return;
    }
#endif
#ifdef _WIN32
    if (useEvents) {
      if (wakePending.exchange(true)) return;
      char one = 1;
      send(wakeSock, &one, 1, 0);
      return;
    }
#endif
    curl_multi_wakeup(multi);
  }

  enum class Wait { kDone, kCancelled, kTimedOut };

  // Runs one request on the I/O thread and waits for it until waitUntil.
  // kDone: the I/O thread has finished with t. kCancelled / kTimedOut: the
  // token was cancelled or the time passed first; the abort is handed to the
  // I/O thread, which lets go of t when it gets to it.
  Wait perform(std::stop_token& cancel, const TransferPtr& t, Clock::time_point waitUntil) {
    t->id = nextId.fetch_add(1);
    {
      std::lock_guard<SlimMutex> lock(mu);
      if (closing) {
        t->done = true;
        t->aborted = true;
        t->result = CURLE_ABORTED_BY_CALLBACK;
        return Wait::kDone;
      }
      toAdd.push_back(t);
    }
    wakeup();
    if (auto hook = testhooks::beforeTransferWait.load()) hook();
    t->waiter->watch(cancel);
    {
      std::lock_guard<Waiter> lock(*t->waiter);
      if (t->waiter->waitUntil(cancel, waitUntil, [&t] { return t->done; })) return Wait::kDone;
    }
    {
      std::lock_guard<SlimMutex> lock(mu);
      toCancel.push_back(t->id);
    }
    wakeup();
    return cancel.stop_requested() ? Wait::kCancelled : Wait::kTimedOut;
  }
};

}  // namespace


// ---- the client ----

struct HTTPClient::Impl {
  HTTPClientOptions opts;
  std::chrono::milliseconds timeout{};
  curl_slist* requestHeaders = nullptr;
  curl_slist* connectTo = nullptr;
  ProxySettings proxy;
#ifndef _WIN32
  X509_STORE* caStore = nullptr;
#else
  // The roots this client checks server chains against itself. With a CA file
  // loaded here, libcurl's own check is off: it would read the file and open
  // the system's stores again for every handshake (under Wine a few hundred
  // wineserver requests each). Null: libcurl checks against the file.
  std::shared_ptr<TrustedRoots> roots;
  bool ownCheck = false;  // the client checks every chain, libcurl none
#endif

  // Each host's transfers go to one loop, so its pages share connections.
  std::vector<std::unique_ptr<IOLoop>> loops;

  WaiterPool waiters;

  // Easy handles of finished fetches, kept for the next ones: a new handle
  // sets up its own c-ares channel, which reads the system's resolver
  // configuration (under Wine dozens of wineserver requests, serialised).
  std::shared_ptr<EasyPool> easyPool = std::make_shared<EasyPool>();

  IOLoop& loopFor(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view authority = std::string_view(url).substr(start, end == std::string::npos ? std::string::npos : end - start);
    return *loops[std::hash<std::string_view>{}(authority) % loops.size()];
  }

  ~Impl() {
    curl_slist_free_all(requestHeaders);
    curl_slist_free_all(connectTo);
#ifndef _WIN32
    X509_STORE_free(caStore);
#endif
  }

#ifndef _WIN32
  // Every new connection gets the one store instead of parsing the CA bundle again.
  static CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), self->caStore);
    return CURLE_OK;
  }

  bool loadCAStore() {
    std::string file = opts.caFile;
    std::string dir;
    if (file.empty()) {
      // The bundle and folder this libcurl was built to use.
      CURL* probe = curl_easy_init();
      char* p = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &p) == CURLE_OK && p != nullptr) file = p;
      p = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &p) == CURLE_OK && p != nullptr) dir = p;
      curl_easy_cleanup(probe);
    }
    caStore = X509_STORE_new();
    X509_STORE_set_flags(caStore, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    bool any = false;
    if (!file.empty() && X509_STORE_load_file(caStore, file.c_str()) == 1) any = true;
    if (!dir.empty() && X509_STORE_load_path(caStore, dir.c_str()) == 1) any = true;
    return any;
  }
#endif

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
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    if (connectTo != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);
    // Proxies are set explicitly so that upper-case HTTP_PROXY counts too and
    // nothing else in the environment (ALL_PROXY) does.
    const std::string& p = t->https ? proxy.https : proxy.http;
    curl_easy_setopt(e, CURLOPT_PROXY, p.c_str());
    if (!proxy.noProxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.noProxy.c_str());
#ifndef _WIN32
    if (caStore != nullptr) {
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::onSSLContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    } else {
      // libcurl's own loading, with its cache on the multi handle off, so
      // every new connection parses the bundle.
      curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      if (!opts.caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, opts.caFile.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      }
    }
#else
    if (ownCheck) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!opts.caFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, opts.caFile.c_str());
    }
    // Schannel also checks revocation and, by default, fails a certificate whose
    // revocation list or OCSP responder cannot be reached or that names none. Only a
    // certificate known to be revoked should fail, as on the other platforms.
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    // Under Wine every receive is a round trip to wineserver, which serves all
    // threads of the process one request at a time: read a page in a few large
    // pieces rather than in libcurl's default 16 KB ones.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kWindowsReadBufferBytes);
#endif
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
  }
};

HTTPClient::HTTPClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HTTPClient::~HTTPClient() {
  for (auto& loop : impl_->loops) loop->shutdown();
}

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
#ifndef _WIN32
  if (options.shareCAStore && !impl->loadCAStore()) {
    X509_STORE_free(impl->caStore);
    impl->caStore = nullptr;  // fall back to libcurl's own loading
  }
#else
  if (options.caFile.empty() || options.shareCAStore) impl->roots = LoadTrustedRoots(options.caFile);
  // A CA file that cannot be loaded here is left to libcurl, which then
  // reports why on every HTTPS fetch.
  impl->ownCheck = !options.caFile.empty() && impl->roots != nullptr;
#endif
  const int loops = ioLoopCount(options.ioThreads);
  // Under a small limit on open files, idle connections would take the
  // descriptors that new fetches need.
#ifdef _WIN32
  const long idleCap = kWindowsMaxIdleConns;
#else
  const long idleCap = kMaxIdleConns;
#endif
  const long idle = std::max<long>(1, std::min<long>(idleCap, CurrentFileBudget().idleConnections) / loops);
  for (int i = 0; i < loops; ++i) {
    auto loop = std::make_unique<IOLoop>();
    loop->multi = curl_multi_init();
    loop->idleLimit = static_cast<size_t>(idle);
    curl_multi_setopt(loop->multi, CURLMOPT_MAXCONNECTS, idle);
    // No CURLMOPT_MAX_HOST_CONNECTIONS: libcurl caps active connections with it,
    // not idle ones, and counts per connect-to target or plain-HTTP proxy, so
    // every transfer through one proxy would share eight connections. A crawl
    // fetches one page of a host at a time, so idle connections per host stay
    // far below the total cap anyway.
    curl_multi_setopt(loop->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    loop->start(options.socketEvents);
    impl->loops.push_back(std::move(loop));
  }
  return std::shared_ptr<HTTPClient>(new HTTPClient(std::move(impl)));
}

bool isPrivateNetworkAddress(std::string_view ip) {
  const std::string text(ip);
  unsigned char a[16];
  if (inet_pton(AF_INET, text.c_str(), a) == 1) {
    auto in = [&a](unsigned char net, unsigned char mask2, unsigned char net2) {
      return a[0] == net && (a[1] & mask2) == net2;
    };
    return a[0] == 0 || a[0] == 127 || a[0] == 10 || in(172, 0xF0, 16) || in(192, 0xFF, 168) ||
           in(169, 0xFF, 254) || in(100, 0xC0, 64);
  }
  if (inet_pton(AF_INET6, text.c_str(), a) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMapped, sizeof kMapped) == 0) {
    char v4[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, a + 12, v4, sizeof v4) != nullptr && isPrivateNetworkAddress(v4);
  }
  bool zeroTo14 = true;
  for (int i = 0; i < 15; ++i) zeroTo14 = zeroTo14 && a[i] == 0;
  if (zeroTo14 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if ((a[0] & 0xFE) == 0xFC) return true;                    // fc00::/7
  return a[0] == 0xFE && ((a[1] & 0xC0) == 0x80 || (a[1] & 0xC0) == 0xC0);  // fe80::/10, fec0::/10
}

bool isPrivateNetworkHost(std::string_view host) {
  std::string h = asciiLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (size_t zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)) return true;
  return isPrivateNetworkAddress(h);
}

namespace {

std::string hostOfURL(const std::string& url) {
  std::optional<Url> u = ParseURL(url);
  return u ? u->Hostname() : std::string();
}

constexpr std::chrono::milliseconds kFdShortagePause{20};
constexpr std::chrono::milliseconds kFdShortagePauseMax{500};

// Whether a hop failed because this process ran out of file descriptors
// rather than because of the site.
bool localFdShortage(const Transfer& t) {
#ifdef _WIN32
  (void)t;
  return false;
#else
  if (t.result == CURLE_OK || t.headersDone || t.aborted) return false;
  long osErrno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
  if (osErrno == EMFILE || osErrno == ENFILE) return true;
  switch (t.result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT: {
      // The resolver's thread and a few set-up steps fail without keeping
      // the error number; whether a descriptor can be had now tells.
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return errno == EMFILE || errno == ENFILE;
      ::close(fd);
      return false;
    }
    default:
      return false;
  }
#endif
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
    *err = fetchError(Kind::kInvalidURL, "invalid URL", false, curl_url_strerror(rc));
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

}  // namespace

std::optional<HTTPResponse> HTTPClient::Get(std::stop_token cancel, const std::string& url,
                                            bool drainRetryable, FetchError* err) {
  *err = FetchError{};
  const auto deadline = Clock::now() + impl_->timeout;
  std::vector<std::string> chain;
  std::string current;
  bool https = false;
  if (!prepareURL(url, &current, &https, err)) return std::nullopt;
  // One waiter for every hop of this fetch, back to the client's pool at the end.
  struct WaiterLease {
    WaiterPool& pool;
    WaiterPtr w;
    ~WaiterLease() { pool.giveBack(std::move(w)); }
  } lease{impl_->waiters, impl_->waiters.take()};
  const WaiterPtr& waiter = lease.w;

  // A site outside private networks may not send the program into one: its
  // redirects are judged by the start's host name and by the address its
  // first connection reached. A start that is itself private (tests, an
  // intranet, a private proxy) cannot be told apart, so it is not limited.
  const bool privateStart = isPrivateNetworkHost(hostOfURL(current));
  bool publicStartPeer = false;

  for (;;) {
    chain.push_back(current);
    TransferPtr hop;
    // A hop that failed for want of a local file descriptor says nothing
    // about the site: wait for one to come free and send it again.
    for (auto pause = kFdShortagePause;; pause = std::min(pause * 2, kFdShortagePauseMax)) {
      if (cancel.stop_requested()) {
        *err = CancelledError();
        return std::nullopt;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        *err = hop ? fetchError(Kind::kOther, "too many open files in this process")
                   : fetchError(Kind::kTimeout, "timeout exceeded while following redirects", true);
        return std::nullopt;
      }
      hop = std::make_shared<Transfer>(impl_->easyPool, waiter);
      Transfer& t = *hop;
      t.drainRetryable = drainRetryable;
      t.https = https;
#ifdef _WIN32
      if (https && (impl_->opts.caFile.empty() || impl_->ownCheck)) {
        if (std::optional<Url> u = ParseURL(current)) t.verifyHost = u->Hostname();
        t.roots = impl_->roots.get();
      }
#endif
      impl_->setupEasy(&t, current, static_cast<long>(left.count()));
      t.refusePrivatePeer = chain.size() > 1 && publicStartPeer;
      const IOLoop::Wait w = impl_->loopFor(current).perform(cancel, hop, deadline + kWaitGrace);
      if (w == IOLoop::Wait::kCancelled || (w == IOLoop::Wait::kDone && t.aborted && cancel.stop_requested())) {
        *err = CancelledError();
        return std::nullopt;
      }
      if (w == IOLoop::Wait::kTimedOut) {
        *err = fetchError(Kind::kTimeout, "timeout awaiting response", true, "the transfer outlived its limit");
        return std::nullopt;
      }
      if (!localFdShortage(t)) break;
      platform::SleepFor(cancel, std::min(pause, left));
    }
    Transfer& t = *hop;
    if (t.peerRefused) {
      *err = fetchError(Kind::kRedirect, "redirect refused: it leads into a private network", false,
                       current + " reached " + t.refusedPeer);
      return std::nullopt;
    }
    if (chain.size() == 1 && !privateStart) {
      char* ip = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip);
      publicStartPeer = ip != nullptr && *ip != '\0' && !isPrivateNetworkAddress(ip);
    }
    if (t.aborted) {
      *err = fetchError(Kind::kOther, "client closed");
      return std::nullopt;
    }
    if (t.cert.untrusted) {
      *err = fetchError(Kind::kTLS, "x509: certificate signed by unknown authority or not valid for this name");
      return std::nullopt;
    }
    if (t.headersTooLarge) {
      *err = fetchError(Kind::kOther, "malformed HTTP response: header block too large", false,
                       "header lines beyond the client's cap");
      return std::nullopt;
    }
    bool weStopped = t.result == CURLE_WRITE_ERROR && t.stoppedByUs;
    if (t.result != CURLE_OK && !weStopped && !t.headersDone) {
      *err = transferError(t);
      return std::nullopt;
    }
    if (!t.headersDone) {
      // libcurl ends a head that the server cut short without an error of its own.
      *err = fetchError(Kind::kEOF, "unexpected EOF while reading response headers");
      return std::nullopt;
    }
    if (t.status == 0) {
      *err = fetchError(Kind::kOther, "malformed HTTP response");
      return std::nullopt;
    }

    if (isRedirectStatus(t.status) && firstHeader(t.headers, "Location") != nullptr) {
      char* target = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &target);
      std::string next;
      bool nextHttps = false;
      FetchError nextErr;
      const bool usable = target != nullptr && prepareURL(target, &next, &nextHttps, &nextErr);
      if (next.empty()) {
        *err = target == nullptr ? fetchError(Kind::kOther, "failed to parse Location header")
                                 : std::move(nextErr);
        return std::nullopt;
      }
      // The policy judges the new request first; only a request it lets
      // through can fail on its scheme.
      if (chain.size() >= kMaxChain) {
        *err = fetchError(Kind::kRedirect, "too many redirects");
        return std::nullopt;
      }
      if (std::find(chain.begin(), chain.end(), next) != chain.end()) {
        *err = fetchError(Kind::kRedirect, "redirect loop detected");
        return std::nullopt;
      }
      if (!usable) {
        *err = std::move(nextErr);
        return std::nullopt;
      }
      if (!privateStart && isPrivateNetworkHost(hostOfURL(next))) {
        *err = fetchError(Kind::kRedirect, "redirect refused: it leads into a private network",
                         false, next);
        return std::nullopt;
      }
      current = std::move(next);
      https = nextHttps;
      continue;
    }

    HTTPResponse r;
    r.status = t.status;
    r.url = current;
    r.headers = std::move(t.headers);
    if (t.decoder) {
      BodyText bt = t.decoder->Finish();
      r.body = std::move(bt.text);
      r.bodyError = std::move(bt.err);
    }
    if (t.result != CURLE_OK && !weStopped) {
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
}

}  // namespace enricher

