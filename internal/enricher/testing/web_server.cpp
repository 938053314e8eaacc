/*
 * Serves scripted pages over HTTP and HTTPS from two httplib servers that share one Impl. In a TLS
 * handshake onServerName picks or issues the certificate for the name asked for; after that both
 * servers lead to serve, which records the request, finds a handler by host and path, and turns
 * its TestResponse into the library's. Tests change sites and certificates while the servers run,
 * so mu guards those maps, the hit counts and the log. The constructor returns only once both
 * listen loops run, and the destructor stops and joins them before Impl is freed.
 */
#include "enricher/testing/web_server.h"

#include "enricher/testing/ascii.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace enricher::testing {
namespace {

// A plain pair of owning pointers: copying it copies no reference, so exactly one holder may free
// it. Here that is Impl, through certs or fallback.
struct LoadedCert {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

// Parses both halves of ck and passes their ownership to the caller. Bad PEM ends the test
// program, so callers never see a null pointer.
LoadedCert load(const CertKey& ck) {
  LoadedCert out;
  BIO* b = BIO_new_mem_buf(ck.certPem.data(), static_cast<int>(ck.certPem.size()));
  out.cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(ck.keyPem.data(), static_cast<int>(ck.keyPem.size()));
  out.key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (out.cert == nullptr || out.key == nullptr) {
    std::fprintf(stderr, "test web server: bad certificate PEM\n");
    std::abort();
  }
  return out;
}

}  // namespace

// certs, sites, hits and log are used under mu. The ports, the thread count and fallback are set
// before the server threads start and stay as they are, so they are read without it.
struct TestWebServer::Impl {
  const TestCA& ca;
  mutable std::mutex mu;
  std::map<std::string, LoadedCert> certs;                          // by host
  std::map<std::string, std::map<std::string, TestHandler>> sites;  // host -> path -> handler
  std::map<std::pair<std::string, std::string>, int> hits;
  std::vector<TestRequest> log;
  LoadedCert fallback;

  httplib::Server http;
  std::unique_ptr<httplib::SSLServer> https;
  int httpPort = 0;
  int httpsPort = 0;
  std::thread httpThread, httpsThread;

  int threads;
  Impl(const TestCA& c, int n) : ca(c), threads(n) {}

  ~Impl() {
    for (auto& [_, lc] : certs) {
      X509_free(lc.cert);
      EVP_PKEY_free(lc.key);
    }
    // The https context took its own reference to the fallback pair, so this gives up only the one
    // held by Impl.
    X509_free(fallback.cert);
    EVP_PKEY_free(fallback.key);
  }

  // Called under mu.
  LoadedCert& certFor(const std::string& host) {
    auto it = certs.find(host);
    if (it != certs.end()) return it->second;
    if (auto dot = host.find('.'); dot != std::string::npos) {
      it = certs.find("*" + host.substr(dot));
      if (it != certs.end()) return it->second;
    }
    return certs[host] = load(ca.Issue({host}));
  }

  static int onServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // A client that sends no server name keeps the fallback certificate for localhost.
    if (name == nullptr) return SSL_TLSEXT_ERR_OK;
    std::lock_guard<std::mutex> lock(self->mu);
    LoadedCert& lc = self->certFor(AsciiLower(name));
    // The final 1 lets this pair replace the one inherited from the context. The connection takes
    // its own references while mu is held, so SetCertificate can free the pair later without
    // disturbing it.
    SSL_use_cert_and_key(ssl, lc.cert, lc.key, nullptr, 1);
    return SSL_TLSEXT_ERR_OK;
  }

  void serve(const httplib::Request& req, httplib::Response& res, bool tls) {
    TestRequest tr;
    std::string host = req.get_header_value("Host");
    // An IPv6 literal has colons of its own, so it is cut after the bracket: "[::1]:8080" gives
    // "[::1]", and "a.test:8080" gives "a.test".
    if (!host.empty() && host.front() == '[') {
      host = host.substr(0, host.find(']') + 1);
    } else if (auto colon = host.find(':'); colon != std::string::npos) {
      host.resize(colon);
    }
    tr.host = AsciiLower(host);
    tr.path = req.path;
    tr.tls = tls;
    tr.remotePort = req.remote_port;
    // Lowercase keys let handlers look headers up in one spelling. When a header is repeated, the
    // last one visited stays.
    for (const auto& [k, v] : req.headers) tr.headers[AsciiLower(k)] = v;
    if (auto q = req.target.find('?'); q != std::string::npos) tr.query = req.target.substr(q + 1);

    // The handler is copied under mu and called after the lock is released, so it may itself call
    // Handle, Hits or SetPage, and a slow one does not hold up other requests.
    TestHandler handler;
    {
      std::lock_guard<std::mutex> lock(mu);
      log.push_back(tr);
      hits[{tr.host, tr.path}]++;
      auto site = sites.find(tr.host);
      // The "*" site serves only hosts that have no site of their own. A host with a site but
      // without this path tries that site's "*" path and then gets the 404.
      if (site == sites.end()) site = sites.find("*");
      if (site != sites.end()) {
        auto h = site->second.find(tr.path);
        if (h == site->second.end()) h = site->second.find("*");
        if (h != site->second.end()) handler = h->second;
      }
    }
    TestResponse out;
    if (handler) {
      out = handler(tr);
    } else {
      out.status = 404;
      out.contentType = "text/plain";
      out.body = "not found";
    }
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    res.set_content(out.body, out.contentType);
  }

  void configure(httplib::Server& s, bool tls) {
    int n = threads;
    // A connection occupies a pool thread while it is kept alive, so n limits how many are served
    // at once, and the idle limit of 2 seconds below frees threads again.
    s.new_task_queue = [n] { return new httplib::ThreadPool(static_cast<size_t>(n)); };
    s.set_keep_alive_timeout(2);
    // Accepted sockets inherit TCP_NODELAY; without it a response written in
    // two pieces waits for the client's delayed acknowledgement.
    s.set_socket_options([](socket_t sock) {
      int one = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    });
    s.set_read_timeout(10);
    s.set_write_timeout(10);
    // The pattern leaves the choice of page to serve, which also lets requests that end in a 404
    // be logged and counted.
    s.Get(".*", [this, tls](const httplib::Request& req, httplib::Response& res) {
      serve(req, res, tls);
    });
  }
};

TestWebServer::TestWebServer(const TestCA& ca, int threads) : TestWebServer(ca, threads, "127.0.0.1", 0, 0) {}

TestWebServer::TestWebServer(const TestCA& ca, int threads, const std::string& address, int httpPort,
                             int httpsPort)
    : impl_(new Impl(ca, threads)) {
  Impl* impl = impl_.get();
  impl->fallback = load(ca.Issue({"localhost"}));
  // The raw impl pointer given to the callback stays valid because Impl is on the heap and
  // outlives both server threads.
  impl->https = std::make_unique<httplib::SSLServer>([impl](SSL_CTX& ctx) {
    SSL_CTX_use_certificate(&ctx, impl->fallback.cert);
    SSL_CTX_use_PrivateKey(&ctx, impl->fallback.key);
    SSL_CTX_set_tlsext_servername_callback(&ctx, &Impl::onServerName);
    SSL_CTX_set_tlsext_servername_arg(&ctx, impl);
    return true;
  });
  impl->configure(impl->http, false);
  impl->configure(*impl->https, true);
  // Gives the port actually bound or a value that is not positive: port 0 yields the system's
  // pick, while 8080 yields 8080 or -1.
  auto bind = [&address](httplib::Server& server, int port) {
    if (port == 0) return server.bind_to_any_port(address);
    return server.bind_to_port(address, port) ? port : -1;
  };
  impl->httpPort = bind(impl->http, httpPort);
  impl->httpsPort = bind(*impl->https, httpsPort);
  if (impl->httpPort <= 0 || impl->httpsPort <= 0) {
    std::fprintf(stderr, "test web server: cannot bind ports of %s\n", address.c_str());
    std::abort();
  }
  impl->httpThread = std::thread([impl] { impl->http.listen_after_bind(); });
  impl->httpsThread = std::thread([impl] { impl->https->listen_after_bind(); });
  // The library's stop() does nothing to a server whose listen loop has not
  // begun yet, which would then run for ever: a test that ends at once (a
  // skip) must not be able to destroy the server before then.
  while (!impl->http.is_running() || !impl->https->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestWebServer::~TestWebServer() {
  // join returns only after the listen loops have ended, so both servers are stopped first.
  impl_->http.stop();
  impl_->https->stop();
  impl_->httpThread.join();
  impl_->httpsThread.join();
}

void TestWebServer::SetCertificate(const std::string& host, const CertKey& cert) {
  LoadedCert lc = load(cert);
  std::lock_guard<std::mutex> lock(impl_->mu);
  // try_emplace leaves an existing entry alone, so the old pair can be freed before lc takes its
  // place. Either way the map ends up owning lc. A host such as "*.a.test" is found by certFor's
  // wildcard step.
  auto [it, inserted] = impl_->certs.try_emplace(AsciiLower(host), lc);
  if (!inserted) {
    X509_free(it->second.cert);
    EVP_PKEY_free(it->second.key);
    it->second = lc;
  }
}

void TestWebServer::Handle(const std::string& host, const std::string& path, TestHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Replaces an earlier handler for the same host and path; a request already being served goes on
  // with its own copy.
  impl_->sites[AsciiLower(host)][path] = std::move(handler);
}

void TestWebServer::SetPage(const std::string& host, const std::string& path, std::string body,
                            int status, std::vector<std::pair<std::string, std::string>> headers) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  for (auto& [k, v] : headers) {
    // serve sends the type through contentType, so a Content-Type header in any letter case is
    // moved there, the last one winning.
    if (AsciiLower(k) == "content-type") {
      r.contentType = v;
    } else {
      r.headers.emplace_back(k, v);
    }
  }
  // The handler keeps its own copy of r and returns a fresh one for each request.
  Handle(host, path, [r](const TestRequest&) { return r; });
}

int TestWebServer::HTTPPort() const { return impl_->httpPort; }
int TestWebServer::HTTPSPort() const { return impl_->httpsPort; }

std::vector<std::string> TestWebServer::ConnectTo() const {
  return {":80:127.0.0.1:" + std::to_string(impl_->httpPort),
          ":443:127.0.0.1:" + std::to_string(impl_->httpsPort)};
}

int TestWebServer::Hits(const std::string& host, const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The host is matched without regard to case, the path exactly and without its query. Requests
  // answered with a 404 count too.
  auto it = impl_->hits.find({AsciiLower(host), path});
  return it == impl_->hits.end() ? 0 : it->second;
}

std::vector<TestRequest> TestWebServer::Requests() const {
  // The log is copied under mu, so the caller can walk the result while requests still arrive.
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

}  // namespace enricher::testing
