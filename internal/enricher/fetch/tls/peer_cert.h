#ifndef GLEANWRIGHT_ENRICHER_FETCH_TLS_PEER_CERT_H_
#define GLEANWRIGHT_ENRICHER_FETCH_TLS_PEER_CERT_H_

// The server certificate of a live transfer, read through the TLS library
// libcurl runs on: OpenSSL on Linux (peer_cert_openssl.cpp), Schannel on
// Windows (peer_cert_schannel.cpp). Safe to call from any thread for a
// transfer that thread drives.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

namespace enricher {

struct PeerCert {
  bool present = false;
  std::string issuer;      // the issuer's first organisation, else its last common name
  int expiryDays = -1;     // see sslExpiryDays
  bool untrusted = false;  // the client's own chain check refused it (Schannel only)
};

// What server chains are checked against where the client checks them itself
// (Schannel): the system's roots, or only the certificates of a PEM bundle,
// with a chain engine made once. Each chain that passes is remembered with
// its host name for a few minutes, so that the next pages over the same
// connection, or of the same site, are not checked again. Safe for concurrent
// use. Made by the CA store (ca_store.h); not defined with OpenSSL.
class TrustedRoots;

// Sets the TLS library up for a process of many threads: Schannel under Wine
// is made safe to call from several at once; OpenSSL needs nothing. Once per
// process, before the first TLS connection; later calls do nothing.
void InitTLSLibrary();

// Whether the certificate is read, and the chain checked, once the connection
// is ready and before the request goes out (Schannel, where the client checks
// chains itself), rather than with the response's first header line (OpenSSL,
// which has verified the chain in the handshake).
bool PeerCertBeforeRequest();

// Reads the certificate of easy's connection. With verifyHost set (Schannel),
// the chain is also checked for that name against roots (the system's when
// roots is null). No certificate: present is false.
PeerCert readPeerCert(CURL* easy, const std::string& verifyHost, TrustedRoots* roots = nullptr);

// Whole days in the time left until a certificate's end of validity: hours
// as a real number divided by 24, truncated toward zero (so -12 h gives 0).
int sslExpiryDays(std::chrono::seconds untilNotAfter);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_TLS_PEER_CERT_H_
