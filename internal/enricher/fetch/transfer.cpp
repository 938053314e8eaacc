#include "enricher/fetch/transfer.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <string_view>

#include "enricher/fetch/private_network.h"
#include "enricher/text/text.h"
#include "platform/socket.h"

namespace enricher {
namespace {

constexpr size_t kDrainBytes = 4096;
// Header lines of one response, interim answers included, and trailer lines
// after the header block: both end the transfer past these sizes.
constexpr size_t kMaxHeaderBytes = 256 * 1024;
constexpr size_t kMaxTrailerBytes = 64 * 1024;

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

size_t takeHeader(char* data, size_t size, size_t n, void* user) {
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
    t->cert = readPeerCert(t->easy, t->verifyHost, t->roots);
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
// the request goes out. Where the client checks chains itself, an untrusted
// server is refused here, before it learns what was asked and before a silent
// one can keep the fetch waiting for headers; and a hop held to public
// addresses is refused when its connection, new or reused, reached a private
// one: the address judged is the one connected to, so a name that answers
// differently from one lookup to the next gains nothing.
int checkBeforeRequest(void* user, char* primaryIP) {
  auto* t = static_cast<Transfer*>(user);
  if (t->refusePrivatePeer && primaryIP != nullptr && isPrivateNetworkAddress(primaryIP)) {
    t->peerRefused = true;
    t->refusedPeer = primaryIP;
    return CURL_PREREQFUNC_ABORT;
  }
  if (!t->https || !PeerCertBeforeRequest()) return CURL_PREREQFUNC_OK;
  t->certRead = true;
  t->cert = readPeerCert(t->easy, t->verifyHost, t->roots);
  return t->cert.untrusted ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// An address's bytes as text, for the error that names it.
std::string addressText(const unsigned char* a, size_t len) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    if (len == 4) {
      if (i > 0) out += '.';
      out += std::to_string(a[i]);
    } else {
      if (i > 0 && i % 2 == 0) out += ':';
      out += kHex[a[i] >> 4];
      out += kHex[a[i] & 0xF];
    }
  }
  return out;
}

// Runs before each new connection, with the address it is about to reach: a
// hop held to public addresses never opens one into a private network, not
// even for a handshake, and the first address tried is kept for the crawl
// to learn where its domain led even when the connection then fails.
curl_socket_t openSocket(void* user, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  unsigned char ip[16];
  const size_t len = platform::SocketAddressIP(&addr->addr, addr->addrlen, ip);
  if (len != 0) {
    const bool isPrivate = isPrivateNetworkAddress(ip, len);
    if (!t->triedPeer) {
      t->triedPeer = true;
      t->triedPublicPeer = !isPrivate;
    }
    if (t->refusePrivatePeer && isPrivate) {
      t->connectRefused = true;
      t->refusedPeer = addressText(ip, len);
      return CURL_SOCKET_BAD;
    }
  }
  const uintptr_t s = platform::OpenSocket(addr->family, addr->socktype, addr->protocol);
  return s == platform::kNoSocket ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(s);
}

size_t takeBody(char* data, size_t size, size_t n, void* user) {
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

// libcurl is C: no exception may pass through it. Running out of memory in a
// callback ends that transfer (its worker is told, see IOFault) with the
// value the callback has for "stop".
template <typename R, typename F>
R guarded(void* user, R stop, F&& callback) {
  try {
    return callback();
  } catch (const std::bad_alloc&) {
    static_cast<Transfer*>(user)->fault = IOFault::kOutOfMemory;
  } catch (const std::exception&) {
    static_cast<Transfer*>(user)->fault = IOFault::kLoopFailed;
  }
  return stop;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  return guarded<size_t>(user, 0, [&] { return takeHeader(data, size, n, user); });
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  return guarded<size_t>(user, 0, [&] { return takeBody(data, size, n, user); });
}

int onPrereq(void* user, char* primaryIP, char*, int, int) {
  return guarded<int>(user, CURL_PREREQFUNC_ABORT, [&] { return checkBeforeRequest(user, primaryIP); });
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  return guarded<curl_socket_t>(user, CURL_SOCKET_BAD, [&] { return openSocket(user, addr); });
}

}  // namespace

EasyPool::~EasyPool() {
  for (CURL* e : idle_) curl_easy_cleanup(e);
}

CURL* EasyPool::take() {
  {
    std::lock_guard<platform::SlimMutex> lock(mu_);
    if (!idle_.empty()) {
      CURL* e = idle_.back();
      idle_.pop_back();
      curl_easy_reset(e);
      return e;
    }
  }
  return curl_easy_init();
}

void EasyPool::giveBack(CURL* e) noexcept {
  if (e == nullptr) return;
  {
    std::lock_guard<platform::SlimMutex> lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(e);
      return;
    }
  }
  curl_easy_cleanup(e);
}

void attachTransfer(Transfer* t) {
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
}

}  // namespace enricher
