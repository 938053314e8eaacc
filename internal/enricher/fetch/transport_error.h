#ifndef GLEANWRIGHT_ENRICHER_FETCH_TRANSPORT_ERROR_H_
#define GLEANWRIGHT_ENRICHER_FETCH_TRANSPORT_ERROR_H_

// What a failed transfer means: libcurl's result and the socket layer's error
// number turned into a FetchError of the right kind. Plain functions, safe to
// call from any thread.

#include <curl/curl.h>

#include "enricher/fetch/fetch_error.h"
#include "enricher/fetch/transfer.h"

namespace enricher {

// The error of a transfer that ended with code. Its kind and text never come
// from the host name (a name such as "timeout-shop.example" must not decide
// the class); detail keeps libcurl's words (errbuf, else its text for code).
//
// osErrno is the socket layer's error number (CURLINFO_OS_ERRNO); proxyStatus
// is the proxy's answer to CONNECT (0 when none came): anything but 2xx is the
// proxy's complete refusal, final however the transport then reports the end
// of the tunnel.
FetchError transportError(CURLcode code, long osErrno, long proxyStatus, const char* errbuf);

// transportError for a finished hop, with what its easy handle reports.
FetchError transferError(const Transfer& t);

// Whether a finished hop failed because this process ran out of file
// descriptors rather than because of the site (never on Windows).
bool failedForWantOfDescriptors(const Transfer& t);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_TRANSPORT_ERROR_H_
