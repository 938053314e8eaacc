#ifndef GLEANWRIGHT_ENRICHER_PEER_CERT_H_
#define GLEANWRIGHT_ENRICHER_PEER_CERT_H_

// The server certificate of a live transfer, read through the TLS library
// libcurl runs on: OpenSSL on Linux (peer_cert_openssl.cpp), Schannel on
// Windows (peer_cert_schannel.cpp). Safe to call from any thread for a
// transfer that thread drives.

#include <curl/curl.h>

#include <string>

namespace enricher {

struct PeerCert {
  bool present = false;
  std::string issuer;      // the issuer's first organisation, else its last common name
  int expiryDays = -1;     // see sslExpiryDays
  bool untrusted = false;  // the system's chain check refused it (Windows only)
};

// Reads the certificate of easy's connection. With verifyHost set (Windows,
// when no CA file replaces the system store), the chain is also checked
// against the system's roots for that name. No certificate: present is false.
PeerCert readPeerCert(CURL* easy, const std::string& verifyHost);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PEER_CERT_H_
