#ifndef GLEANWRIGHT_ENRICHER_FETCH_TLS_CA_STORE_H_
#define GLEANWRIGHT_ENRICHER_FETCH_TLS_CA_STORE_H_

// The certificate authorities one client's connections trust, loaded once for
// the client: OpenSSL parses a bundle of a hundred and more certificates in
// about 30 ms of CPU, and libcurl would do it again for every new connection
// (ca_store_openssl.cpp); with Schannel the client checks chains itself
// against roots kept with their chain engine (ca_store_schannel.cpp).
//
// Made once per client; after that only read, safe from any thread.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "enricher/fetch/tls/peer_cert.h"

namespace enricher {

class CAStore {
 public:
  // Trusts the PEM bundle at caFile instead of the system's roots when it is
  // set. With share off, nothing is loaded here and libcurl loads the roots
  // for each connection (to measure what sharing saves). A bundle that cannot
  // be loaded here is left to libcurl, which then reports why on every HTTPS
  // fetch.
  CAStore(const std::string& caFile, bool share);
  ~CAStore();
  CAStore(const CAStore&) = delete;
  CAStore& operator=(const CAStore&) = delete;

  // Sets the trust options of a new transfer on easy (with OpenSSL also the
  // key exchange groups it offers). The store must outlive the transfer.
  void Configure(CURL* easy) const;

  // Whether the client checks each HTTPS server's chain itself (readPeerCert
  // with a verifyHost), and against which roots (null: the system's).
  bool ChecksChains() const;
  TrustedRoots* Roots() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_TLS_CA_STORE_H_
