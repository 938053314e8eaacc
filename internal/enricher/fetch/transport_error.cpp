#include "enricher/fetch/transport_error.h"

#include <string>

#include "enricher/text/text.h"
#include "platform/socket.h"

namespace enricher {

using Kind = FetchError::Kind;
using platform::SocketError;

FetchError transportError(CURLcode code, long osErrno, long proxyStatus, const char* errbuf) {
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  std::string low = asciiLower(detail);
  const SocketError sock = platform::ClassifySocketError(osErrno);
  if (proxyStatus >= 300)
    return fetchError(Kind::kOther, "proxy refused CONNECT: HTTP " + std::to_string(proxyStatus), detail);
  // A head beyond libcurl's limits (too many header bytes in all, or one line
  // beyond what it will buffer, which it reports as out of memory) is the
  // server's doing and would come back the same on another attempt.
  if (code == CURLE_OUT_OF_MEMORY || low.find("too large response headers") != std::string::npos)
    return fetchError(Kind::kOther, "malformed HTTP response: header block too large", detail);
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return fetchError(Kind::kInvalidURL, "invalid URL", detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fetchError(Kind::kInvalidURL, "unsupported protocol scheme", detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fetchError(Kind::kDNS, "name resolution failed: no such host", detail);
    case CURLE_OPERATION_TIMEDOUT:
      if (low.rfind("resolving timed out", 0) == 0)
        return fetchError(Kind::kDNSTimeout, "name resolution failed: lookup timeout", detail);
      return fetchError(Kind::kTimeout, "timeout awaiting response", detail);
    case CURLE_COULDNT_CONNECT:
      if (sock == SocketError::kRefused) return fetchError(Kind::kRefused, "connection refused", detail);
      if (sock == SocketError::kTimedOut) return fetchError(Kind::kTimeout, "dial timeout", detail);
      if (sock == SocketError::kReset) return fetchError(Kind::kReset, "connection reset by peer", detail);
      return fetchError(Kind::kOther, "connect failed", detail);
    case CURLE_SSL_CONNECT_ERROR:
      if (sock == SocketError::kReset) return fetchError(Kind::kReset, "connection reset by peer", detail);
      if (low.find("unexpected eof") != std::string::npos || low.find("ssl_error_syscall") != std::string::npos)
        return fetchError(Kind::kEOF, "unexpected EOF during handshake", detail);
      return fetchError(Kind::kTLS, "tls: handshake failure", detail);
    case CURLE_PEER_FAILED_VERIFICATION:
      return fetchError(Kind::kTLS, "x509: certificate verification failed", detail);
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
      return fetchError(Kind::kTLS, "tls: failure", detail);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (sock == SocketError::kReset || low.find("connection reset") != std::string::npos)
        return fetchError(Kind::kReset, "connection reset by peer", detail);
      if (low.find("unexpected eof") != std::string::npos)
        return fetchError(Kind::kEOF, "unexpected EOF", detail);
      // A record that fails to decrypt or an alert from the peer: a TLS
      // failure, not an end of stream worth another attempt.
      if (low.find("ssl routines") != std::string::npos)
        return fetchError(Kind::kTLS, "tls: record layer failure", detail);
      if (osErrno == 0) return fetchError(Kind::kEOF, "unexpected EOF", detail);
      if (sock == SocketError::kBrokenPipe) return fetchError(Kind::kOther, "broken pipe", detail);
      return fetchError(Kind::kOther, code == CURLE_SEND_ERROR ? "write failed" : "read failed", detail);
    case CURLE_GOT_NOTHING:
      return fetchError(Kind::kEOF, "unexpected EOF: empty reply", detail);
    case CURLE_PARTIAL_FILE:
      return fetchError(Kind::kEOF, "unexpected EOF", detail);
    case CURLE_WEIRD_SERVER_REPLY:
      return fetchError(Kind::kOther, "malformed HTTP response", detail);
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return fetchError(Kind::kOther, "http2: stream error", detail);
    default:
      return fetchError(Kind::kOther, std::string("transfer failed: ") + curl_easy_strerror(code), detail);
  }
}

FetchError transferError(const Transfer& t) {
  long osErrno = 0;
  long proxyStatus = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
  return transportError(t.result, osErrno, proxyStatus, t.errbuf);
}

bool failedForWantOfDescriptors(const Transfer& t) {
  if (t.result == CURLE_OK || t.headersDone || t.aborted) return false;
  long osErrno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
  if (platform::ClassifySocketError(osErrno) == SocketError::kOutOfDescriptors) return true;
  switch (t.result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      // The resolver's thread and a few set-up steps fail without keeping
      // the error number.
      return platform::OutOfDescriptors();
    default:
      return false;
  }
}

}  // namespace enricher
