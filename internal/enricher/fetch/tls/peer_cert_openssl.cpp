#include "enricher/fetch/tls/peer_cert.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>

namespace enricher {
namespace {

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
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

void InitTLSLibrary() {}

bool PeerCertBeforeRequest() { return false; }

// OpenSSL hands out the SSL object of the live connection, which also holds
// the certificate when the session was resumed or the connection reused.
// OpenSSL has verified the chain already; verifyHost is not needed here.
PeerCert readPeerCert(CURL* easy, const std::string& /*verifyHost*/, TrustedRoots* /*roots*/) {
  PeerCert out;
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr)
    return out;
  X509* cert = SSL_get1_peer_certificate(static_cast<SSL*>(info->internals));
  if (cert == nullptr) return out;
  out.present = true;
  X509_NAME* issuer = X509_get_issuer_name(cert);
  out.issuer = nameEntry(issuer, NID_organizationName, false);
  if (out.issuer.empty()) out.issuer = nameEntry(issuer, NID_commonName, true);
  int days = 0, secs = 0;
  if (ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert)) == 1) {
    out.expiryDays = sslExpiryDays(std::chrono::seconds(static_cast<int64_t>(days) * 86400 + secs));
  }
  X509_free(cert);
  return out;
}

}  // namespace enricher
