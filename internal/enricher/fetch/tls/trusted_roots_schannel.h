#ifndef GLEANWRIGHT_ENRICHER_FETCH_TLS_TRUSTED_ROOTS_SCHANNEL_H_
#define GLEANWRIGHT_ENRICHER_FETCH_TLS_TRUSTED_ROOTS_SCHANNEL_H_

// The client's own check of server chains with Schannel (see TrustedRoots in
// peer_cert.h): libcurl leaves that check to Schannel, and not every Schannel
// does it (Wine's accepts any chain), so the client asks crypt32 itself.
// Windows only; safe to call from any thread.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>  // before windows.h, as libcurl's header includes it
#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <string>

#include "enricher/fetch/tls/peer_cert.h"

namespace enricher {

// The system's roots when caFile is empty, else the certificates of the PEM
// bundle at caFile, which are then the only ones trusted. Null when the bundle
// cannot be read or holds no certificate.
std::shared_ptr<TrustedRoots> LoadTrustedRoots(const std::string& caFile);

// Whether cert's chain passes the SSL policy for host (name included) against
// roots; null roots: the system's roots and chain engine, without memory.
bool trustsChain(TrustedRoots* roots, PCCERT_CONTEXT cert, const std::string& host);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_TLS_TRUSTED_ROOTS_SCHANNEL_H_
