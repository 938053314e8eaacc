#include "enricher/testing/dns_server.h"

#include "enricher/testing/spawn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace enricher::testing {
namespace {

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// Sends one query for "probe.invalid" and waits briefly for any answer.
bool answers(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                 5, 'p', 'r', 'o', 'b', 'e', 7, 'i', 'n', 'v', 'a', 'l', 'i', 'd', 0,
                                 0, 1, 0, 1};
  ::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  // The reply is not read, so a refusal counts as an answer too. The wait of up to 100 ms also
  // paces the constructor's loop.
  bool ok = ::poll(&p, 1, 100) > 0;
  ::close(fd);
  return ok;
}

}  // namespace

TestDNS::TestDNS(const std::vector<std::string>& options) {
  if (::access(kDnsmasq, X_OK) != 0) return;
  // dnsmasq listens on the port over TCP too, where the number that was free
  // for UDP may be taken by a connection: then it exits at once, and another
  // port is tried.
  for (int attempt = 0; attempt < 8 && pid_ <= 0; ++attempt) {
    port_ = unusedLoopbackPort(SOCK_DGRAM);
    std::vector<std::string> args = {kDnsmasq, "--no-daemon", "--port=" + std::to_string(port_),
                                     "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                                     "--no-hosts", "--user=root", "--cache-size=0", "--log-facility=/dev/null"};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = Spawn(kDnsmasq, args, {}, {ChildFd::File(2, "/dev/null")});
    if (pid_ <= 0) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // If the five seconds run out while the child still lives, pid_ stays positive: no further
    // attempt is made, and the destructor stops it.
    while (std::chrono::steady_clock::now() < until) {
      if (answers(port_)) {
        running_ = true;
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped, so its pid must not be signalled later; -1 also lets the next
        // attempt start.
        pid_ = -1;
        break;
      }
    }
  }
}

TestDNS::~TestDNS() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string TestDNS::Address() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace enricher::testing
