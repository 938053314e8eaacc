/*
 * Runs one accept thread and one thread for each accepted connection, which completes any TLS
 * handshake, reads the request head, picks a handler by path and closes the socket when the
 * handler is done. The mutex guards the handler table, the hit counts, the open descriptors and
 * the thread list, while the atomic stop flag is read without it. Waits for input poll in 50 ms
 * slices to notice that flag; calls that block inside a read or write are woken by the destructor
 * shutting the sockets down.
 */
#include "enricher/testing/fault_server.h"

#include "enricher/testing/ascii.h"
#include "enricher/testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace enricher::testing {
namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

}  // namespace

std::string FaultServer::Response(int status,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::string_view body) {
  // Content-Length and Connection are added here, so headers should not hold them. A status that
  // reason() does not list goes out with the word "Status".
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

struct FaultServer::Impl {
  SSL_CTX* tls = nullptr;  // null: plain TCP
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::map<std::string, FaultHandler> handlers;
  std::map<std::string, int> hits;
  // Connections still being served, which the destructor shuts down to wake their threads.
  std::set<int> openFds;
  std::vector<std::thread> threads;
  std::thread acceptThread;

  class Conn : public FaultConn {
   public:
    Conn(Impl* s, int fd) : server_(s), fd_(fd) {}
    // SSL_set_fd leaves the descriptor with its owner, so this does not close the socket;
    // serveConn does. Over plain TCP ssl_ is null, which SSL_free ignores.
    ~Conn() override { SSL_free(ssl_); }
    const std::string& Path() const override { return path_; }
    const std::string& Host() const override { return host_; }
    const std::string& RawRequest() const override { return raw_; }

    bool Send(std::string_view bytes) override {
      while (!bytes.empty()) {
        if (server_->stopping) return false;
        if (ssl_ != nullptr) {
          // SSL_write takes an int length, so a larger buffer goes out in pieces of at most 1 <<
          // 30 bytes.
          int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)));
          if (n <= 0) return false;
          bytes.remove_prefix(static_cast<size_t>(n));
          continue;
        }
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }

    void Reset() override {
      // Lingering for zero seconds turns the close in serveConn into a reset that drops unsent
      // data, so the peer sees the reset only after the handler has returned.
      linger lg{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::shutdown(fd_, SHUT_RD);
    }

    void CloseNotify() override {
      // A single call sends our alert and does not wait for the peer's.
      if (ssl_ != nullptr) SSL_shutdown(ssl_);
    }

    // Reads raw bytes even over TLS: nothing is read after a stall, so the
    // records need no decrypting.
    void Stall() override {
      char buf[512];
      while (!server_->stopping) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r < 0 && errno != EINTR) return;
        if (r > 0) {
          ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
          if (n <= 0) return;  // peer closed
        }
      }
    }

    // Completes the TLS handshake when the server speaks TLS. The socket's
    // receive timeout bounds a client that never finishes it.
    bool handshake() {
      // ssl_ stays null here, which is how the other methods recognise plain TCP.
      if (server_->tls == nullptr) return true;
      timeval tv{10, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssl_ = SSL_new(server_->tls);
      SSL_set_fd(ssl_, fd_);
      return SSL_accept(ssl_) == 1;
    }

    // Reads the request head; false when the peer sends none.
    bool readRequest() {
      char buf[4096];
      while (raw_.find("\r\n\r\n") == std::string::npos) {
        // The size is checked before each read, so raw_ can pass 65536 by up to one buffer. Bytes
        // that arrive together with the head are kept in raw_ too.
        if (server_->stopping || raw_.size() > 65536) return false;
        // Bytes that OpenSSL has already decrypted no longer show in poll. After 4096 bytes of a
        // 10000-byte record are read, 5904 are pending, and polling first could wait for input
        // that never comes.
        if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
          pollfd p{fd_, POLLIN, 0};
          int r = ::poll(&p, 1, 50);
          if (r < 0 && errno != EINTR) return false;
          if (r <= 0) continue;
        }
        ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        raw_.append(buf, static_cast<size_t>(n));
      }
      size_t sp1 = raw_.find(' ');
      size_t sp2 = raw_.find(' ', sp1 + 1);
      if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
      // "GET /a?x=1 HTTP/1.1" has its spaces at 3 and 10, giving "/a?x=1" and then "/a". For
      // CONNECT this is the host:port target.
      path_ = raw_.substr(sp1 + 1, sp2 - sp1 - 1);
      if (auto q = path_.find('?'); q != std::string::npos) path_.resize(q);
      std::string low = AsciiLower(raw_);
      // The leading line break keeps "X-Host:" from matching; the pattern is 7 characters long,
      // hence h + 7.
      if (auto h = low.find("\r\nhost:"); h != std::string::npos) {
        size_t start = h + 7;
        size_t end = low.find("\r\n", start);
        std::string v = low.substr(start, end - start);
        v.erase(0, v.find_first_not_of(" \t"));
        if (auto c = v.find(':'); c != std::string::npos) v.resize(c);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
        host_ = v;
      }
      return true;
    }

   private:
    Impl* server_;
    int fd_;
    SSL* ssl_ = nullptr;
    std::string raw_, path_, host_;
  };

  void serveConn(int fd) {
    Conn c(this, fd);
    if (c.handshake() && c.readRequest()) {
      FaultHandler h;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Counted before the handler runs, so a client that has its answer finds it in Hits.
        // Failed handshakes and incomplete heads are not counted, and requests caught by "*" count
        // under their own path.
        hits[c.Path()]++;
        auto it = handlers.find(c.Path());
        if (it == handlers.end()) it = handlers.find("*");
        if (it != handlers.end()) h = it->second;
      }
      if (h) {
        // The handler is a copy and runs without the lock: it may stall for long, or call Hits,
        // which takes the same mutex.
        h(c);
      } else {
        c.Send(Response(404, {}, "not found"));
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      // Erased before the close, because the system may reuse the number at once and the
      // destructor must not shut down a stranger's socket.
      openFds.erase(fd);
    }
    ::close(fd);
  }

  void start();

  void acceptLoop() {
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r <= 0) continue;
      int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu);
      // The stop flag may have been set since the loop tested it; such a connection gets no
      // thread.
      if (stopping) {
        ::close(fd);
        break;
      }
      openFds.insert(fd);
      threads.emplace_back([this, fd] { serveConn(fd); });
    }
  }
};

FaultServer::FaultServer() : impl_(new Impl) { impl_->start(); }

FaultServer::FaultServer(const CertKey& cert) : impl_(new Impl) {
  // Set before start(), since connection threads read tls without a lock.
  impl_->tls = NewServerContext(cert);
  impl_->start();
}

void FaultServer::Impl::start() {
  // OpenSSL writes to a TLS connection with write(2): a client that hangs up
  // on a long answer must end that answer, not the test process.
  std::signal(SIGPIPE, SIG_IGN);
  listenFd = BindLoopback(SOCK_STREAM, &port);
  if (listenFd < 0) {
    std::fprintf(stderr, "fault server: cannot listen on loopback\n");
    std::abort();
  }
  acceptThread = std::thread([this] { acceptLoop(); });
}

FaultServer::~FaultServer() {
  impl_->stopping = true;
  // Joined first, so that no connection is added after the sweep below.
  impl_->acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
    // The threads are joined outside the lock, because each needs it to erase its descriptor
    // before it ends.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  ::close(impl_->listenFd);
  SSL_CTX_free(impl_->tls);
}

void FaultServer::Handle(const std::string& path, FaultHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Replaces an earlier handler for the path; requests already running keep their copy.
  impl_->handlers[path] = std::move(handler);
}

int FaultServer::Port() const { return impl_->port; }

std::string FaultServer::ConnectTo(const std::string& host) const {
  return host + (impl_->tls != nullptr ? ":443" : ":80") + ":127.0.0.1:" + std::to_string(impl_->port);
}

int FaultServer::Hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

}  // namespace enricher::testing
