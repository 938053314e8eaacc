#ifndef GLEANWRIGHT_ENRICHER_FETCH_TRANSFER_H_
#define GLEANWRIGHT_ENRICHER_FETCH_TRANSFER_H_

// One hop of a request as libcurl runs it: the easy handle, what its header
// and body callbacks gather on the I/O thread, and its completion.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "enricher/fetch/body_decoder.h"
#include "enricher/fetch/headers.h"
#include "enricher/fetch/tls/peer_cert.h"
#include "enricher/fetch/waiter.h"
#include "platform/sync.h"

namespace enricher {

// Easy handles of finished fetches, reset and handed to the next ones. Shared
// by the client and its transfers, since a transfer the I/O thread finishes
// after its worker gave up may be freed last. Safe for concurrent use.
class EasyPool {
 public:
  // The room for every idle handle is taken up front: giveBack runs in a
  // transfer's destructor, often on an I/O thread, and must not allocate.
  EasyPool() { idle_.reserve(kMaxIdle); }
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  ~EasyPool();

  // A reset idle handle, or a new one.
  CURL* take();
  // Keeps e for a later fetch (up to a cap), else frees it. e must no longer
  // be in a multi handle. Allocates nothing.
  void giveBack(CURL* e) noexcept;

 private:
  static constexpr size_t kMaxIdle = 256;
  platform::SlimMutex mu_;
  std::vector<CURL*> idle_;
};

// Why the I/O thread gave a transfer up without libcurl's verdict: memory ran
// out on that thread while it worked on the transfer, or the thread's loop
// itself failed (it then gives up every transfer it holds or is handed).
enum class IOFault : uint8_t { kNone, kOutOfMemory, kLoopFailed };

// One hop of a request: the easy handle, what the I/O thread fills in while
// it runs, and its completion. Shared between the waiting worker and the I/O
// thread, so that either may let go first: a worker that gives up on a stuck
// transfer, or sees it done before the I/O thread's wake-up, leaves nothing
// behind that the I/O thread still touches.
struct Transfer {
  Transfer(std::shared_ptr<EasyPool> pool, WaiterPtr w)
      : easy(pool->take()), waiter(std::move(w)), pool_(std::move(pool)) {}
  ~Transfer() { pool_->giveBack(easy); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  uint64_t id = 0;
  CURL* const easy;
  bool drainRetryable = false;
  bool https = false;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Filled on the I/O thread while the transfer runs.
  int status = 0;
  HeaderMap headers;
  std::string lastHeader;
  bool headersDone = false;
  bool http1 = false;           // the response head came over HTTP/1.x
  bool closeDelimited = false;  // the body ends only where the connection ends
  size_t headerBytes = 0;   // every header line of this hop, interim answers included
  size_t trailerBytes = 0;  // lines after the header block (trailers)
  bool headersTooLarge = false;
  // Set on a later hop of a chain that began at a public address, and on
  // every hop of a crawl that did: a connection into a private network is
  // refused before the request.
  bool refusePrivatePeer = false;
  bool peerRefused = false;     // a connection made or reused was refused before the request
  bool connectRefused = false;  // a connection was refused before it was made
  std::string refusedPeer;
  // The address of the first connection this hop tried, whether or not it
  // was made: a refused port tells where the name led as well.
  bool triedPeer = false;
  bool triedPublicPeer = false;
  bool drain = false;
  size_t drained = 0;
  bool stoppedByUs = false;
  std::optional<BodyDecoder> decoder;
  bool certRead = false;
  PeerCert cert;
  std::string verifyHost;  // set when the client must check the chain itself
  TrustedRoots* roots = nullptr;  // what it checks against (null: the system's roots)

  // Completion, handed back to the waiting caller under the waiter's lock.
  const WaiterPtr waiter;
  bool done = false;
  bool aborted = false;
  CURLcode result = CURLE_OK;
  IOFault fault = IOFault::kNone;

 private:
  std::shared_ptr<EasyPool> pool_;
};

using TransferPtr = std::shared_ptr<Transfer>;

// Points t's easy handle at t: its error buffer, its header and body
// callbacks, the check before each request, and CURLINFO_PRIVATE.
//
// The header callback keeps the head (interim answers replaced by the final
// one, folded lines joined, names canonical) and ends the transfer past
// 256 KB of header lines or 64 KB of trailer lines; it reads the peer
// certificate with the first line over TLS. Once the head is complete the
// body goes to a decoder, or, for a redirect and (with drainRetryable) an
// answer worth another attempt, is read up to 4,096 bytes and dropped.
// With refusePrivatePeer set, a connection into a private network is refused
// twice over: before it is made (by the address it is about to connect to)
// and before each request (by the address of the connection made or
// reused). And where the TLS library asks for it
// (PeerCertBeforeRequest) the certificate is read and checked there.
void attachTransfer(Transfer* t);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_TRANSFER_H_
