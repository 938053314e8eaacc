/*
 * Fetches a domain's home page and a few further pages and merges what they show into one
 * DomainResult. EnrichDomain drives this: it looks up the DNS alias, fetches through
 * fetchWithRetry and HTTPClient::Get, follows links within a page budget, then derives
 * technologies, contact lists and the page each contact came from. An HTTPClient owns one libcurl
 * multi handle and one I/O thread, and its callers queue a Transfer and block until that thread
 * marks it done. Callbacks fill the Transfer meanwhile, so the caller reads it only after that.
 * Errors travel as FetchError, whose fixed wording decides both retries and the final note.
 */
#include "enricher/crawler.h"

#include "enricher/contacts.h"
#include "enricher/extract.h"

#include <ares.h>
#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>
#else
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif

namespace enricher {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = FetchError::Kind;

// Bounds a whole Get including its redirects, when the options give no positive timeout.
constexpr std::chrono::milliseconds kDefaultTimeout{12000};
constexpr long kConnectTimeoutMs = 8000;
constexpr long kKeepAliveSecs = 30;
constexpr long kIdleConnSecs = 45;
constexpr long kMaxIdleConns = 256;
// An unwanted body is read up to this size, so that a short one ends normally and its connection
// can be reused; a longer one is cut off.
constexpr size_t kDrainBytes = 4096;
// Counts requests, the first included: the eighth may still be sent, but a redirect from it fails,
// so at most seven redirects are followed.
constexpr size_t kMaxChain = 8;

// Accept-Encoding is sent as a plain header, so libcurl hands over the compressed bytes as they
// are and BodyDecoder unpacks them. An encoding added here needs support there too, or its raw
// bytes would be taken for text.
constexpr const char* kRequestHeaders[] = {
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
    "Gecko) Chrome/131.0.0.0 Safari/537.36",
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Accept-Language: en-US,en;q=0.9",
    "Accept-Encoding: gzip, deflate",
};

// The text is matched by word in isTransientNetErr and classifyFetchError, so a change of wording
// can change retries and notes. The detail carries libcurl's own message and is not matched there.
FetchError makeError(Kind kind, std::string text, bool timeout = false, std::string detail = {}) {
  FetchError e;
  e.kind = kind;
  e.text = std::move(text);
  e.timeout = timeout;
  e.detail = std::move(detail);
  return e;
}

// Changes only the letters A to Z, whatever the locale, and so leaves the bytes of UTF-8 sequences
// alone.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result points into the argument's memory and must not outlive it.
std::string_view trimOWS(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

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
  // A letter is raised at the start and after each hyphen and lowered elsewhere: x-FRAME-options
  // becomes X-Frame-Options. Lookups with firstHeader rely on this spelling.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// ---- body decoding ----

// Decodes a body as it arrives, within the input and output limits.
class BodyDecoder {
 public:
  // expectedBytes, when known (a Content-Length), sizes the text of an
  // uncompressed body once instead of letting it grow by doubling.
  explicit BodyDecoder(std::string_view contentEncoding, size_t expectedBytes = 0) {
    // An encoding other than these two, for example br, leaves the mode at identity, and the bytes
    // pass through unchanged.
    std::string enc = lowerASCII(trimOWS(contentEncoding));
    if (enc == "gzip") {
      mode_ = Mode::kGzip;
    } else if (enc == "deflate") {
      mode_ = Mode::kZlib;
    }
    // The announced length is only a hint from the server, so the reservation is limited to the
    // cap on the text.
    if (mode_ == Mode::kIdentity && expectedBytes > 0) text_.reserve(std::min(expectedBytes, kMaxBodyBytes));
    if (mode_ != Mode::kIdentity) {
      // 15 is zlib's largest window; adding 16 makes it expect a gzip wrapper instead of a zlib
      // one.
      inflateInit2(&zs_, mode_ == Mode::kGzip ? 15 + 16 : 15);
      zInit_ = true;
    }
  }
  ~BodyDecoder() {
    if (zInit_) inflateEnd(&zs_);
  }
  // Two copies would share one zlib state and both would end it.
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Takes the next raw bytes. Returns false once no more input is wanted: the
  // text is full, the compressed input limit is reached, the stream ended or
  // failed.
  bool Feed(const char* data, size_t n) {
    if (stopped_) return false;
    if (mode_ == Mode::kIdentity) {
      // The text never grows past the cap, so this subtraction cannot wrap below zero.
      size_t take = std::min(n, kMaxBodyBytes - text_.size());
      text_.append(data, take);
      if (text_.size() >= kMaxBodyBytes) stopped_ = true;
      return !stopped_;
    }
    // Compressed input has a count of its own with the same cap; inflateSome limits the output
    // separately.
    size_t take = std::min(n, kMaxBodyBytes - rawSeen_);
    rawSeen_ += take;
    inflateSome(reinterpret_cast<const unsigned char*>(data), take);
    if (!stopped_ && rawSeen_ >= kMaxBodyBytes) {
      // Like a reader limited to the input cap: the decoder sees the end there.
      stopped_ = true;
    }
    return !stopped_;
  }

  // Ends the body. Returns the text, and an error when the compressed stream
  // broke or ended early.
  BodyText Finish() {
    BodyText out;
    // A compressed body must reach its end marker. Two cases are exempt: output cut at the cap,
    // which was stopped on purpose, and a body without a single byte, which is simply empty. An
    // error found earlier is kept.
    if (!err_ && mode_ != Mode::kIdentity && !full_ && !ended_ && rawSeen_ > 0) {
      err_ = makeError(Kind::kBody, "unexpected EOF");
    }
    // The text is moved out, so the decoder is used up after this call.
    out.text = std::move(text_);
    out.err = std::move(err_);
    return out;
  }

 private:
  enum class Mode { kIdentity, kGzip, kZlib };

  void inflateSome(const unsigned char* data, size_t n) {
    unsigned char buf[16384];
    zs_.next_in = const_cast<unsigned char*>(data);
    zs_.avail_in = static_cast<uInt>(n);
    while (!stopped_ && zs_.avail_in > 0) {
      // Input is left over although the stream has ended. This is checked at the start of a round,
      // so a stream that ends exactly with its input is not reset and still counts as ended.
      if (ended_) {
        if (mode_ == Mode::kZlib) {  // data after the zlib stream is ignored
          stopped_ = true;
          return;
        }
        inflateReset(&zs_);  // gzip: another member follows
        ended_ = false;
      }
      zs_.next_out = buf;
      zs_.avail_out = sizeof buf;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t got = sizeof buf - zs_.avail_out;
      // A few compressed bytes can unpack to a great deal, so the output is cut at the cap round
      // by round. With 10 bytes of room and 16384 produced, 10 are kept.
      size_t take = std::min(got, kMaxBodyBytes - text_.size());
      text_.append(reinterpret_cast<const char*>(buf), take);
      if (text_.size() >= kMaxBodyBytes) {
        full_ = true;
        stopped_ = true;
        return;
      }
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      // Z_BUF_ERROR only says that no progress was possible with this input; the next Feed
      // continues from here.
      if (rc == Z_BUF_ERROR && got == 0) return;  // needs more input
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        std::string prefix = mode_ == Mode::kGzip ? "gzip: " : "zlib: ";
        std::string what = zs_.msg != nullptr ? zs_.msg : "invalid data";
        // A gzip stream that breaks before giving any output is reported as a bad header, whatever
        // zlib's message was.
        if (text_.empty() && totalOut() == 0 && mode_ == Mode::kGzip) what = "invalid header";
        err_ = makeError(Kind::kBody, prefix + what);
        stopped_ = true;
        return;
      }
    }
  }

  uLong totalOut() const { return zs_.total_out; }

  Mode mode_ = Mode::kIdentity;
  z_stream zs_{};
  bool zInit_ = false;
  size_t rawSeen_ = 0;
  // stopped_ means take no more input, ended_ that the current compressed stream is complete, and
  // full_ that the output cap cut it. Finish needs the last two to tell a whole or capped body
  // from a truncated one.
  bool stopped_ = false;
  bool ended_ = false;
  bool full_ = false;
  std::string text_;
  FetchError err_;
};

// ---- peer certificate ----

struct PeerCert {
  bool present = false;
  std::string issuer;
  // Stays -1 when no expiry date could be read.
  int expiryDays = -1;
  bool untrusted = false;  // the system's chain check refused it (Windows only)
};

#ifdef _WIN32

// The length -1 makes the API count the terminating null as well, so n is 1 for an empty string
// and 0 on failure, and the null is dropped at the end.
std::string wideToUtf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::string issuerAttr(PCCERT_CONTEXT cert, const char* oid) {
  wchar_t buf[512];
  DWORD n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG,
                               const_cast<char*>(oid), buf, 512);
  // The returned length includes the terminating null, so 1 means that the issuer has no such
  // attribute.
  return n > 1 ? wideToUtf8(buf) : std::string();
}

// Checks the server's chain against the system's roots with the SSL policy
// (name included). libcurl leaves that check to Schannel, and not every
// Schannel does it (Wine's accepts any chain), so the client asks crypt32 itself.
bool systemTrustsChain(PCCERT_CONTEXT cert, const std::string& host) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  // Asks for a chain that is valid for server authentication, not just for any purpose.
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain) ||
      chain == nullptr) {
    return false;
  }
  // Revocation that cannot be checked is not a failure, as with the other TLS
  // stack; every other chain error is.
  constexpr DWORD kIgnored = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  // Leaves out the two revocation bits and refuses the chain if any other error bit is set.
  if ((chain->TrustStatus.dwErrorStatus & ~kIgnored) != CERT_TRUST_NO_ERROR) {
    CertFreeCertificateChain(chain);
    return false;
  }
  std::wstring wideHost;
  // The count includes the terminating null, which the policy call needs at the end of the name.
  int n = MultiByteToWideChar(CP_UTF8, 0, host.c_str(), -1, nullptr, 0);
  if (n > 0) {
    wideHost.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, host.c_str(), -1, wideHost.data(), n);
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = wideHost.empty() ? nullptr : wideHost.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // The call's own result only says that the check could be made; the verdict is in dwError, so
  // both have to be looked at.
  bool ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
            status.dwError == 0;
  CertFreeCertificateChain(chain);
  return ok;
}

// Schannel hands out the security context of the live connection. With
// verifyHost set, the chain is also checked against the system's roots.
PeerCert readPeerCert(CURL* easy, const std::string& verifyHost) {
  PeerCert out;
  curl_tlssessioninfo* info = nullptr;
  // The session belongs to the connection of a running transfer, which is why onHeader calls this
  // and not the caller afterwards.
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_SCHANNEL || info->internals == nullptr)
    return out;
  PCCERT_CONTEXT cert = nullptr;
  if (QueryContextAttributesW(static_cast<CtxtHandle*>(info->internals),
                              SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK ||
      cert == nullptr)
    return out;
  out.present = true;
  out.issuer = issuerAttr(cert, szOID_ORGANIZATION_NAME);
  // Issuers without an organisation are named by their common name.
  if (out.issuer.empty()) out.issuer = issuerAttr(cert, szOID_COMMON_NAME);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  auto ticks = [](const FILETIME& ft) {
    // A FILETIME is a 64-bit count of 100 ns steps in two halves; dividing the difference by
    // 10000000 gives seconds, negative for an expired certificate.
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  };
  int64_t secs = (ticks(cert->pCertInfo->NotAfter) - ticks(now)) / 10000000;
  out.expiryDays = sslExpiryDays(std::chrono::seconds(secs));
  if (!verifyHost.empty()) out.untrusted = !systemTrustsChain(cert, verifyHost);
  // The query handed over a reference of our own, which has to be released.
  CertFreeCertificateContext(cert);
  return out;
}

#else

// Walks the entries of one kind and takes the first, or with last set the final one. Without such
// an entry, or if it cannot be converted, the result is empty.
std::string nameEntry(X509_NAME* name, int nid, bool last) {
  int idx = -1;
  int found = -1;
  while ((idx = X509_NAME_get_index_by_NID(name, nid, idx)) >= 0) {
    found = idx;
    if (!last) break;
  }
  if (found < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, found));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  // The conversion allocated this buffer, and the text has been copied out of it.
  OPENSSL_free(utf8);
  return out;
}

// OpenSSL hands out the SSL object of the live connection, which also holds
// the certificate when the session was resumed or the connection reused.
// OpenSSL has verified the chain already; verifyHost is not needed here.
PeerCert readPeerCert(CURL* easy, const std::string& /*verifyHost*/) {
  PeerCert out;
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr)
    return out;
  // This call adds a reference, released by X509_free below.
  X509* cert = SSL_get1_peer_certificate(static_cast<SSL*>(info->internals));
  if (cert == nullptr) return out;
  out.present = true;
  X509_NAME* issuer = X509_get_issuer_name(cert);
  out.issuer = nameEntry(issuer, NID_organizationName, false);
  if (out.issuer.empty()) out.issuer = nameEntry(issuer, NID_commonName, true);
  int days = 0, secs = 0;
  // A null start time means now. Days and seconds carry the same sign, so their sum is negative
  // once the certificate has expired.
  if (ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert)) == 1) {
    out.expiryDays = sslExpiryDays(std::chrono::seconds(static_cast<int64_t>(days) * 86400 + secs));
  }
  X509_free(cert);
  return out;
}

#endif

// ---- transfers ----

struct Transfer {
  // Cancellations name a transfer by this number and not by address. The Transfer lives on its
  // caller's stack, so a late request must find nothing in place of a stale pointer.
  uint64_t id = 0;
  CURL* easy = nullptr;
  // Set when the caller would try again after a 429, 502, 503 or 504, so the body of such an
  // answer is not kept.
  bool drainRetryable = false;
  bool https = false;
  // libcurl writes its message here during the transfer, so the buffer must last as long as the
  // easy handle uses it.
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Filled on the I/O thread while the transfer runs.
  int status = 0;
  HeaderMap headers;
  std::string lastHeader;
  bool headersDone = false;
  bool drain = false;
  size_t drained = 0;
  // Tells a body we cut on purpose from a real failure; libcurl reports CURLE_WRITE_ERROR for
  // both.
  bool stoppedByUs = false;
  // Stays empty for a response that is only drained; onBody and Get both go by that.
  std::optional<BodyDecoder> decoder;
  bool certRead = false;
  PeerCert cert;
  std::string verifyHost;  // set when the client must check the chain itself

  // Completion, handed back to the waiting caller.
  std::mutex mu;
  // The _any variant lets the caller wait for completion and for its stop token at once.
  std::condition_variable_any cv;
  bool done = false;
  bool aborted = false;
  CURLcode result = CURLE_OK;

  // One Transfer serves all hops of a redirect chain. A field filled during a transfer must be
  // cleared here, or the next response would inherit it; id, easy and drainRetryable are left
  // alone.
  void resetForHop() {
    status = 0;
    headers.clear();
    lastHeader.clear();
    headersDone = false;
    drain = false;
    drained = 0;
    stoppedByUs = false;
    decoder.reset();
    certRead = false;
    cert = PeerCert{};
    done = false;
    aborted = false;
    result = CURLE_OK;
    errbuf[0] = '\0';
  }
};

bool isRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }
bool isRetryableStatus(int s) { return s == 429 || s == 502 || s == 503 || s == 504; }

// The name must be in canonical spelling. The pointer leads into the map and holds until that
// entry changes.
const std::string* firstHeader(const HeaderMap& h, const std::string& name) {
  auto it = h.find(name);
  if (it == h.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// A Content-Length value as a byte count; 0 when absent or not a plain number.
size_t contentLength(const std::string* value) {
  // Up to 18 digits the value stays below 10^18, which a 64-bit size fits. The result only sizes a
  // buffer, so falling back to 0 costs no more than some regrowth.
  if (value == nullptr || value->empty() || value->size() > 18) return 0;
  size_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// libcurl calls this once per header line, the status line and the closing blank line included.
// Returning anything but the full length ends the transfer with a write error.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (!t->certRead && t->https) {
    // The first header line is the earliest point here at which the TLS session is known to be up.
    // The flag limits the reading to once per hop.
    t->certRead = true;
    t->cert = readPeerCert(t->easy, t->verifyHost);
    if (t->cert.untrusted) return 0;  // ends the transfer before anything is read
  }
  if (line.substr(0, 5) == "HTTP/") {
    // A new response head (an interim 1xx answer may come before the final one).
    t->headers.clear();
    t->lastHeader.clear();
    t->headersDone = false;
    size_t sp = line.find(' ');
    // For "HTTP/1.1 200 OK" the three characters after the first space give 200. Without a space
    // the status stays 0, which Get reports as a malformed response.
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (t->headersDone) return len;  // trailers are not headers
  std::string_view trimmed = trimOWS(line);
  if (trimmed.empty()) {
    // The blank line after a 1xx answer does not close the headers, because the final response
    // head is still to come.
    if (t->status >= 200) {
      t->headersDone = true;
      bool redirect = isRedirectStatus(t->status) && firstHeader(t->headers, "Location") != nullptr;
      // Decided before any body arrives. A redirect without Location is not followed, so its body
      // is kept like that of an ordinary page.
      t->drain = redirect || (t->drainRetryable && isRetryableStatus(t->status));
      if (!t->drain) {
        const std::string* enc = firstHeader(t->headers, "Content-Encoding");
        t->decoder.emplace(enc != nullptr ? *enc : std::string(),
                           contentLength(firstHeader(t->headers, "Content-Length")));
      }
    }
    return len;
  }
  // A line that starts with a blank continues the previous header; its text is joined to that
  // value with one space.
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
  std::string name = canonicalHeaderName(trimOWS(line.substr(0, colon)));
  // A repeated header gets one entry per line, in the order received.
  t->headers[name].emplace_back(trimOWS(line.substr(colon + 1)));
  t->lastHeader = name;
  return len;
}

// Runs on the I/O thread for each piece of the body. Unwanted bodies are only counted, others go
// to the decoder; returning 0 for a piece that has bytes makes libcurl end the transfer.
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
  // The decoder wants no more, for example because the text reached its cap. Get then treats the
  // transfer as a success thanks to stoppedByUs.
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
FetchError transportError(CURLcode code, long osErrno, const char* errbuf) {
  // libcurl's message for this transfer says more than the general one for the code, but is not
  // always filled in.
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  std::string low = lowerASCII(detail);
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return makeError(Kind::kInvalidURL, "invalid URL", false, detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return makeError(Kind::kInvalidURL, "unsupported protocol scheme", false, detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return makeError(Kind::kDNS, "name resolution failed: no such host", false, detail);
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl uses one code for all its timeouts, and only the message tells that the time ran
      // out while resolving the name.
      if (low.rfind("resolving timed out", 0) == 0)
        return makeError(Kind::kDNS, "name resolution failed: lookup timeout", true, detail);
      return makeError(Kind::kTimeout, "timeout awaiting response", true, detail);
    case CURLE_COULDNT_CONNECT:
      if (osErrno == kErrConnRefused) return makeError(Kind::kRefused, "connection refused", false, detail);
      if (osErrno == kErrTimedOut) return makeError(Kind::kTimeout, "dial timeout", true, detail);
      if (osErrno == kErrConnReset) return makeError(Kind::kReset, "connection reset by peer", false, detail);
      return makeError(Kind::kOther, "connect failed", false, detail);
    case CURLE_SSL_CONNECT_ERROR:
      if (osErrno == kErrConnReset) return makeError(Kind::kReset, "connection reset by peer", false, detail);
      // A peer that hangs up during the handshake gets the word EOF in its text, which makes it
      // worth a retry; other handshake failures are final.
      if (low.find("unexpected eof") != std::string::npos || low.find("ssl_error_syscall") != std::string::npos)
        return makeError(Kind::kEOF, "unexpected EOF during handshake", false, detail);
      return makeError(Kind::kTLS, "tls: handshake failure", false, detail);
    case CURLE_PEER_FAILED_VERIFICATION:
      return makeError(Kind::kTLS, "x509: certificate verification failed", false, detail);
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
      return makeError(Kind::kTLS, "tls: failure", false, detail);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // The order of these checks matters: a reset and an end of stream are retried, so they are
      // recognised first, and a TLS record error must be caught before the rule that takes a
      // missing error number for an end of stream.
      if (osErrno == kErrConnReset || low.find("connection reset") != std::string::npos)
        return makeError(Kind::kReset, "connection reset by peer", false, detail);
      if (low.find("unexpected eof") != std::string::npos)
        return makeError(Kind::kEOF, "unexpected EOF", false, detail);
      // A record that fails to decrypt or an alert from the peer: a TLS
      // failure, not an end of stream worth another attempt.
      if (low.find("ssl routines") != std::string::npos)
        return makeError(Kind::kTLS, "tls: record layer failure", false, detail);
      if (osErrno == 0) return makeError(Kind::kEOF, "unexpected EOF", false, detail);
      if (osErrno == kErrBrokenPipe) return makeError(Kind::kOther, "broken pipe", false, detail);
      return makeError(Kind::kOther, code == CURLE_SEND_ERROR ? "write failed" : "read failed", false, detail);
    case CURLE_GOT_NOTHING:
      return makeError(Kind::kEOF, "unexpected EOF: empty reply", false, detail);
    case CURLE_PARTIAL_FILE:
      return makeError(Kind::kEOF, "unexpected EOF", false, detail);
    case CURLE_WEIRD_SERVER_REPLY:
      return makeError(Kind::kOther, "malformed HTTP response", false, detail);
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return makeError(Kind::kOther, "http2: stream error", false, detail);
    default:
      return makeError(Kind::kOther, std::string("transfer failed: ") + curl_easy_strerror(code), false, detail);
  }
}

struct ProxySettings {
  std::string http, https, noProxy;
};

// The upper-case name wins, and a variable set to an empty string counts as not set.
std::string envFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

void globalInit() {
  static std::once_flag once;
  // libcurl's global setup must run once before its other calls, and clients may be created from
  // several threads at a time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---- the client ----

struct HTTPClient::Impl {
  HTTPClientOptions opts;
  std::chrono::milliseconds timeout{};
  // libcurl does not copy these two lists. They must live as long as any transfer may use them, so
  // they are freed with Impl, after the I/O thread has ended.
  curl_slist* requestHeaders = nullptr;
  curl_slist* connectTo = nullptr;
  ProxySettings proxy;
#ifndef _WIN32
  // Null means that libcurl loads the certificates itself.
  X509_STORE* caStore = nullptr;
#endif

  // Used by the I/O thread alone while it runs; other threads go through the queues and wakeup.
  CURLM* multi = nullptr;
  std::thread io;
  std::atomic<uint64_t> nextId{1};

  std::mutex mu;  // guards the queues and closing
  std::vector<Transfer*> toAdd;
  std::vector<uint64_t> toCancel;
  bool closing = false;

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
    // The set1 form takes a reference of its own for the context, so the shared store is not freed
    // along with a connection.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), self->caStore);
    return CURLE_OK;
  }

  // Returns true when at least one of file and folder could be loaded. A CA file given in the
  // options replaces libcurl's defaults and is not added to them.
  bool loadCAStore() {
    std::string file = opts.caFile;
    std::string dir;
    if (file.empty()) {
      // The bundle and folder this libcurl was built to use.
      CURL* probe = curl_easy_init();
      char* p = nullptr;
      // The string belongs to the probe handle and is copied before that is cleaned up.
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &p) == CURLE_OK && p != nullptr) file = p;
      p = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &p) == CURLE_OK && p != nullptr) dir = p;
      curl_easy_cleanup(probe);
    }
    caStore = X509_STORE_new();
    // Partial chain accepts a certificate in the store as the end of a chain even when it is not
    // self-signed; trusted first prefers the store's certificates to those the server sent.
    X509_STORE_set_flags(caStore, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    bool any = false;
    if (!file.empty() && X509_STORE_load_file(caStore, file.c_str()) == 1) any = true;
    if (!dir.empty() && X509_STORE_load_path(caStore, dir.c_str()) == 1) any = true;
    return any;
  }
#endif

  // Sets every option anew, because Get resets the handle before each hop. The time limit is what
  // is left for the whole chain, not a fresh one.
  void setupEasy(Transfer* t, const std::string& url, long timeoutMs) {
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which would not go together with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, requestHeaders);
    // Offers HTTP/2 over TLS only; plain HTTP stays at 1.1.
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
    // Get follows redirects itself, to check each target against the chain so far.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    // Lets reapDone get from the finished easy handle back to its Transfer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    if (connectTo != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);
    // Proxies are set explicitly so that upper-case HTTP_PROXY counts too and
    // nothing else in the environment (ALL_PROXY) does.
    const std::string& p = t->https ? proxy.https : proxy.http;
    // An empty string is not the same as leaving the option out: it tells libcurl to use no proxy,
    // even if the environment names one.
    curl_easy_setopt(e, CURLOPT_PROXY, p.c_str());
    if (!proxy.noProxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.noProxy.c_str());
#ifndef _WIN32
    if (caStore != nullptr) {
      // Clears the default paths, so that libcurl does not load a bundle which the shared store
      // would then replace.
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
    if (!opts.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts.caFile.c_str());
    // Schannel also checks revocation and, by default, fails a certificate whose
    // revocation list or OCSP responder cannot be reached or that names none. Only a
    // certificate known to be revoked should fail, as on the other platforms.
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
  }

  // Stores the outcome before done and under the lock the caller waits with, so a caller that sees
  // done also sees result and aborted.
  static void finish(Transfer* t, CURLcode code, bool aborted) {
    {
      std::lock_guard<std::mutex> lock(t->mu);
      t->result = code;
      t->aborted = aborted;
      t->done = true;
    }
    t->cv.notify_one();
  }

  // ---- the I/O thread ----
  //
  // Transfers are handed over through toAdd/toCancel and a wakeup. On Linux
  // the thread waits in epoll and tells libcurl which socket is ready
  // (curl_multi_socket_action), so each event costs the same however many
  // transfers run; elsewhere it lets libcurl poll and drive every transfer
  // (curl_multi_poll, curl_multi_perform).

  std::unordered_map<uint64_t, Transfer*> active;  // I/O thread only

  // Takes the queued additions and cancellations. Returns false when closing.
  bool takeQueues() {
    std::vector<Transfer*> adds;
    std::vector<uint64_t> cancels;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closing) return false;
      // Swapping keeps the lock short: callers can queue more work while the I/O thread talks to
      // libcurl.
      adds.swap(toAdd);
      cancels.swap(toCancel);
    }
    for (uint64_t id : cancels) {
      auto pending = std::find_if(adds.begin(), adds.end(), [id](Transfer* t) { return t->id == id; });
      // Queued and cancelled within the same round: it never reached the multi handle and is
      // finished here without being added.
      if (pending != adds.end()) {
        Transfer* t = *pending;
        adds.erase(pending);
        finish(t, CURLE_ABORTED_BY_CALLBACK, true);
        continue;
      }
      auto it = active.find(id);
      if (it == active.end()) continue;  // finished meanwhile
      // Taken out of the multi handle before finish, because the caller is then free to clean up
      // the easy handle.
      curl_multi_remove_handle(multi, it->second->easy);
      finish(it->second, CURLE_ABORTED_BY_CALLBACK, true);
      active.erase(it);
    }
    for (Transfer* t : adds) {
      if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        // Not marked as aborted, so Get reports it as a failed transfer and not as a closed
        // client.
        finish(t, CURLE_FAILED_INIT, false);
        continue;
      }
      active[t->id] = t;
    }
    return true;
  }

  void reapDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      // Copied first, because the message is no longer valid once its handle has been removed.
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, msg->easy_handle);
      // Done before finish, as the Transfer may be gone as soon as its caller wakes.
      active.erase(t->id);
      finish(t, code, false);
    }
  }

  // Ends the running transfers as well as those still queued, so that no caller is left waiting.
  // Nothing can be queued afterwards, since perform refuses once closing is set.
  void abandonAll() {
    for (auto& [id, t] : active) {
      curl_multi_remove_handle(multi, t->easy);
      finish(t, CURLE_ABORTED_BY_CALLBACK, true);
    }
    active.clear();
    std::lock_guard<std::mutex> lock(mu);
    for (Transfer* t : toAdd) finish(t, CURLE_ABORTED_BY_CALLBACK, true);
    toAdd.clear();
  }

  void runPolling() {
    while (takeQueues()) {
      int running = 0;
      curl_multi_perform(multi, &running);
      reapDone();
      // Sleeps for up to a second, or until a socket is ready, a libcurl timeout is due or wakeup
      // is called. A new request therefore starts without waiting for the second to pass.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    abandonAll();
  }

#ifdef __linux__
  int epollFd = -1;
  int wakeFd = -1;
  bool timerSet = false;
  Clock::time_point timerAt{};

  // libcurl calls this when it wants other events for a socket. Since the socket may or may not be
  // known to epoll, it is modified first and added if epoll has no entry for it.
  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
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

  // Only notes when libcurl wants to be called; runEvents does the calling. A negative value
  // removes the timer, and 0 means as soon as possible.
  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->timerSet = timeoutMs >= 0;
    if (self->timerSet) self->timerAt = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
  }

  bool setupEvents() {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    // Non-blocking, so that the loop which empties it ends instead of hanging.
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // False makes the client fall back to polling. A descriptor that was opened is closed by the
    // client's destructor.
    if (epollFd < 0 || wakeFd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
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
        // An overdue timer gives 0, so epoll only looks and returns at once; longer waits are cut
        // to a second.
        waitMs = static_cast<int>(std::clamp<long long>(left, 0, 1000));
      }
      int n = epoll_wait(epollFd, events, 128, waitMs);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wakeFd) {
          uint64_t v;
          // Empties the counter. epoll would otherwise report the descriptor as ready again on
          // every round.
          while (read(wakeFd, &v, sizeof v) > 0) {
          }
          continue;
        }
        int flags = 0;
        if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        // Errors and hang-ups are passed on, so that libcurl finds out the reason and ends the
        // transfer.
        if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi, events[i].data.fd, flags, &running);
      }
      // New transfers start here too: adding a handle makes libcurl set its timer, and this call
      // sets them going.
      if (timerSet && Clock::now() >= timerAt) {
        // Cleared before the call, because libcurl may set the next timer from inside it, and that
        // one must survive.
        timerSet = false;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      reapDone();
    }
    abandonAll();
  }
#endif

  // Fixed before the I/O thread starts, so both sides read it without a lock.
  bool useEvents = false;

  void run() {
#ifdef __linux__
    if (useEvents) {
      runEvents();
      return;
    }
#endif
    runPolling();
  }

  // Called from caller threads after a change to the queues or to closing. It only interrupts the
  // wait; takeQueues then finds out what changed.
  void wakeup() {
#ifdef __linux__
    if (useEvents) {
      uint64_t one = 1;
      ssize_t w = write(wakeFd, &one, sizeof one);
      (void)w;
      return;
    }
#endif
    curl_multi_wakeup(multi);
  }

  // Runs one request on the I/O thread and waits. Returns false when the
  // token was cancelled first (the transfer is then gone from the multi handle).
  bool perform(std::stop_token& cancel, Transfer* t) {
    // Each hop gets a number of its own, so a cancellation cannot hit an earlier or later hop of
    // the same Transfer.
    t->id = nextId.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mu);
      // Checked under the lock that guards the queue. A transfer added after the I/O thread had
      // left would never be finished, and its caller would wait forever.
      if (closing) {
        t->done = true;
        t->aborted = true;
        t->result = CURLE_ABORTED_BY_CALLBACK;
        return true;
      }
      toAdd.push_back(t);
    }
    wakeup();
    std::unique_lock<std::mutex> lk(t->mu);
    // True also covers a transfer that was aborted by closing; Get looks at aborted for that.
    if (t->cv.wait(lk, cancel, [t] { return t->done; })) return true;
    // abandonAll holds the queue lock while finish takes the transfer's. Taking the queue lock
    // here with the transfer's still held would reverse that order and could deadlock.
    lk.unlock();
    {
      std::lock_guard<std::mutex> lock(mu);
      toCancel.push_back(t->id);
    }
    wakeup();
    lk.lock();
    // Waits without the token this time: the I/O thread may still write to the Transfer, which
    // lies on the caller's stack, until it reports done.
    t->cv.wait(lk, [t] { return t->done; });
    return false;
  }
};

HTTPClient::HTTPClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HTTPClient::~HTTPClient() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closing = true;
  }
  // The order here is fixed: wake the thread so that it sees closing, join it once it has detached
  // its transfers, and only then free the multi handle it was using.
  impl_->wakeup();
  impl_->io.join();
  curl_multi_cleanup(impl_->multi);
#ifdef __linux__
  // Closed after the multi handle, whose socket callback works on epollFd.
  if (impl_->epollFd >= 0) close(impl_->epollFd);
  if (impl_->wakeFd >= 0) close(impl_->wakeFd);
#endif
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
  // A timeout of zero or less selects the default of 12 s.
  impl->timeout = options.timeout.count() > 0 ? options.timeout : kDefaultTimeout;
  for (const char* h : kRequestHeaders) impl->requestHeaders = curl_slist_append(impl->requestHeaders, h);
  for (const auto& rule : options.connectTo) impl->connectTo = curl_slist_append(impl->connectTo, rule.c_str());
  impl->proxy.https = envFirst("HTTPS_PROXY", "https_proxy");
  impl->proxy.http = envFirst("HTTP_PROXY", "http_proxy");
  impl->proxy.noProxy = envFirst("NO_PROXY", "no_proxy");
#ifndef _WIN32
  if (options.shareCAStore && !impl->loadCAStore()) {
    // An empty store would make every certificate fail, so it is dropped and setupEasy takes its
    // other branch.
    X509_STORE_free(impl->caStore);
    impl->caStore = nullptr;  // fall back to libcurl's own loading
  }
#endif
  impl->multi = curl_multi_init();
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, kMaxIdleConns);
  // No CURLMOPT_MAX_HOST_CONNECTIONS: libcurl caps active connections with it,
  // not idle ones, and counts per connect-to target or plain-HTTP proxy, so
  // every transfer through one proxy would share eight connections. A crawl
  // fetches one page of a host at a time, so idle connections per host stay
  // far below the total cap anyway.
  curl_multi_setopt(impl->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
#ifdef __linux__
  // Must come before the thread starts: it installs the callbacks and settles which loop run and
  // wakeup use.
  impl->useEvents = options.socketEvents && impl->setupEvents();
#endif
  // Stays valid after the move below, since moving the unique_ptr does not move the Impl it points
  // to.
  HTTPClient::Impl* raw = impl.get();
  impl->io = std::thread([raw] { raw->run(); });
  return std::shared_ptr<HTTPClient>(new HTTPClient(std::move(impl)));
}

namespace {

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
    *err = makeError(Kind::kInvalidURL, "invalid URL", false, curl_url_strerror(rc));
  } else if (curl_url_get(u, CURLUPART_URL, &full, 0) != CURLUE_OK) {
    *err = makeError(Kind::kInvalidURL, "invalid URL");
  } else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
             (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0)) {
    *out = full;
    *err = makeError(Kind::kInvalidURL, "unsupported protocol scheme");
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
  // One deadline covers all hops: with 12 s in total and 5 s used by the first answer, the next
  // request gets 7 s.
  const auto deadline = Clock::now() + impl_->timeout;
  std::vector<std::string> chain;
  std::string current;
  bool https = false;
  if (!prepareURL(url, &current, &https, err)) return std::nullopt;

  Transfer t;
  t.easy = curl_easy_init();
  // Frees the easy handle on every way out. Declared after the Transfer, it runs first, while the
  // buffers that the handle points to still exist.
  struct EasyGuard {
    CURL* e;
    ~EasyGuard() { curl_easy_cleanup(e); }
  } guard{t.easy};
  t.drainRetryable = drainRetryable;

  for (;;) {
    // Holds the addresses in normalised form, so the loop check below can compare plain strings.
    chain.push_back(current);
    if (cancel.stop_requested()) {
      *err = CancelledError();
      return std::nullopt;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Without this check a remaining time of 0 would reach libcurl, which takes 0 as no limit.
    if (left.count() <= 0) {
      *err = makeError(Kind::kTimeout, "timeout exceeded while following redirects", true);
      return std::nullopt;
    }
    t.resetForHop();
    t.https = https;
#ifdef _WIN32
    t.verifyHost.clear();
    if (https && impl_->opts.caFile.empty()) {
      if (std::optional<Url> u = ParseURL(current)) t.verifyHost = u->Hostname();
    }
#endif
    // Clears the options of the last hop. Open connections belong to the multi handle and stay
    // available.
    curl_easy_reset(t.easy);
    impl_->setupEasy(&t, current, static_cast<long>(left.count()));
    // A stop can coincide with the client closing; the second part reports that case as cancelled
    // too.
    if (!impl_->perform(cancel, &t) || (t.aborted && cancel.stop_requested())) {
      *err = CancelledError();
      return std::nullopt;
    }
    if (t.aborted) {
      *err = makeError(Kind::kOther, "client closed");
      return std::nullopt;
    }
    // onHeader refused this response, which libcurl shows as a mere write error. Looking here
    // first gives the real reason.
    if (t.cert.untrusted) {
      *err = makeError(Kind::kTLS, "x509: certificate signed by unknown authority or not valid for this name");
      return std::nullopt;
    }
    bool weStopped = t.result == CURLE_WRITE_ERROR && t.stoppedByUs;
    // A failure counts as a transport error only while the head is incomplete. Once the headers
    // are in, the response is used and the error goes to the body.
    if (t.result != CURLE_OK && !weStopped && !t.headersDone) {
      long osErrno = 0;
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
      *err = transportError(t.result, osErrno, t.errbuf);
      return std::nullopt;
    }
    if (t.status == 0) {
      *err = makeError(Kind::kOther, "malformed HTTP response");
      return std::nullopt;
    }

    if (isRedirectStatus(t.status) && firstHeader(t.headers, "Location") != nullptr) {
      char* target = nullptr;
      // libcurl has already resolved a relative Location against the current address. The string
      // belongs to the easy handle, so prepareURL copies it before the next reset.
      curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &target);
      std::string next;
      bool nextHttps = false;
      FetchError nextErr;
      const bool usable = target != nullptr && prepareURL(target, &next, &nextHttps, &nextErr);
      // Empty if there was no target or it did not parse. An address with another scheme is filled
      // in and goes on to the checks below.
      if (next.empty()) {
        *err = target == nullptr ? makeError(Kind::kOther, "failed to parse Location header")
                                 : std::move(nextErr);
        return std::nullopt;
      }
      // The policy judges the new request first; only a request it lets
      // through can fail on its scheme.
      if (chain.size() >= kMaxChain) {
        *err = makeError(Kind::kRedirect, "too many redirects");
        return std::nullopt;
      }
      // Catches A to B to A as well as a page that redirects to itself. Cookies are not handled
      // here, so the same address would most likely redirect again.
      if (std::find(chain.begin(), chain.end(), next) != chain.end()) {
        *err = makeError(Kind::kRedirect, "redirect loop detected");
        return std::nullopt;
      }
      if (!usable) {
        *err = std::move(nextErr);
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
    // A drained response has no decoder, so it comes back with status and headers but an empty
    // body.
    if (t.decoder) {
      BodyText bt = t.decoder->Finish();
      r.body = std::move(bt.text);
      r.bodyError = std::move(bt.err);
    }
    if (t.result != CURLE_OK && !weStopped) {
      // The head came, the body broke off: what arrived counts.
      long osErrno = 0;
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
      // Replaces an error from the decoder, since a broken connection explains why the stream
      // ended early.
      r.bodyError = transportError(t.result, osErrno, t.errbuf);
      if (t.result == CURLE_OPERATION_TIMEDOUT)
        r.bodyError.text = "deadline exceeded while reading body";
    }
    if (https && t.cert.present) {
      r.hasSSL = true;
      r.sslIssuer = t.cert.issuer;
      r.sslExpiryDays = t.cert.expiryDays;
    }
    return r;
  }
}

// ---- fetch with retry and helpers ----

FetchError CancelledError() { return makeError(Kind::kCancelled, "context canceled"); }

namespace {

// The Retry-After wait in seconds when it is a whole number from 1 to 3, else 0.
int retryAfterSeconds(const HeaderMap& headers) {
  const std::string* v = firstHeader(headers, "Retry-After");
  if (v == nullptr) return 0;
  std::string_view s = trimOWS(*v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Nine digits at most keep the number within an int.
  if (s.empty() || s.size() > 9) return 0;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  // "2" gives 2, while "30", "0" and a date give 0, so the caller uses its own short wait instead
  // of a long one.
  return n >= 1 && n <= 3 ? n : 0;
}

}  // namespace

FetchResult fetchWithRetry(std::stop_token cancel, HTTPClient& client, const std::string& url,
                           bool retry) {
  using std::chrono::milliseconds;
  FetchResult out;
  // One try, or up to three when retrying is on.
  const int attempts = retry ? 3 : 1;
  for (int a = 0; a < attempts; ++a) {
    if (cancel.stop_requested()) {
      out.err = CancelledError();
      return out;
    }
    // On the last attempt a 429 or 503 is no longer retried, so Get keeps its body and the answer
    // becomes the page.
    const bool last = a == attempts - 1;
    FetchError err;
    std::optional<HTTPResponse> resp = client.Get(cancel, url, !last, &err);
    if (!resp) {
      // A stop, an unusable address, the last attempt and lasting errors such as a refused
      // connection end the loop here; the others wait and try again.
      if (err.kind == Kind::kCancelled || err.kind == Kind::kInvalidURL || last ||
          !isTransientNetErr(err)) {
        out.err = std::move(err);
        return out;
      }
      // Waits 300 ms after the first failure and 600 ms after the second. A stop ends the wait
      // early and is then seen at the top of the loop.
      sleepCtx(cancel, milliseconds(a == 0 ? 300 : 600));
      continue;
    }
    if (!last && isRetryableStatus(resp->status)) {
      int secs = retryAfterSeconds(resp->headers);
      // Retry-After: 2 gives 2000 ms; without a usable value it is 400 ms and then 800 ms.
      sleepCtx(cancel, secs > 0 ? milliseconds(secs * 1000) : milliseconds(a == 0 ? 400 : 800));
      continue;
    }
    // An error in the body matters only if no text arrived; a page that broke off half-way is
    // still used.
    if (resp->bodyError && resp->body.empty()) {
      out.err = std::move(resp->bodyError);
      return out;
    }
    fetchedPage page;
    page.StatusCode = resp->status;
    // The address after redirects. If it does not parse, FinalURL stays empty and hasURL gives
    // false for it.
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

// Decodes a body that is already complete, with the same limits as one that arrives in pieces.
BodyText readLimitedBody(std::string_view contentEncoding, std::string_view raw) {
  BodyDecoder d(contentEncoding);
  d.Feed(raw.data(), raw.size());
  return d.Finish();
}

bool isTransientNetErr(const FetchError& err) {
  if (!err) return false;
  // The flag covers time-outs of every kind, name lookups included; the words below cover resets
  // and early ends of stream.
  if (err.timeout) return true;
  std::string low = lowerASCII(err.text);
  return low.find("connection reset") != std::string::npos || low.find("eof") != std::string::npos;
}

std::string classifyFetchError(const FetchError& err) {
  if (!err) return {};
  std::string low = lowerASCII(err.text);
  auto has = [&low](const char* s) { return low.find(s) != std::string::npos; };
  // The order of the checks decides mixed texts: "name resolution failed: lookup timeout" also
  // contains timeout, but is to be reported as a DNS failure.
  if (has("no such host") || has("server misbehaving") || has("lookup ") || has("name resolution"))
    return "Unreachable (DNS)";
  if (has("redirect loop") || has("too many redirects")) return "Unreachable (Redirect loop)";
  if (has("timeout") || has("deadline exceeded")) return "Unreachable (Timeout)";
  if (has("connection refused")) return "Unreachable (Refused)";
  if (has("tls") || has("x509") || has("certificate")) return "Unreachable (TLS)";
  if (err.kind == Kind::kCancelled) return "Stopped";
  return "Unreachable";
}

int sslExpiryDays(std::chrono::seconds untilNotAfter) {
  double hours = static_cast<double>(untilNotAfter.count()) / 3600.0;
  // 36 hours left give 1 day, 36 hours past give -1, and anything within a day on either side
  // gives 0.
  return static_cast<int>(hours / 24.0);  // conversion truncates toward zero
}

void sleepCtx(std::stop_token cancel, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(m);
  // The predicate is never true, so only the elapsed time or a stop ends the wait and stray
  // wakeups do not shorten it.
  cv.wait_for(lk, cancel, d, [] { return false; });
}

}  // namespace enricher

namespace enricher {
namespace {

struct CanonState {
  bool done = false;
  std::string name;
};

std::string canonicalFrom(const std::string& queried, const ares_addrinfo* ai) {
  std::string current = lowerASCII(queried);
  while (!current.empty() && current.back() == '.') current.pop_back();
  // Follow the alias chain from the queried name, whatever order the records came in.
  for (int hops = 0; hops < 16; ++hops) {
    bool moved = false;
    for (const ares_addrinfo_cname* c = ai->cnames; c != nullptr; c = c->next) {
      if (c->alias == nullptr || c->name == nullptr) continue;
      std::string alias = lowerASCII(c->alias);
      while (!alias.empty() && alias.back() == '.') alias.pop_back();
      if (alias == current) {
        current = lowerASCII(c->name);
        while (!current.empty() && current.back() == '.') current.pop_back();
        moved = true;
        break;
      }
    }
    if (!moved) break;
  }
  return current;
}

void onCanonical(void* arg, int status, int, ares_addrinfo* ai) {
  auto* st = static_cast<CanonState*>(arg);
  // Set on failure too, since the waiting loop ends on it. The name then stays empty.
  st->done = true;
  if (status == ARES_SUCCESS && ai != nullptr && ai->nodes != nullptr) {
    st->name = canonicalFrom(ai->name != nullptr ? ai->name : "", ai);
  }
  // The callback owns the result and has to free it, whatever the status.
  if (ai != nullptr) ares_freeaddrinfo(ai);
}

}  // namespace

std::string lookupCanonicalName(std::stop_token cancel, const std::string& host,
                                std::chrono::steady_clock::time_point deadline,
                                const std::string& dnsServer) {
  // A static local is initialised once even when several threads get here together.
  static const int init = ares_library_init(ARES_LIB_INIT_ALL);
  if (init != ARES_SUCCESS || host.empty()) return {};
  ares_channel channel = nullptr;
  ares_options opts{};
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  opts.timeout = 700;  // per try; the deadline bounds the whole lookup
  opts.tries = 3;
  if (ares_init_options(&channel, &opts, mask) != ARES_SUCCESS) return {};
  if (!dnsServer.empty() && ares_set_servers_ports_csv(channel, dnsServer.c_str()) != ARES_SUCCESS) {
    ares_destroy(channel);
    return {};
  }
  CanonState st;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  // Only the name is of interest, so the addresses need not be sorted.
  hints.ai_flags = ARES_AI_CANONNAME | ARES_AI_NOSORT;
  // The callback may run before this returns, so the loop checks done first. It writes to st,
  // which outlives the channel.
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, &onCanonical, &st);
  while (!st.done) {
    auto now = Clock::now();
    if (cancel.stop_requested() || now >= deadline) {
      ares_cancel(channel);  // runs the callback with ARES_ECANCELLED
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // Each set bit tells that c-ares wants to read or write on the socket at that index; sockets
    // without a bit are left out of the poll.
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev == 0) continue;
      fds[n].fd = socks[i];
      fds[n].events = ev;
      fds[n].revents = 0;
      ++n;
    }
    // Wake at least every 50 ms to notice a stop; never sleep past the deadline.
    long waitMs = 50;
    timeval maxtv{0, 50000}, tv{};
    if (timeval* t = ares_timeout(channel, &maxtv, &tv))
      waitMs = std::min<long>(waitMs, t->tv_sec * 1000 + t->tv_usec / 1000);
    // now was read at the top of the round and lay before the deadline then, so this is the time
    // that was left.
    waitMs = std::min<long>(waitMs, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()));
    if (waitMs < 0) waitMs = 0;
#ifdef _WIN32
    // WSAPoll refuses an empty list, hence the plain sleep.
    int rc = n > 0 ? WSAPoll(fds, static_cast<ULONG>(n), static_cast<INT>(waitMs)) : (Sleep(static_cast<DWORD>(waitMs)), 0);
#else
    int rc = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(waitMs));
#endif
    if (rc <= 0) {
      // Without a ready socket c-ares only checks its own timeouts, which is how a lost query gets
      // sent again.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // An error or hang-up is passed as readable, so that c-ares reads from the socket and finds
      // the failure itself.
      ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
  ares_destroy(channel);
  // Empty stands for any failure: no answer, a stop or the deadline.
  return st.done ? st.name : std::string();
}

}  // namespace enricher

namespace enricher {
namespace {

// Checked before a page is added, so the text can pass this size by one page body, but grows no
// further.
constexpr size_t kTechTextCap = 4194304;
// Counts from the start of the crawl. The lookup is finished before the first request, so this is
// the most it can delay the home page, apart from a short overrun.
constexpr auto kLookupDeadline = std::chrono::seconds(2);

// What the pages of one crawl add up to.
struct CrawlSets {
  std::set<std::string> business, role, whatsapp, telegram, socials, forms;
  // Maps the digits of a number to the spelling seen first.
  PhoneMap phones;
  // (kind, value) to the first page that showed it; phones by their digits.
  std::map<std::pair<std::string_view, std::string>, std::string> firstPage;
};

// The page address a contact is credited to: the final URL without fragment.
std::string provenancePage(const Url* url, const std::string& fallback) {
  std::string page = url ? url->String() : fallback;
  if (size_t hash = page.find('#'); hash != std::string::npos) page.resize(hash);
  return page;
}

void notePages(CrawlSets& sets, std::string_view kind, const std::vector<std::string>& values,
               const std::string& page) {
  // try_emplace leaves an existing entry alone, so the earliest page stays. The key holds kind as
  // a view, so it has to be a constant that outlives the map.
  for (const auto& v : values) sets.firstPage.try_emplace({kind, v}, page);
}

// Pages are merged in crawl order, so the first page noted is the one credited.
void mergeProvenance(const pageSignals& p, const std::string& page, CrawlSets& sets) {
  notePages(sets, kKindBusinessEmail, p.BusinessEmails, page);
  notePages(sets, kKindRoleEmail, p.RoleEmails, page);
  for (const auto& display : p.Phones) sets.firstPage.try_emplace({kKindPhone, digitsOnly(display)}, page);
  notePages(sets, kKindWhatsApp, p.WhatsApp, page);
  notePages(sets, kKindTelegram, p.Telegram, page);
  notePages(sets, kKindSocial, p.Socials, page);
  notePages(sets, kKindContactForm, p.ContactForms, page);
}

// Works from the finished lists of the result and must run after they are filled. It keeps their
// order, and a value with no noted page gets an empty one.
std::vector<ContactSource> buildProvenance(const DomainResult& r, const CrawlSets& sets) {
  std::vector<ContactSource> out;
  auto add = [&](std::string_view kind, const std::vector<std::string>& values, bool digits) {
    for (const auto& v : values) {
      // Phones were noted by their digits, so the displayed form is reduced the same way before
      // the search.
      auto it = sets.firstPage.find({kind, digits ? digitsOnly(v) : v});
      out.push_back({std::string(kind), v, it == sets.firstPage.end() ? std::string() : it->second});
    }
  };
  add(kKindBusinessEmail, r.BusinessEmails, false);
  add(kKindRoleEmail, r.RoleEmails, false);
  add(kKindPhone, r.Phones, true);
  add(kKindWhatsApp, r.WhatsApp, false);
  add(kKindTelegram, r.Telegram, false);
  add(kKindSocial, r.Socials, false);
  add(kKindContactForm, r.ContactForms, false);
  return out;
}

void mergeSignals(const pageSignals& p, DomainResult& r, CrawlSets& sets) {
  // The first page with a value wins. The home page is merged first, so a later page only fills
  // what it left empty.
  auto fill = [](std::string& field, const std::string& value) {
    if (field.empty() && !value.empty()) field = value;
  };
  fill(r.CompanyName, p.CompanyName);
  fill(r.Title, p.Title);
  fill(r.Description, p.Description);
  fill(r.Language, p.Language);
  sets.business.insert(p.BusinessEmails.begin(), p.BusinessEmails.end());
  sets.role.insert(p.RoleEmails.begin(), p.RoleEmails.end());
  // Two spellings with the same digits count as one number, and the first one is kept.
  for (const auto& display : p.Phones) sets.phones.try_emplace(digitsOnly(display), display);
  sets.whatsapp.insert(p.WhatsApp.begin(), p.WhatsApp.end());
  sets.telegram.insert(p.Telegram.begin(), p.Telegram.end());
  sets.socials.insert(p.Socials.begin(), p.Socials.end());
  sets.forms.insert(p.ContactForms.begin(), p.ContactForms.end());
}

int64_t elapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool hasURL(const Url& u) { return !u.scheme.empty(); }

}  // namespace

std::string normalizeVisitedKey(const Url* url) {
  if (url == nullptr) return {};
  std::string path = asciiLower(url->DecodedPath());
  while (!path.empty() && path.back() == '/') path.pop_back();
  return asciiLower(url->Hostname()) + path;
}

// Two addresses, a form and three technologies give "2 email, form, 3 tech". If nothing was found,
// the note gives the HTTP status and the page count.
std::string buildSummaryNote(const DomainResult& r) {
  std::vector<std::string> parts;
  if (!r.AllEmails.empty()) parts.push_back(std::to_string(r.AllEmails.size()) + " email");
  if (!r.Phones.empty()) parts.push_back(std::to_string(r.Phones.size()) + " phone");
  if (!r.ContactForms.empty()) parts.push_back("form");
  if (!r.TechAll.empty()) parts.push_back(std::to_string(r.TechAll.size()) + " tech");
  if (parts.empty())
    return "HTTP " + std::to_string(r.HTTPStatus) + " (" + std::to_string(r.PagesCrawled) + " pages)";
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

DomainResult EnrichDomain(std::stop_token cancel, const std::string& domain, const EnrichOptions& options) {
  const auto start = Clock::now();
  DomainResult r;
  r.Domain = domain;
  // Unreachable is the starting point, so the early returns below need to set only the note and
  // the duration.
  r.Status = std::string(kStatusUnreachable);
  r.SSLExpiryDays = -1;

  std::shared_ptr<HTTPClient> client = options.Client;
  // A client made here has its own I/O thread and connections, which end with this crawl; a shared
  // one in the options saves that.
  if (!client) client = NewHTTPClient(options.Timeout);

  const bool override = !options.BaseURLOverride.empty();
  std::string canonical;
  if (!options.SkipCNAME && !override)
    canonical = lookupCanonicalName(cancel, domain, start + kLookupDeadline, options.DNSServer);

  std::string homeURL;
  if (override) {
    // Brings any number of closing slashes down to one.
    homeURL = options.BaseURLOverride;
    while (!homeURL.empty() && homeURL.back() == '/') homeURL.pop_back();
    homeURL += "/";
  } else {
    homeURL = "https://" + domain + "/";
  }

  FetchResult home = fetchWithRetry(cancel, *client, homeURL, options.RetryOn429);
  if (home.err && !override) {
    // Checked before the plain HTTP attempt, so that a stopped crawl is not reported as a site
    // that is down.
    if (cancel.stop_requested()) {
      r.Note = "Stopped";
      r.DurationMs = elapsedMs(start);
      return r;
    }
    // Tried after any HTTPS failure, not just a TLS one, since a site may answer on port 80 alone.
    FetchResult plain = fetchWithRetry(cancel, *client, "http://" + domain + "/", options.RetryOn429);
    if (!plain.err) home = std::move(plain);  // else the HTTPS error is the one reported
  }
  if (!home.page) {
    r.Note = classifyFetchError(home.err);
    r.DurationMs = elapsedMs(start);
    return r;
  }

  // A reference into home, whose body is moved away further down. Headers, status and address stay
  // usable to the end, but hp.Body does not.
  const fetchedPage& hp = *home.page;
  const bool homeHasURL = hasURL(hp.FinalURL);
  r.Status = std::string(kStatusOK);
  r.HTTPStatus = hp.StatusCode;
  r.FinalURL = homeHasURL ? hp.FinalURL.String() : std::string();
  r.PagesCrawled = 1;
  if (hp.HasSSL) {
    r.HasSSL = true;
    r.SSLIssuer = hp.SSLIssuer;
    r.SSLExpiryDays = hp.SSLExpiryDays;
  }

  CrawlSets sets;
  // Must see the body before it is turned into the lower-case text, since names and titles need
  // their original letters.
  pageSignals homeSignals = ExtractPageSignals(homeHasURL ? &hp.FinalURL : nullptr, hp.Body);
  mergeSignals(homeSignals, r, sets);
  mergeProvenance(homeSignals, provenancePage(homeHasURL ? &hp.FinalURL : nullptr, homeURL), sets);
  // The home body is needed only for the tech text from here on: it becomes
  // that text, lower-cased where it lies, rather than staying beside a copy.
  std::string techText = std::move(home.page->Body);
  asciiLowerInPlace(techText.data(), techText.size());

  std::set<std::string> visited;
  // The address after redirects is marked, so a link back to the home page is not fetched again.
  visited.insert(normalizeVisitedKey(homeHasURL ? &hp.FinalURL : nullptr));
  std::vector<std::string> queue = std::move(homeSignals.Links);

  // The budget includes the home page: the default of 4 leaves three further pages, and larger
  // wishes are cut to 12.
  int budget = options.MaxPages;
  if (budget <= 0) budget = 4;
  if (budget > 12) budget = 12;

  // With a budget of 4 and only two links found, the three usual paths are added at the end; three
  // links are enough to leave them out.
  if (static_cast<int>(queue.size()) < budget - 1 && homeHasURL) {
    const std::string base = hp.FinalURL.scheme + "://" + hp.FinalURL.Host();
    for (const char* path : {"/contact", "/contact-us", "/about"}) queue.push_back(base + path);
  }

  for (const std::string& candidate : queue) {
    // Only pages that were merged count against the budget, so failed candidates let the loop go
    // on to later ones.
    if (r.PagesCrawled >= budget || cancel.stop_requested()) break;
    std::optional<Url> u = ParseURL(candidate);
    if (!u) continue;
    // Marked before the fetch, so a failing page is not tried again under
    // another address with the same key.
    if (!visited.insert(normalizeVisitedKey(&*u)).second) continue;
    FetchResult page = fetchWithRetry(cancel, *client, candidate, options.RetryOn429);
    if (page.err || page.page->StatusCode >= 400) continue;
    const fetchedPage& pp = *page.page;
    const bool ppHasURL = hasURL(pp.FinalURL);
    // A candidate may redirect: if /contact-us leads to /contact, a later link to /contact is
    // skipped.
    if (ppHasURL) visited.insert(normalizeVisitedKey(&pp.FinalURL));
    r.PagesCrawled++;
    if (techText.size() < kTechTextCap) {
      // Appended as sent and lower-cased in place: no second copy of the body.
      const size_t from = techText.size() + 1;
      if (techText.capacity() < from + pp.Body.size()) {
        // Grown to the exact size: doubling would leave up to half of a text of
        // megabytes unused for the rest of the crawl.
        std::string grown;
        grown.reserve(from + pp.Body.size());
        grown += techText;
        techText.swap(grown);
      }
      // The line break keeps the end of one page and the start of the next from forming a match
      // together. It is the one extra byte counted in from.
      techText += '\n';
      techText += pp.Body;
      asciiLowerInPlace(techText.data() + from, pp.Body.size());
    }
    pageSignals signals = ExtractPageSignals(ppHasURL ? &pp.FinalURL : nullptr, pp.Body);
    mergeSignals(signals, r, sets);
    mergeProvenance(signals, provenancePage(ppHasURL ? &pp.FinalURL : nullptr, candidate), sets);
  }

  // Runs once over the text of all pages, but with the headers of the home page only.
  techSignals tech = DetectTech(techText, &hp.Headers, canonical);
  r.TechAll = std::move(tech.TechAll);
  r.TechEcommerce = std::move(tech.TechEcommerce);
  r.TechCMS = std::move(tech.TechCMS);
  r.TechMarketing = std::move(tech.TechMarketing);
  r.TechAnalytics = std::move(tech.TechAnalytics);
  r.TechInfra = std::move(tech.TechInfra);
  r.IsEcommerce = tech.IsEcommerce;
  r.IsShopify = tech.IsShopify;
  r.IsWordPress = tech.IsWordPress;

  // A union of both sets, so an address found in both is listed once.
  std::set<std::string> allEmails = sets.business;
  allEmails.insert(sets.role.begin(), sets.role.end());
  r.BusinessEmails = sortEmails(sets.business, domain);
  r.RoleEmails = sortEmails(sets.role, domain);
  r.AllEmails = sortEmails(allEmails, domain);
  r.Phones = dedupePhoneMap(sets.phones);
  r.WhatsApp = sortedKeys(sets.whatsapp);
  r.Telegram = sortedKeys(sets.telegram);
  r.Socials = sortedKeys(sets.socials);
  r.ContactForms = sortedKeys(sets.forms);
  // Comes after the lists above, which it walks through.
  r.Provenance = buildProvenance(r, sets);

  // A home page that answers 404 still has the status OK, as the site was reached; its note gives
  // the HTTP code instead of the summary.
  r.Note = hp.StatusCode < 400 ? buildSummaryNote(r) : "HTTP " + std::to_string(hp.StatusCode);
  r.DurationMs = elapsedMs(start);
  return r;
}

}  // namespace enricher
