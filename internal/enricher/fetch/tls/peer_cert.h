#ifndef GLEANWRIGHT_ENRICHER_FETCH_TLS_PEER_CERT_H_
#define GLEANWRIGHT_ENRICHER_FETCH_TLS_PEER_CERT_H_

// The server certificate of a live transfer, read through the TLS library
// libcurl runs on: OpenSSL on Linux (peer_cert_openssl.cpp), Schannel on
// Windows (peer_cert_schannel.cpp). Safe to call from any thread for a
// transfer that thread drives.

#include <curl/curl.h>

#include <memory>
#include <string>

namespace enricher {

struct PeerCert {
  bool present = false;
  std::string issuer;      // the issuer's first organisation, else its last common name
  int expiryDays = -1;     // see sslExpiryDays
  bool untrusted = false;  // the client's own chain check refused it (Windows only)
};

// What server chains are checked against on Windows: the system's roots, or
// only the certificates of a PEM bundle, with a chain engine made once. Each
// chain that passes is remembered with its host name for a few minutes, so
// that the next pages over the same connection, or of the same site, are not
// checked again. Safe for concurrent use. (Defined on Windows only.)
class TrustedRoots;

#ifdef _WIN32
// Makes Schannel safe to call from several threads at once where it is not
// (Wine's). Once per process, before the first TLS connection; later calls do
// nothing.
void guardSchannel();

// The system's roots when caFile is empty, else the certificates of the PEM
// bundle at caFile, which are then the only ones trusted. Null when the bundle
// cannot be read or holds no certificate.
std::shared_ptr<TrustedRoots> LoadTrustedRoots(const std::string& caFile);
#endif

// Reads the certificate of easy's connection. With verifyHost set (Windows),
// the chain is also checked for that name against roots (the system's when
// roots is null). No certificate: present is false.
PeerCert readPeerCert(CURL* easy, const std::string& verifyHost, TrustedRoots* roots = nullptr);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_TLS_PEER_CERT_H_
