#include "enricher/fetch/tls/trusted_roots_schannel.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/fs.h"
#include "platform/utf16.h"

namespace enricher {
namespace {

// Far beyond any real bundle (the system's is about 200 KB).
constexpr size_t kMaxBundleBytes = 16u << 20;

// Chain errors that do not fail a server: revocation that could not be
// checked (as with the other TLS stack, only a certificate known to be revoked
// fails), and a validity period outside its issuer's, which no other client
// enforces either.
constexpr DWORD kIgnoredChainErrors =
    CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_IS_NOT_TIME_NESTED;
// The SSL policy's flag (wininet's SECURITY_FLAG_IGNORE_REVOCATION) that leaves
// revocation to the check of the chain's own status above.
constexpr DWORD kPolicyIgnoreRevocation = 0x00000080;

// Checks the server's chain with the SSL policy (name included). libcurl
// leaves that check to Schannel, and not every Schannel does it (Wine's
// accepts any chain), so the client asks crypt32 itself. engine null: the
// system's roots.
bool chainTrusted(HCERTCHAINENGINE engine, DWORD chainFlags, PCCERT_CONTEXT cert, const std::string& host) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(engine, cert, nullptr, cert->hCertStore, &para, chainFlags, nullptr, &chain) ||
      chain == nullptr) {
    return false;
  }
  if ((chain->TrustStatus.dwErrorStatus & ~kIgnoredChainErrors) != CERT_TRUST_NO_ERROR) {
    CertFreeCertificateChain(chain);
    return false;
  }
  std::wstring wideHost = platform::Widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = kPolicyIgnoreRevocation;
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

// The certificates of a PEM bundle in a memory store; null when the bundle
// holds none or a block that is not a certificate.
HCERTSTORE storeFromPEM(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return nullptr;
  size_t added = 0;
  bool bad = false;
  for (size_t at = pem.find(kBegin); at != std::string::npos && !bad; at = pem.find(kBegin, at)) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) {
      bad = true;
      break;
    }
    const DWORD blockLen = static_cast<DWORD>(end + kEnd.size() - at);
    DWORD derLen = 0;
    std::string der;
    bad = !CryptStringToBinaryA(pem.data() + at, blockLen, CRYPT_STRING_BASE64HEADER, nullptr, &derLen,
                                nullptr, nullptr);
    if (!bad) {
      der.resize(derLen);
      bad = !CryptStringToBinaryA(pem.data() + at, blockLen, CRYPT_STRING_BASE64HEADER,
                                  reinterpret_cast<BYTE*>(der.data()), &derLen, nullptr, nullptr) ||
            !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                              reinterpret_cast<const BYTE*>(der.data()), derLen,
                                              CERT_STORE_ADD_ALWAYS, nullptr);
    }
    ++added;
    at = end + kEnd.size();
  }
  if (bad || added == 0) {
    CertCloseStore(store, 0);
    return nullptr;
  }
  return store;
}

constexpr auto kPassedFor = std::chrono::minutes(5);
constexpr size_t kMaxPassed = 4096;

}  // namespace

class TrustedRoots {
 public:
  // roots and engine null: the system's roots and chain engine.
  TrustedRoots(HCERTSTORE roots, HCERTCHAINENGINE engine, DWORD chainFlags)
      : roots_(roots), engine_(engine), chainFlags_(chainFlags) {}
  ~TrustedRoots() {
    if (engine_ != nullptr) CertFreeCertificateChainEngine(engine_);
    if (roots_ != nullptr) CertCloseStore(roots_, 0);
  }
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  bool trusts(PCCERT_CONTEXT cert, const std::string& host) {
    const std::string_view der(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = passed_.find(host);
      if (it != passed_.end() && it->second.until > now && it->second.der == der) return true;
    }
    if (!chainTrusted(engine_, chainFlags_, cert, host)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    if (passed_.size() >= kMaxPassed) passed_.clear();
    passed_[host] = Passed{std::string(der), now + kPassedFor};
    return true;
  }

 private:
  struct Passed {
    std::string der;
    std::chrono::steady_clock::time_point until;
  };
  HCERTSTORE roots_;
  HCERTCHAINENGINE engine_;
  DWORD chainFlags_;
  std::mutex mu_;
  std::unordered_map<std::string, Passed> passed_;  // host -> the certificate that passed for it
};

std::shared_ptr<TrustedRoots> LoadTrustedRoots(const std::string& caFile) {
  if (caFile.empty()) return std::make_shared<TrustedRoots>(nullptr, nullptr, 0);
  std::string pem;
  if (!platform::ReadFile(caFile, kMaxBundleBytes, &pem).ok()) return nullptr;
  HCERTSTORE store = storeFromPEM(pem);
  if (store == nullptr) return nullptr;
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The size the exclusive root came with (Windows 7): Windows takes it, and
  // Wine refuses the later, larger one.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
  config.hExclusiveRoot = store;
  HCERTCHAINENGINE engine = nullptr;
  if (!CertCreateCertificateChainEngine(&config, &engine)) {
    CertCloseStore(store, 0);
    return nullptr;
  }
  // The revocation check of each chain asks crypt32 for cryptnet's handler,
  // which loads the DLL and frees it again every time: under Wine a dozen
  // wineserver requests per certificate. Held loaded, each load is a count.
  static const HMODULE cryptnet = LoadLibraryW(L"cryptnet.dll");
  (void)cryptnet;
  // As libcurl does with a CA file: revocation checked along the chain, and
  // only a certificate known to be revoked fails (kIgnoredChainErrors).
  return std::make_shared<TrustedRoots>(store, engine, CERT_CHAIN_REVOCATION_CHECK_CHAIN);
}

bool trustsChain(TrustedRoots* roots, PCCERT_CONTEXT cert, const std::string& host) {
  return roots != nullptr ? roots->trusts(cert, host) : chainTrusted(nullptr, 0, cert, host);
}

}  // namespace enricher
