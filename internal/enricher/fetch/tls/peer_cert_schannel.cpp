#include "enricher/fetch/tls/peer_cert.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <string_view>
#include <unordered_map>

#include "enricher/fetch/http_client.h"
#include "platform/fs.h"
#include "platform/utf16.h"

namespace enricher {
namespace {

// Far beyond any real bundle (the system's is about 200 KB).
constexpr size_t kMaxBundleBytes = 16u << 20;

std::string issuerAttr(PCCERT_CONTEXT cert, const char* oid) {
  wchar_t buf[512];
  DWORD n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG,
                               const_cast<char*>(oid), buf, 512);
  return n > 1 ? platform::Narrow(buf) : std::string();
}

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


// ---- Wine's Schannel ----
//
// Wine's Schannel keeps every credential and context handle in one table
// that it grows and links without a lock, so handshakes on two I/O threads at
// once can end with two connections on one handle, or a lookup in a table
// being moved: the process then dies inside Schannel. Under Wine the client
// therefore takes a lock around each Schannel call, through the function table
// that libcurl calls it by: shared for calls that only look a handle up,
// exclusive for those that make or free one. Windows' own Schannel needs none.
SRWLOCK schannelLock = SRWLOCK_INIT;

template <class Fn>
struct HandshakeArgs;
template <class R, class... A>
struct HandshakeArgs<R(SEC_ENTRY*)(A...)> {
  using type = std::tuple<A...>;
};

template <auto* Orig, bool Exclusive, class R, class... A>
R SEC_ENTRY guardedCall(A... a) {
  if (Exclusive) {
    AcquireSRWLockExclusive(&schannelLock);
  } else {
    AcquireSRWLockShared(&schannelLock);
  }
  R r = (*Orig)(a...);
  if (Exclusive) {
    ReleaseSRWLockExclusive(&schannelLock);
  } else {
    ReleaseSRWLockShared(&schannelLock);
  }
  return r;
}

template <auto* Orig, bool Exclusive, class R, class... A>
void guardEntry(R(SEC_ENTRY*& entry)(A...)) {
  if (entry == nullptr) return;
  *Orig = entry;
  entry = &guardedCall<Orig, Exclusive, R, A...>;
}

// A handshake makes its context handle on the first call only (no context
// yet); the later steps, where the cryptography runs, look it up.
template <auto* Orig, class Name>
SECURITY_STATUS SEC_ENTRY guardedHandshake(PCredHandle cred, PCtxtHandle ctx, Name target, ULONG req,
                                           ULONG reserved1, ULONG rep, PSecBufferDesc in, ULONG reserved2,
                                           PCtxtHandle newCtx, PSecBufferDesc out, PULONG attrs,
                                           PTimeStamp expiry) {
  if (ctx == nullptr) {
    AcquireSRWLockExclusive(&schannelLock);
  } else {
    AcquireSRWLockShared(&schannelLock);
  }
  SECURITY_STATUS r = (*Orig)(cred, ctx, target, req, reserved1, rep, in, reserved2, newCtx, out, attrs, expiry);
  if (ctx == nullptr) {
    ReleaseSRWLockExclusive(&schannelLock);
  } else {
    ReleaseSRWLockShared(&schannelLock);
  }
  return r;
}

template <auto* Orig, class Fn>
void guardHandshake(Fn& entry) {
  if (entry == nullptr) return;
  *Orig = entry;
  using Name = std::tuple_element_t<2, typename HandshakeArgs<Fn>::type>;
  entry = &guardedHandshake<Orig, Name>;
}

// The table's calls before the guard, one set per character width.
struct WideCalls {
  static inline ACQUIRE_CREDENTIALS_HANDLE_FN_W acquire;
  static inline FREE_CREDENTIALS_HANDLE_FN freeCred;
  static inline INITIALIZE_SECURITY_CONTEXT_FN_W init;
  static inline DELETE_SECURITY_CONTEXT_FN deleteCtx;
  static inline APPLY_CONTROL_TOKEN_FN control;
  static inline QUERY_CONTEXT_ATTRIBUTES_FN_W query;
  static inline QUERY_CREDENTIALS_ATTRIBUTES_FN_W queryCred;
  static inline SET_CONTEXT_ATTRIBUTES_FN_W setCtx;
  static inline ENCRYPT_MESSAGE_FN encrypt;
  static inline DECRYPT_MESSAGE_FN decrypt;
};
struct NarrowCalls {
  static inline ACQUIRE_CREDENTIALS_HANDLE_FN_A acquire;
  static inline FREE_CREDENTIALS_HANDLE_FN freeCred;
  static inline INITIALIZE_SECURITY_CONTEXT_FN_A init;
  static inline DELETE_SECURITY_CONTEXT_FN deleteCtx;
  static inline APPLY_CONTROL_TOKEN_FN control;
  static inline QUERY_CONTEXT_ATTRIBUTES_FN_A query;
  static inline QUERY_CREDENTIALS_ATTRIBUTES_FN_A queryCred;
  static inline SET_CONTEXT_ATTRIBUTES_FN_A setCtx;
  static inline ENCRYPT_MESSAGE_FN encrypt;
  static inline DECRYPT_MESSAGE_FN decrypt;
};

template <class Calls, class Table>
void guardTable(Table* t) {
  DWORD was = 0;
  if (t == nullptr || !VirtualProtect(t, sizeof *t, PAGE_READWRITE, &was)) return;
  if constexpr (std::is_same_v<Table, SecurityFunctionTableW>) {
    guardEntry<&Calls::acquire, true>(t->AcquireCredentialsHandleW);
    guardHandshake<&Calls::init>(t->InitializeSecurityContextW);
    guardEntry<&Calls::query, false>(t->QueryContextAttributesW);
    guardEntry<&Calls::queryCred, false>(t->QueryCredentialsAttributesW);
    guardEntry<&Calls::setCtx, false>(t->SetContextAttributesW);
  } else {
    guardEntry<&Calls::acquire, true>(t->AcquireCredentialsHandleA);
    guardHandshake<&Calls::init>(t->InitializeSecurityContextA);
    guardEntry<&Calls::query, false>(t->QueryContextAttributesA);
    guardEntry<&Calls::queryCred, false>(t->QueryCredentialsAttributesA);
    guardEntry<&Calls::setCtx, false>(t->SetContextAttributesA);
  }
  guardEntry<&Calls::freeCred, true>(t->FreeCredentialsHandle);
  guardEntry<&Calls::deleteCtx, true>(t->DeleteSecurityContext);
  guardEntry<&Calls::control, false>(t->ApplyControlToken);
  guardEntry<&Calls::encrypt, false>(t->EncryptMessage);
  guardEntry<&Calls::decrypt, false>(t->DecryptMessage);
  VirtualProtect(t, sizeof *t, was, &was);
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

void guardSchannel() {
  static const bool done = [] {
    if (underWine()) {
      guardTable<WideCalls>(InitSecurityInterfaceW());
      guardTable<NarrowCalls>(InitSecurityInterfaceA());
    }
    return true;
  }();
  (void)done;
}

namespace {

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

// Schannel hands out the security context of the live connection. With
// verifyHost set, the chain is also checked against roots.
PeerCert readPeerCert(CURL* easy, const std::string& verifyHost, TrustedRoots* roots) {
  PeerCert out;
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_SCHANNEL || info->internals == nullptr)
    return out;
  PCCERT_CONTEXT cert = nullptr;
  // Through the function table, as libcurl calls it (see guardSchannel).
  if (InitSecurityInterfaceW()->QueryContextAttributesW(static_cast<CtxtHandle*>(info->internals),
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
  if (!verifyHost.empty()) {
    out.untrusted = roots != nullptr ? !roots->trusts(cert, verifyHost) : !chainTrusted(nullptr, 0, cert, verifyHost);
  }
  CertFreeCertificateContext(cert);
  return out;
}

}  // namespace enricher
