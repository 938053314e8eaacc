#ifndef GLEANWRIGHT_ENRICHER_TESTING_WEB_SERVER_H_
#define GLEANWRIGHT_ENRICHER_TESTING_WEB_SERVER_H_

// A loopback web server for tests: one HTTP and one HTTPS listener on
// 127.0.0.1, serving any number of named sites chosen by the Host header (and,
// over TLS, by the SNI name, which picks the site's certificate). Clients reach
// the sites by real-looking names without DNS by connecting every host to
// these ports (see ConnectTo).
//
// Text bodies are gzip-compressed by the server when the request allows it.
// All methods are safe to call from any thread while the server runs.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "enricher/testing/test_certs.h"

namespace enricher::testing {

struct TestRequest {
  std::string host;  // Host header without port, lower-cased
  std::string path;
  std::string query;  // without "?"
  bool tls = false;
  int remotePort = 0;  // the client's port: equal ports mean a reused connection
  std::map<std::string, std::string> headers;  // lower-cased names
};

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType = "text/html; charset=utf-8";
  std::string body;
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

class TestWebServer {
 public:
  // Starts both listeners, each with a pool of `threads` connection threads
  // (an idle kept-alive connection holds one for up to 2 s). Hosts without a
  // certificate of their own get one issued by ca for their name (valid 90
  // days) on first use.
  explicit TestWebServer(const TestCA& ca, int threads = 256);
  // The same on address (IPv4 or IPv6, e.g. a public-looking one of a test's
  // own network namespace), on the given ports where they are not 0.
  TestWebServer(const TestCA& ca, int threads, const std::string& address, int httpPort, int httpsPort);
  ~TestWebServer();
  TestWebServer(const TestWebServer&) = delete;
  TestWebServer& operator=(const TestWebServer&) = delete;

  // Presents cert for host over TLS instead of a CA-issued one. A host
  // "*.example.test" covers every name directly below example.test that has
  // no certificate of its own.
  void SetCertificate(const std::string& host, const CertKey& cert);

  // Serves path on host (both schemes) with handler; replaces an earlier one.
  // Path "*" is the host's fallback for paths without a handler; host "*"
  // serves every host that has no handlers of its own.
  void Handle(const std::string& host, const std::string& path, TestHandler handler);

  // Shorthand for a fixed answer.
  void SetPage(const std::string& host, const std::string& path, std::string body,
               int status = 200, std::vector<std::pair<std::string, std::string>> headers = {});

  // Paths without a handler answer 404 "not found".
  int HTTPPort() const;
  int HTTPSPort() const;

  // connect-to rules sending every host's ports 80 and 443 here.
  std::vector<std::string> ConnectTo() const;

  // Requests answered so far for host and path (either scheme).
  int Hits(const std::string& host, const std::string& path) const;
  // Every request received so far, oldest first.
  std::vector<TestRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_TESTING_WEB_SERVER_H_
