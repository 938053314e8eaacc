#include "enricher/fetch/tls/peer_cert.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <cstdint>
#include <tuple>
#include <type_traits>

#include "enricher/fetch/tls/trusted_roots_schannel.h"
#include "platform/utf16.h"

namespace enricher {
namespace {

std::string issuerAttr(PCCERT_CONTEXT cert, const char* oid) {
  wchar_t buf[512];
  DWORD n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG,
                               const_cast<char*>(oid), buf, 512);
  return n > 1 ? platform::Narrow(buf) : std::string();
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

void InitTLSLibrary() {
  static const bool done = [] {
    if (underWine()) {
      guardTable<WideCalls>(InitSecurityInterfaceW());
      guardTable<NarrowCalls>(InitSecurityInterfaceA());
    }
    return true;
  }();
  (void)done;
}

bool PeerCertBeforeRequest() { return true; }

// Schannel hands out the security context of the live connection. With
// verifyHost set, the chain is also checked against roots.
PeerCert readPeerCert(CURL* easy, const std::string& verifyHost, TrustedRoots* roots) {
  PeerCert out;
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_SCHANNEL || info->internals == nullptr)
    return out;
  PCCERT_CONTEXT cert = nullptr;
  // Through the function table, as libcurl calls it (see InitTLSLibrary).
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
  if (!verifyHost.empty()) out.untrusted = !trustsChain(roots, cert, verifyHost);
  CertFreeCertificateContext(cert);
  return out;
}

}  // namespace enricher
