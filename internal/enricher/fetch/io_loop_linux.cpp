// The I/O loop's Linux half: the thread waits in epoll for the sockets
// libcurl names and for an eventfd that workers write to hand it work.

#include "enricher/fetch/io_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <vector>

namespace enricher {

struct IOLoop::Events {
  int epollFd = -1;
  int wakeFd = -1;
  bool timerSet = false;
  Clock::time_point timerAt{};
  // What this loop's epoll holds, by descriptor number. libcurl may name a
  // socket for removal after it has closed it, when another loop may already
  // have the number for a new socket, so a removal makes no system call: the
  // socket is only marked unwanted, and is taken out of the epoll when it next
  // reports an event (so still registered, so still this loop's) or drops out
  // by itself when closed. A socket closed here (onClose) is held no longer.
  enum Held : uint8_t { kNotHeld = 0, kWatched = 1, kUnwanted = 2 };
  std::vector<uint8_t> held;
  // Memory ran out in a callback: the loop fails once libcurl has returned.
  bool outOfMemory = false;

  ~Events() {
    if (epollFd >= 0) close(epollFd);
    if (wakeFd >= 0) close(wakeFd);
  }

  uint8_t state(curl_socket_t s) const {
    return s >= 0 && static_cast<size_t>(s) < held.size() ? held[s] : static_cast<uint8_t>(kNotHeld);
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Events*>(user);
    if (what == CURL_POLL_REMOVE) {
      if (self->state(s) == kWatched) self->held[s] = kUnwanted;
      return 0;
    }
    if (s < 0) return 0;
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = s;
    // A socket closed without passing onClose drops out of the epoll by
    // itself, so a number still marked may need adding again.
    if (self->state(s) != kNotHeld) {
      if (epoll_ctl(self->epollFd, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT)
        epoll_ctl(self->epollFd, EPOLL_CTL_ADD, s, &ev);
    } else if (epoll_ctl(self->epollFd, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST) {
      epoll_ctl(self->epollFd, EPOLL_CTL_MOD, s, &ev);
    }
    if (static_cast<size_t>(s) >= self->held.size()) {
      try {
        self->held.resize(static_cast<size_t>(s) + 64, kNotHeld);
      } catch (const std::bad_alloc&) {
        // No exception may pass through libcurl; the socket stays watched,
        // unmarked, and the loop fails as soon as libcurl returns.
        self->outOfMemory = true;
        return 0;
      }
    }
    self->held[s] = kWatched;
    return 0;
  }

  // An event for a socket libcurl no longer wants: out of the epoll now.
  bool dropIfUnwanted(int s) {
    if (state(s) != kUnwanted) return false;
    epoll_ctl(epollFd, EPOLL_CTL_DEL, s, nullptr);
    held[s] = kNotHeld;
    return true;
  }

  // libcurl closes the loop's connections through here (CURLOPT_CLOSESOCKETFUNCTION),
  // always on the loop's thread; closing takes the socket out of the epoll.
  static int onClose(void* user, curl_socket_t s) {
    auto* self = static_cast<Events*>(user);
    if (self->state(s) != kNotHeld) self->held[s] = kNotHeld;
    return close(s);
  }

  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<Events*>(user);
    self->timerSet = timeoutMs >= 0;
    if (self->timerSet) self->timerAt = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
  }
};

void IOLoop::EventsDeleter::operator()(Events* e) const { delete e; }

// One loop per two cores, at most sixteen. Each new HTTPS connection costs
// its loop a handshake (key exchange, the chain's signatures, a TLS context
// of its own), and a crawl opens one for nearly every page: at a thousand
// workers a loop per four cores is busy all the time with them, while the
// workers wait. A loop costs a thread and its share of the idle connections.
int IOLoop::defaultCount(unsigned cores) { return static_cast<int>(std::clamp(cores / 2, 1u, 16u)); }

long IOLoop::MaxIdleConnections() { return 256; }

void IOLoop::TuneTransfer(CURL*) {}

void IOLoop::bindTransfer(CURL* easy) {
  if (!events_) return;
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Events::onClose);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, events_.get());
}

bool IOLoop::setupEvents() {
  std::unique_ptr<Events, EventsDeleter> ev(new Events);
  ev->epollFd = epoll_create1(EPOLL_CLOEXEC);
  ev->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ev->epollFd < 0 || ev->wakeFd < 0) return false;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = ev->wakeFd;
  if (epoll_ctl(ev->epollFd, EPOLL_CTL_ADD, ev->wakeFd, &wake) != 0) return false;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Events::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, ev.get());
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Events::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, ev.get());
  events_ = std::move(ev);
  return true;
}

void IOLoop::runEvents() {
  Events& ev = *events_;
  epoll_event events[128];
  int running = 0;
  while (takeQueues()) {
    int waitMs = 1000;
    if (ev.timerSet) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ev.timerAt - Clock::now()).count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }
    int n = epoll_wait(ev.epollFd, events, 128, waitMs);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == ev.wakeFd) {
        uint64_t v;
        while (read(ev.wakeFd, &v, sizeof v) > 0) {
        }
        continue;
      }
      if (ev.dropIfUnwanted(events[i].data.fd)) continue;
      int flags = 0;
      if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi_, events[i].data.fd, flags, &running);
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
  uint64_t one = 1;
  ssize_t w = write(events_->wakeFd, &one, sizeof one);
  (void)w;
}

// libcurl's cap counts the connections in use too, and closes the oldest idle
// one past it. At the bare idle limit a thousand running transfers would
// leave no room to keep one for a site's next page; and the sites that are
// done leave an idle connection each, which at that pace push a running
// site's out before its next page. So each running transfer may also keep one
// idle connection (the open-file budget allows for it).
void IOLoop::capConnections() {
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(idleLimit_ + 2 * active_.size()));
}

}  // namespace enricher
