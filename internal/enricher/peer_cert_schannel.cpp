#include "enricher/peer_cert.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdint>

#include "enricher/http_client.h"
#include "platform/utf16.h"

namespace enricher {
namespace {

std::string issuerAttr(PCCERT_CONTEXT cert, const char* oid) {
  wchar_t buf[512];
  DWORD n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG,
                               const_cast<char*>(oid), buf, 512);
  return n > 1 ? platform::Narrow(buf) : std::string();
}

// Checks the server's chain against the system's roots with the SSL policy
// (name included). libcurl leaves that check to Schannel, and not every
// Schannel does it (Wine's accepts any chain), so the client asks crypt32 itself.
bool systemTrustsChain(PCCERT_CONTEXT cert, const std::string& host) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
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
  if ((chain->TrustStatus.dwErrorStatus & ~kIgnored) != CERT_TRUST_NO_ERROR) {
    CertFreeCertificateChain(chain);
    return false;
  }
  std::wstring wideHost = platform::Widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = wideHost.empty() ? nullptr : wideHost.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  bool ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
            status.dwError == 0;
  CertFreeCertificateChain(chain);
  return ok;
}

}  // namespace

// Schannel hands out the security context of the live connection. With
// verifyHost set, the chain is also checked against the system's roots.
PeerCert readPeerCert(CURL* easy, const std::string& verifyHost) {
  PeerCert out;
  curl_tlssessioninfo* info = nullptr;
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
  if (out.issuer.empty()) out.issuer = issuerAttr(cert, szOID_COMMON_NAME);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  auto ticks = [](const FILETIME& ft) {
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  };
  int64_t secs = (ticks(cert->pCertInfo->NotAfter) - ticks(now)) / 10000000;
  out.expiryDays = sslExpiryDays(std::chrono::seconds(secs));
  if (!verifyHost.empty()) out.untrusted = !systemTrustsChain(cert, verifyHost);
  CertFreeCertificateContext(cert);
  return out;
}

}  // namespace enricher
