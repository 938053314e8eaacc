#include "enricher/fetch/dns_alias.h"

#include <ares.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "enricher/text/text.h"
#include "platform/socket.h"


namespace enricher {
namespace {

using Clock = std::chrono::steady_clock;

struct CanonState {
  bool done = false;
  std::string name;
};

std::string canonicalFrom(const std::string& queried, const ares_addrinfo* ai) {
  std::string current = asciiLower(queried);
  while (!current.empty() && current.back() == '.') current.pop_back();
  // Follow the alias chain from the queried name, whatever order the records came in.
  for (int hops = 0; hops < 16; ++hops) {
    bool moved = false;
    for (const ares_addrinfo_cname* c = ai->cnames; c != nullptr; c = c->next) {
      if (c->alias == nullptr || c->name == nullptr) continue;
      std::string alias = asciiLower(c->alias);
      while (!alias.empty() && alias.back() == '.') alias.pop_back();
      if (alias == current) {
        current = asciiLower(c->name);
        while (!current.empty() && current.back() == '.') current.pop_back();
        moved = true;
        break;
      }
    }
    if (!moved) break;
  }
  return current;
}

void onCanonical(void* arg, int status, int, ares_addrinfo* ai) {
  auto* st = static_cast<CanonState*>(arg);
  st->done = true;
  if (status == ARES_SUCCESS && ai != nullptr && ai->nodes != nullptr) {
    st->name = canonicalFrom(ai->name != nullptr ? ai->name : "", ai);
  }
  if (ai != nullptr) ares_freeaddrinfo(ai);
}

// A channel for one lookup through dnsServer ("" for the system's resolvers).
// A new c-ares channel reads the system's resolver configuration (on Windows
// the network adapters and the registry: under Wine dozens of wineserver
// requests, which serve every thread one at a time), while a copy of a
// configured channel takes its servers as given. So one channel per server
// is configured once, kept for the process, and only copied afterwards.
// Returns false when no channel can be made.
bool newLookupChannel(const std::string& dnsServer, ares_channel* out) {
  static std::mutex mu;
  static auto* templates = new std::map<std::string, ares_channel>();  // never freed: lives with the process
  std::lock_guard<std::mutex> lock(mu);
  auto it = templates->find(dnsServer);
  if (it == templates->end()) {
    ares_channel channel = nullptr;
    ares_options opts{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    opts.timeout = 700;  // per try; the deadline bounds the whole lookup
    opts.tries = 3;
    if (ares_init_options(&channel, &opts, mask) != ARES_SUCCESS) return false;
    if (!dnsServer.empty() && ares_set_servers_ports_csv(channel, dnsServer.c_str()) != ARES_SUCCESS) {
      ares_destroy(channel);
      return false;
    }
    it = templates->emplace(dnsServer, channel).first;
  }
  return ares_dup(out, it->second) == ARES_SUCCESS;
}

}  // namespace

std::string lookupCanonicalName(std::stop_token cancel, const std::string& host,
                                std::chrono::steady_clock::time_point deadline,
                                const std::string& dnsServer) {
  static const int init = ares_library_init(ARES_LIB_INIT_ALL);
  if (init != ARES_SUCCESS || host.empty()) return {};
  ares_channel channel = nullptr;
  if (!newLookupChannel(dnsServer, &channel)) return {};
  CanonState st;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_CANONNAME | ARES_AI_NOSORT;
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, &onCanonical, &st);
  while (!st.done) {
    auto now = Clock::now();
    if (cancel.stop_requested() || now >= deadline) {
      ares_cancel(channel);  // runs the callback with ARES_ECANCELLED
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    platform::SocketWait waits[ARES_GETSOCK_MAXNUM];
    size_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool read = ARES_GETSOCK_READABLE(bits, i);
      const bool write = ARES_GETSOCK_WRITABLE(bits, i);
      if (!read && !write) continue;
      waits[n] = platform::SocketWait{};
      waits[n].socket = static_cast<uintptr_t>(socks[i]);
      waits[n].read = read;
      waits[n].write = write;
      ++n;
    }
    // Wake at least every 50 ms to notice a stop; never sleep past the deadline.
    long waitMs = 50;
    timeval maxtv{0, 50000}, tv{};
    if (timeval* t = ares_timeout(channel, &maxtv, &tv))
      waitMs = std::min<long>(waitMs, t->tv_sec * 1000 + t->tv_usec / 1000);
    waitMs = std::min<long>(waitMs, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()));
    if (waitMs < 0) waitMs = 0;
    if (platform::WaitForSockets(waits, n, static_cast<int>(waitMs)) <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      const auto fd = static_cast<ares_socket_t>(waits[i].socket);
      ares_socket_t r = waits[i].readable ? fd : ARES_SOCKET_BAD;
      ares_socket_t w = waits[i].writable ? fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
  ares_destroy(channel);
  return st.done ? st.name : std::string();
}

}  // namespace enricher
