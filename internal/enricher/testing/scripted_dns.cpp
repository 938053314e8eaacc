/*
 * Runs one thread that polls a UDP socket, parses each packet as a DNS query and sends back a
 * reply built byte by byte. The constructor fills the script and binds the socket before it starts
 * the thread, and nothing changes the script afterwards, so it is read without a lock. The query
 * counts are written by the thread and read by callers, so mu guards them. The destructor raises
 * stop, joins the thread and only then closes the socket that the thread was using.
 */
#include "enricher/testing/scripted_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "enricher/testing/ascii.h"

namespace enricher::testing {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint8_t kNXDomain = 3;

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

struct ScriptedDNS::Impl {
  std::map<std::string, std::vector<std::string>> script;
  mutable std::mutex mu;
  std::map<std::string, int> queries;  // A queries by name
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  // The answer to one query, or "" for a packet that is none.
  std::string answer(const unsigned char* q, size_t n) {
    // The header takes 12 bytes. The top bit of byte 2 marks a response, and bytes 4 and 5 count
    // the questions, of which there must be exactly one.
    if (n < 12 || (q[2] & 0x80) != 0 || get16(q + 4) != 1) return {};
    std::string name;
    size_t at = 12;
    while (at < n && q[at] != 0) {
      const size_t len = q[at];
      // A length with either of its top two bits set is a compression pointer or a reserved form,
      // not a plain label. The second test keeps the label inside the packet.
      if ((len & 0xC0) != 0 || at + 1 + len > n) return {};
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(q + at + 1), len);
      at += 1 + len;
    }
    if (at + 5 > n) return {};
    // The closing zero byte, the type and the class take 5 bytes: for a.test the labels end at 19
    // and the question at 24.
    const size_t questionEnd = at + 5;
    const uint16_t type = get16(q + at + 1);
    name = AsciiLower(name);

    std::string ip;
    bool known = false;
    if (auto it = script.find(name); it != script.end() && !it->second.empty()) {
      known = true;
      if (type == kTypeA) {
        std::lock_guard<std::mutex> lock(mu);
        // The count before this query picks the answer, capped at the last index: with two
        // answers, three queries take indices 0, 1 and 1.
        const size_t i = static_cast<size_t>(queries[name]++);
        ip = it->second[std::min(i, it->second.size() - 1)];
      }
    }
    std::string out(reinterpret_cast<const char*>(q), 2);  // the query's id
    // 0x84 sets the response and authoritative bits, and 0x79 keeps the query's opcode and RD, so
    // a standard query with RD set gives 0x85.
    out.push_back(static_cast<char>(0x84 | (q[2] & 0x79)));  // an authoritative answer, RD kept
    out.push_back(static_cast<char>(0x80 | (known ? 0 : kNXDomain)));
    put16(out, 1);
    put16(out, ip.empty() ? 0 : 1);
    put16(out, 0);
    put16(out, 0);
    out.append(reinterpret_cast<const char*>(q + 12), questionEnd - 12);
    if (!ip.empty()) {
      in_addr a{};
      ::inet_pton(AF_INET, ip.c_str(), &a);
      // The two top bits mark a compression pointer, and the rest is offset 12, where the question
      // starts in the reply too.
      put16(out, 0xC00C);  // the question's name
      put16(out, kTypeA);
      put16(out, 1);
      put16(out, 0);
      put16(out, 0);  // TTL 0
      put16(out, 4);
      out.append(reinterpret_cast<const char*>(&a), 4);
    }
    return out;
  }

  void serve() {
    unsigned char buf[1500];
    while (!stop.load()) {
      // The timeout of 50 ms lets the loop notice stop without a packet arriving; the destructor's
      // join waits on this.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) continue;
      const std::string reply = answer(buf, static_cast<size_t>(n));
      if (!reply.empty())
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }
};

ScriptedDNS::ScriptedDNS(std::map<std::string, std::vector<std::string>> script, int port)
    : impl_(new Impl) {
  for (auto& [name, answers] : script) impl_->script[AsciiLower(name)] = std::move(answers);
  impl_->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (impl_->fd < 0 || ::bind(impl_->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (impl_->fd >= 0) ::close(impl_->fd);
    impl_->fd = -1;
    return;
  }
  impl_->port = ntohs(a.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

ScriptedDNS::~ScriptedDNS() {
  impl_->stop.store(true);
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

bool ScriptedDNS::Running() const { return impl_->fd >= 0; }
int ScriptedDNS::Port() const { return impl_->port; }

int ScriptedDNS::Queries(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->queries.find(AsciiLower(name));
  return it == impl_->queries.end() ? 0 : it->second;
}

}  // namespace enricher::testing
