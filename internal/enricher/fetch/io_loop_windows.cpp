// The I/O loop's Windows half. libcurl names the sockets it waits on
// (CURLMOPT_SOCKETFUNCTION); the thread selects over exactly those and a
// wake-up socket, and hands libcurl the ready ones. curl_multi_poll and
// curl_multi_perform instead touch every transfer's socket on each wake-up, a
// few Winsock calls each; under Wine every such call is a round trip to
// wineserver, so the cost of a wake-up grew with the transfers in flight.

#include "enricher/fetch/io_loop.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

namespace enricher {
namespace {

// Under Wine every receive is a round trip to wineserver, which serves all
// threads of the process one request at a time: read a page in a few large
// pieces rather than in libcurl's default 16 KB ones.
constexpr long kReadBufferBytes = 256 * 1024;

// Before each new transfer libcurl checks every idle connection of the
// transfer's bundle for life with a zero-timeout poll, and all connections
// through one proxy or one connect-to target share a bundle. Under Wine each
// poll is a wineserver round trip (about 50 us, serialised), so 256 idle
// connections cost over 10 ms per fetch. A crawl reuses a connection only for
// the next page of the same site, soon after; 32 idle connections, shared out
// among the I/O loops, keep that (measured on 64 workers: no slower than 64
// over HTTPS, and fewer polls per fetch).
constexpr long kMaxIdleConns = 32;

// Winsock's fd_set is a count followed by that many sockets, and select
// reads as many as the count says: a vector laid out the same way holds a
// set of any size, where the declared type stops at FD_SETSIZE (64).
class SocketSet {
 public:
  void clear() { slots_.assign(1, 0); }
  void add(SOCKET s) { slots_.push_back(s); }
  bool empty() const { return slots_.size() <= 1; }
  fd_set* get() {
    u_int count = static_cast<u_int>(slots_.size() - 1);
    slots_[0] = 0;
    std::memcpy(&slots_[0], &count, sizeof count);
    return reinterpret_cast<fd_set*>(slots_.data());
  }
  // After select: the sockets it left in the set.
  size_t readyCount() const {
    u_int count = 0;
    std::memcpy(&count, &slots_[0], sizeof count);
    return count;
  }
  SOCKET ready(size_t i) const { return slots_[i + 1]; }

 private:
  static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET), "fd_set is a count and an array");
  std::vector<SOCKET> slots_{0};
};

}  // namespace

struct IOLoop::Events {
  SOCKET wakeSock = INVALID_SOCKET;  // a UDP socket connected to itself
  std::unordered_map<curl_socket_t, int> watched;  // socket -> CURL_POLL_IN/OUT/INOUT
  bool timerSet = false;
  Clock::time_point timerAt{};
  // Every Winsock call is a wineserver round trip under Wine, so workers
  // handing over transfers while a wake-up is on its way send no other: one
  // byte at most is pending, and one receive takes it. The flag is cleared
  // before the queues are next taken, so a hand-over after that sends again.
  std::atomic<bool> wakePending{false};
  // Memory ran out in a callback: the loop fails once libcurl has returned.
  bool outOfMemory = false;

  ~Events() {
    if (wakeSock != INVALID_SOCKET) closesocket(wakeSock);
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Events*>(user);
    if (what == CURL_POLL_REMOVE) {
      self->watched.erase(s);
      return 0;
    }
    try {
      self->watched[s] = what;
    } catch (const std::bad_alloc&) {
      self->outOfMemory = true;  // no exception may pass through libcurl
    }
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<Events*>(user);
    self->timerSet = timeoutMs >= 0;
    if (self->timerSet) self->timerAt = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
  }

  void drainWakeups() {
    char buf[64];
    recv(wakeSock, buf, sizeof buf, 0);
    wakePending.store(false);
  }
};

void IOLoop::EventsDeleter::operator()(Events* e) const { delete e; }

// One loop per two cores, at most eight. Each Winsock call of a loop waits
// for its answer from wineserver under Wine, and a loop's select costs more
// the more sockets it holds: more loops, each with fewer transfers, keep more
// calls under way (64 workers, 500 sites over HTTP on 15 cores: 3.0 s with
// three loops, about 1.8 s with eight).
int IOLoop::defaultCount(unsigned cores) { return static_cast<int>(std::clamp(cores / 2, 1u, 8u)); }

long IOLoop::MaxIdleConnections() { return kMaxIdleConns; }

void IOLoop::TuneTransfer(CURL* easy) { curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadBufferBytes); }

void IOLoop::bindTransfer(CURL*) {}

bool IOLoop::setupEvents() {
  std::unique_ptr<Events, EventsDeleter> ev(new Events);
  ev->wakeSock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (ev->wakeSock == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long nonBlocking = 1;
  if (bind(ev->wakeSock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(ev->wakeSock, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      connect(ev->wakeSock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ioctlsocket(ev->wakeSock, FIONBIO, &nonBlocking) != 0) {
    return false;
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Events::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, ev.get());
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Events::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, ev.get());
  events_ = std::move(ev);
  return true;
}

void IOLoop::runEvents() {
  Events& ev = *events_;
  SocketSet readers, writers, errors;
  std::vector<std::pair<curl_socket_t, int>> ready;
  int running = 0;
  while (takeQueues()) {
    long long waitMs = 1000;
    if (ev.timerSet) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ev.timerAt - Clock::now()).count();
      waitMs = std::clamp<long long>(left, 0, 1000);
    }
    readers.clear();
    writers.clear();
    errors.clear();
    readers.add(ev.wakeSock);
    for (const auto& [s, what] : ev.watched) {
      if (what & CURL_POLL_IN) readers.add(s);
      if (what & CURL_POLL_OUT) writers.add(s);
      errors.add(s);  // where Winsock reports a failed connect
    }
    timeval tv{static_cast<long>(waitMs / 1000), static_cast<long>((waitMs % 1000) * 1000)};
    int n = select(0, readers.get(), writers.empty() ? nullptr : writers.get(),
                   errors.empty() ? nullptr : errors.get(), &tv);
    if (n > 0) {
      ready.clear();
      auto mark = [&ready](curl_socket_t s, int flag) {
        for (auto& r : ready) {
          if (r.first == s) {
            r.second |= flag;
            return;
          }
        }
        ready.emplace_back(s, flag);
      };
      for (size_t i = 0; i < readers.readyCount(); ++i) {
        if (readers.ready(i) == ev.wakeSock) {
          ev.drainWakeups();
        } else {
          mark(readers.ready(i), CURL_CSELECT_IN);
        }
      }
      if (!writers.empty())
        for (size_t i = 0; i < writers.readyCount(); ++i) mark(writers.ready(i), CURL_CSELECT_OUT);
      if (!errors.empty())
        for (size_t i = 0; i < errors.readyCount(); ++i) mark(errors.ready(i), CURL_CSELECT_ERR);
      for (const auto& [s, flags] : ready) curl_multi_socket_action(multi_, s, flags, &running);
    } else if (n == SOCKET_ERROR) {
      // Not expected (libcurl removes a socket before closing it); rather
      // than spin on a set that select refuses, pause and let libcurl's
      // timeouts run, so that transfers still end at their limits.
      Sleep(1);
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (ev.timerSet && Clock::now() >= ev.timerAt) {
      ev.timerSet = false;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (ev.outOfMemory) throw std::bad_alloc();
    reapDone();
  }
  abandonAll();
}

void IOLoop::wakeEvents() {
  if (events_->wakePending.exchange(true)) return;
  char one = 1;
  send(events_->wakeSock, &one, 1, 0);
}

// Under Wine every idle connection of a bundle costs a wineserver round trip
// before each new transfer (see kMaxIdleConns): the cap stays where it is.
void IOLoop::capConnections() {}

}  // namespace enricher
