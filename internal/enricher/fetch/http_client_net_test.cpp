// The HTTP client against loopback servers: pages and certificates over TLS,
// the redirect policy, timeouts, bodies, proxies and many workers (the retries
// over it: fetch_net_test.cpp); then its own threads under faults:
// the hand-over of a finished or stopped transfer between the I/O thread and
// its worker, fetches whose I/O thread is stuck, and servers that send
// headers or trailers without end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "enricher/fetch/fetch.h"
#include "enricher/fetch/io_loop_test_util.h"
#include "enricher/testing/compress.h"
#include "enricher/testing/fault_server.h"
#include "enricher/testing/loopback.h"
#include "enricher/testing/loopback_web_fixture.h"
#include "enricher/testing/test_certs.h"
#include "enricher/testing/web_server.h"

// A transfer that lived on a worker's stack is only caught being signalled
// after its worker returned when the sanitizer keeps returned frames poisoned.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }

namespace enricher {
namespace {

using namespace std::chrono_literals;
using testing::CertKey;
using testing::FaultConn;
using testing::FaultServer;
using testing::TestCA;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestWebServer;
using testing::Validity;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using FetchNetTest = testing::LoopbackWebTest;

TEST_F(FetchNetTest, PageOverTLSWithHeadersAndCertificate) {
  web_->SetCertificate("www.alpha.test", ca_->Issue({"www.alpha.test"}, Validity{-1h, 30 * 24h + 12h}));
  web_->SetPage("www.alpha.test", "/", "<html><title>Alpha</title></html>", 200,
                {{"X-Powered-By", "PHP/8.2"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}});
  auto c = client();
  FetchResult r = fetchWithRetry(std::stop_token{}, *c, "https://www.alpha.test/", false);
  ASSERT_FALSE(r.err) << r.err.text << " / " << r.err.detail;
  const fetchedPage& p = *r.page;
  EXPECT_EQ(p.StatusCode, 200);
  EXPECT_EQ(p.Body, "<html><title>Alpha</title></html>");
  EXPECT_EQ(p.FinalURL.String(), "https://www.alpha.test/");
  EXPECT_EQ(p.FinalURL.host, "www.alpha.test");
  ASSERT_TRUE(p.Headers.count("X-Powered-By"));
  EXPECT_EQ(p.Headers.at("X-Powered-By"), std::vector<std::string>{"PHP/8.2"});
  EXPECT_EQ(p.Headers.at("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(p.Headers.count("Content-Type"));
  EXPECT_TRUE(p.HasSSL);
  EXPECT_EQ(p.SSLIssuer, "Gleanwright Test Org");
  EXPECT_EQ(p.SSLExpiryDays, 30);

  // The request carried exactly the browser headers, and the server's gzip came back decoded.
  auto reqs = web_->Requests();
  const TestRequest& q = reqs.back();
  EXPECT_EQ(q.headers.at("user-agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/131.0.0.0 Safari/537.36");
  EXPECT_EQ(q.headers.at("accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(q.headers.at("accept-language"), "en-US,en;q=0.9");
  EXPECT_EQ(q.headers.at("accept-encoding"), "gzip, deflate");
  EXPECT_FALSE(q.headers.count("cookie"));
}

TEST_F(FetchNetTest, CertificateDataAlsoOnReusedConnection) {
  web_->SetCertificate("reuse.test", ca_->Issue({"reuse.test"}, Validity{-1h, 10 * 24h + 12h}));
  web_->SetPage("reuse.test", "/a", "first");
  web_->SetPage("reuse.test", "/b", "second");
  auto c = client();
  FetchResult a = fetchWithRetry(std::stop_token{}, *c, "https://reuse.test/a", false);
  FetchResult b = fetchWithRetry(std::stop_token{}, *c, "https://reuse.test/b", false);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  auto reqs = web_->Requests();
  int portA = 0, portB = 0;
  for (const auto& q : reqs) {
    if (q.host == "reuse.test" && q.path == "/a") portA = q.remotePort;
    if (q.host == "reuse.test" && q.path == "/b") portB = q.remotePort;
  }
  EXPECT_EQ(portA, portB) << "second fetch should ride the first connection";
  EXPECT_TRUE(b.page->HasSSL);
  EXPECT_EQ(b.page->SSLIssuer, "Gleanwright Test Org");
  EXPECT_EQ(b.page->SSLExpiryDays, 10);
}

TEST_F(FetchNetTest, CertificateValidityAndTrust) {
  using std::chrono::hours;
  web_->SetCertificate("soon.test", ca_->Issue({"soon.test"}, Validity{hours(-24), hours(47)}));
  web_->SetCertificate("expired12.test", ca_->Issue({"expired12.test"}, Validity{hours(-100), hours(-12)}));
  web_->SetCertificate("expired30.test", ca_->Issue({"expired30.test"}, Validity{hours(-100), hours(-30)}));
  web_->SetCertificate("selfsigned.test", TestCA::SelfSigned({"selfsigned.test"}));
  web_->SetCertificate("wrongname.test", ca_->Issue({"other.test"}));
  for (const char* h : {"soon.test", "expired12.test", "expired30.test", "selfsigned.test", "wrongname.test"})
    web_->SetPage(h, "/", "ok");
  auto c = client();

  FetchResult soon = fetchWithRetry(std::stop_token{}, *c, "https://soon.test/", false);
  ASSERT_FALSE(soon.err) << soon.err.detail;
  EXPECT_EQ(soon.page->SSLExpiryDays, 1);

  for (const char* h : {"expired12.test", "expired30.test", "selfsigned.test", "wrongname.test"}) {
    auto t0 = Clock::now();
    FetchResult r = fetchWithRetry(std::stop_token{}, *c, std::string("https://") + h + "/", true);
    EXPECT_FALSE(r.page) << h;
    EXPECT_EQ(classifyFetchError(r.err), "Unreachable (TLS)") << h << ": " << r.err.detail;
    // Retried, the two waits alone would take 0.9 s.
    EXPECT_LT(secondsSince(t0), 0.85) << h << " must not be retried";
  }
}

TEST_F(FetchNetTest, IssuerFallsBackToCommonName) {
  TestCA noOrg("", "Plain Root CN");
  web_->SetCertificate("cn.test", noOrg.Issue({"cn.test"}));
  web_->SetPage("cn.test", "/", "ok");
  std::string bundle = (*dir_ / "two.pem").string();
  {
    FILE* f = std::fopen(bundle.c_str(), "wb");
    std::string both = ca_->CertPem() + noOrg.CertPem();
    std::fwrite(both.data(), 1, both.size(), f);
    std::fclose(f);
  }
  HTTPClientOptions o = options();
  o.caFile = bundle;
  auto c = NewHTTPClient(o);
  FetchResult r = fetchWithRetry(std::stop_token{}, *c, "https://cn.test/", false);
  ASSERT_FALSE(r.err) << r.err.detail;
  EXPECT_EQ(r.page->SSLIssuer, "Plain Root CN");
}

TEST_F(FetchNetTest, CAStoreSharedOrNotGivesSameVerdicts) {
  web_->SetPage("shared.test", "/", "ok");
  web_->SetCertificate("selfsigned.test", TestCA::SelfSigned({"selfsigned.test"}));
  web_->SetPage("selfsigned.test", "/", "ok");
  for (bool share : {true, false}) {
    HTTPClientOptions o = options();
    o.shareCAStore = share;
    auto c = NewHTTPClient(o);
    FetchResult good = fetchWithRetry(std::stop_token{}, *c, "https://shared.test/", false);
    EXPECT_FALSE(good.err) << share << ": " << good.err.detail;
    FetchResult bad = fetchWithRetry(std::stop_token{}, *c, "https://selfsigned.test/", false);
    EXPECT_EQ(classifyFetchError(bad.err), "Unreachable (TLS)") << share;
  }
}

// A site that takes a single key exchange group is still reached, whatever
// the system's policy lists first; one that takes X25519, as most do, gets
// its key share in the first hello (a second hello is a retry the client
// pays a round trip and a key for).
TEST_F(FetchNetTest, KeyExchangeGroupsOfferX25519First) {
  struct Case {
    const char* groups;
    int hellos;
  };
  for (const Case& cs : {Case{"X25519", 1}, Case{"P-256", 2}, Case{"P-384", 2}, Case{"P-521", 2}}) {
    SSL_CTX* ctx = testing::NewServerContext(ca_->Issue({"groups.test"}));
    ASSERT_EQ(SSL_CTX_set1_groups_list(ctx, cs.groups), 1) << cs.groups;
    std::atomic<int> hellos{0};
    SSL_CTX_set_client_hello_cb(
        ctx,
        [](SSL*, int*, void* n) {
          ++*static_cast<std::atomic<int>*>(n);
          return 1;
        },
        &hellos);
    int port = 0;
    int listener = testing::BindLoopback(SOCK_STREAM, &port);
    ASSERT_GE(listener, 0);
    timeval limit{10, 0};  // a client that never comes fails the case, not the suite
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::thread server([&] {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        for (int n; req.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
          req.append(buf, static_cast<size_t>(n));
        const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(fd);
    });
    HTTPClientOptions o = options();
    o.connectTo = {"groups.test:443:127.0.0.1:" + std::to_string(port)};
    auto c = NewHTTPClient(o);
    FetchResult r = fetchWithRetry(std::stop_token{}, *c, "https://groups.test/", false);
    server.join();
    close(listener);
    SSL_CTX_free(ctx);
    ASSERT_FALSE(r.err) << cs.groups << ": " << r.err.text << " / " << r.err.detail;
    EXPECT_EQ(r.page->Body, "ok") << cs.groups;
    EXPECT_EQ(hellos.load(), cs.hellos) << cs.groups;
  }
}

TEST_F(FetchNetTest, PlainHTTPHasNoTLSData) {
  web_->SetPage("plain.test", "/", "plain");
  auto c = client();
  FetchResult r = fetchWithRetry(std::stop_token{}, *c, "http://plain.test/", false);
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(r.page->HasSSL);
  EXPECT_EQ(r.page->SSLIssuer, "");
  EXPECT_EQ(r.page->SSLExpiryDays, -1);
}

TEST_F(FetchNetTest, RedirectPolicy) {
  const std::string host = "redir.test";
  web_->Handle(host, "*", [](const TestRequest& q) {
    TestResponse r;
    if (q.path.rfind("/hop/", 0) == 0) {
      int n = std::atoi(q.path.c_str() + 5);
      if (n == 0) {
        r.body = "landed";
      } else {
        r.status = n % 2 ? 301 : 302;
        // alternate relative and absolute forms, and change scheme once
        std::string next = "/hop/" + std::to_string(n - 1);
        r.headers.push_back({"Location", n == 3 ? "https://redir.test" + next : next});
      }
    } else if (q.path.rfind("/ftp/", 0) == 0) {
      // like /hop/, but the last redirect leaves the web
      int n = std::atoi(q.path.c_str() + 5);
      r.status = 302;
      r.headers.push_back({"Location", n == 0 ? "ftp://redir.test/file" : "/ftp/" + std::to_string(n - 1)});
    } else if (q.path == "/loop/a") {
      r.status = 302;
      r.headers.push_back({"Location", "/loop/b"});
    } else if (q.path == "/loop/b") {
      r.status = 307;
      r.headers.push_back({"Location", "http://redir.test/loop/a"});
    } else if (q.path == "/noloc") {
      r.status = 302;
      r.body = "no location";
    } else {
      r.status = 404;
    }
    return r;
  });
  auto c = client();

  FetchResult seven = fetchWithRetry(std::stop_token{}, *c, "http://redir.test/hop/7", false);
  ASSERT_FALSE(seven.err) << seven.err.text;
  EXPECT_EQ(seven.page->StatusCode, 200);
  EXPECT_EQ(seven.page->Body, "landed");
  EXPECT_EQ(seven.page->FinalURL.String(), "https://redir.test/hop/0");
  EXPECT_TRUE(seven.page->HasSSL);

  FetchResult eight = fetchWithRetry(std::stop_token{}, *c, "http://redir.test/hop/8", true);
  EXPECT_FALSE(eight.page);
  EXPECT_NE(eight.err.text.find("too many redirects"), std::string::npos);
  EXPECT_EQ(classifyFetchError(eight.err), "Unreachable (Redirect loop)");
  EXPECT_EQ(web_->Hits(host, "/hop/0"), 1) << "the 8th redirect is not followed";

  // The policy judges a redirect before its scheme can fail it.
  FetchResult ftp = fetchWithRetry(std::stop_token{}, *c, "http://redir.test/ftp/0", true);
  EXPECT_EQ(ftp.err.text, "unsupported protocol scheme");
  FetchResult ftp8 = fetchWithRetry(std::stop_token{}, *c, "http://redir.test/ftp/7", true);
  EXPECT_EQ(ftp8.err.text, "too many redirects");

  FetchResult loop = fetchWithRetry(std::stop_token{}, *c, "http://redir.test/loop/a", true);
  EXPECT_NE(loop.err.text.find("redirect loop detected"), std::string::npos);
  EXPECT_EQ(classifyFetchError(loop.err), "Unreachable (Redirect loop)");
  EXPECT_EQ(web_->Hits(host, "/loop/a"), 1);

  FetchResult noloc = fetchWithRetry(std::stop_token{}, *c, "http://redir.test/noloc", false);
  ASSERT_FALSE(noloc.err);
  EXPECT_EQ(noloc.page->StatusCode, 302);

  // Every hop carried the same browser identity.
  for (const auto& q : web_->Requests())
    if (q.host == host) {
      EXPECT_EQ(q.headers.at("user-agent").rfind("Mozilla/5.0 (Windows NT 10.0", 0), 0u);
    }
}

// A site outside private networks may not redirect into one by naming its
// address (or localhost); a start inside one may, and names may (a name's
// address is judged by the connection, see PrivatePeerNetTest).
TEST_F(FetchNetTest, RedirectIntoPrivateNetworkByNameIsRefused) {
  const std::string port = std::to_string(web_->HTTPPort());
  const std::string inside = "/inside";
  struct Case {
    std::string start;
    std::string location;
    bool refused;
  } cases[] = {
      {"http://outside.test/to", "http://127.0.0.1:" + port + inside, true},
      {"https://outside.test/to", "http://10.0.0.1/", true},
      {"http://outside.test/to", "http://169.254.169.254/latest/meta-data/", true},
      {"http://outside.test/to", "http://localhost:" + port + inside, true},
      {"http://outside.test/to", "http://[::1]:" + port + inside, true},
      {"http://outside.test/to", "http://[::ffff:127.0.0.1]:" + port + inside, true},
      {"http://outside.test/to", "http://[fe80::1%25lo]/", true},
      {"http://outside.test/to", "http://inside.test" + inside, false},
      {"http://127.0.0.1:" + port + "/to", "http://127.0.0.1:" + port + inside, false},
      {"http://localhost:" + port + "/to", "http://127.0.0.1:" + port + inside, false},
  };
  auto c = client();
  for (const auto& cs : cases) {
    web_->Handle("*", "/to", [loc = cs.location](const TestRequest&) {
      TestResponse r;
      r.status = 302;
      r.headers.push_back({"Location", loc});
      return r;
    });
    web_->Handle("*", inside, [](const TestRequest&) {
      TestResponse r;
      r.body = "inside";
      return r;
    });
    auto insideHits = [&] {
      int n = 0;
      for (const auto& q : web_->Requests()) n += q.path == inside;
      return n;
    };
    const int before = insideHits();
    FetchResult got = fetchWithRetry(std::stop_token{}, *c, cs.start, true);
    if (cs.refused) {
      EXPECT_FALSE(got.page) << cs.location;
      EXPECT_EQ(got.err.kind, FetchError::Kind::kPrivateNetwork) << cs.location << ": " << got.err.text;
      EXPECT_EQ(insideHits(), before) << cs.location;
    } else {
      ASSERT_FALSE(got.err) << cs.location << ": " << got.err.text;
      EXPECT_EQ(got.page->Body, "inside") << cs.location;
    }
  }
}

// A crawl's scope is decided by the first fetch that tried an address, and
// one held to public addresses refuses every connection here: a new one
// before it is made, a reused one before its request (the rest is in
// PrivatePeerNetTest, where a public address exists).
TEST_F(FetchNetTest, ScopeHeldToPublicAddressesRefusesLoopbackPeers) {
  web_->SetPage("scope.test", "/page", "page");
  auto c = client();
  PeerScope open;
  FetchResult first = fetchWithRetry(std::stop_token{}, *c, "http://scope.test/page", true, &open);
  ASSERT_FALSE(first.err) << first.err.text;
  EXPECT_TRUE(open.decided);
  EXPECT_FALSE(open.publicOnly) << "a crawl that began on loopback is not limited";
  PeerScope refused;
  FetchResult none = fetchWithRetry(std::stop_token{}, *c, "http://closed.test/", false, &refused);
  EXPECT_EQ(none.err.kind, FetchError::Kind::kRefused) << none.err.text;
  EXPECT_TRUE(refused.decided) << "a refused connection decides by where it was sent";
  EXPECT_FALSE(refused.publicOnly);

  PeerScope held{true, true};
  for (const std::string url : {"http://scope.test/page", "https://scope.test/page", "http://127.0.0.1/page",
                                "http://closed.test/"}) {
    const int before = web_->Hits("scope.test", "/page") + web_->Hits("127.0.0.1", "/page");
    FetchResult got = fetchWithRetry(std::stop_token{}, *c, url, true, &held);
    EXPECT_FALSE(got.page) << url;
    EXPECT_EQ(got.err.kind, FetchError::Kind::kPrivateNetwork) << url << ": " << got.err.text;
    EXPECT_EQ(web_->Hits("scope.test", "/page") + web_->Hits("127.0.0.1", "/page"), before) << url;
  }
}

TEST_F(FetchNetTest, HeadersThatNeverComeTimeOut) {
  fault_->Handle("/silent", [](FaultConn& c) { c.Stall(); });
  auto c = client(1s);
  auto t0 = Clock::now();
  FetchResult r = fetchWithRetry(std::stop_token{}, *c, "http://fault.test/silent", false);
  EXPECT_EQ(classifyFetchError(r.err), "Unreachable (Timeout)") << r.err.text;
  EXPECT_TRUE(isTransientNetErr(r.err));
  EXPECT_GE(secondsSince(t0), 0.9);
  EXPECT_LT(secondsSince(t0), 5.0);
}

TEST_F(FetchNetTest, StalledBodyKeepsWhatArrived) {
  fault_->Handle("/stall-body", [](FaultConn& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'p'));
    c.Stall();
  });
  fault_->Handle("/stall-empty", [](FaultConn& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    c.Stall();
  });
  fault_->Handle("/short-close", [](FaultConn& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'q'));
  });
  auto c = client(1s);
  FetchResult partial = fetchWithRetry(std::stop_token{}, *c, "http://fault.test/stall-body", true);
  ASSERT_FALSE(partial.err) << partial.err.text;
  EXPECT_EQ(partial.page->Body, std::string(100, 'p'));
  EXPECT_EQ(fault_->Hits("/stall-body"), 1) << "a body error is not retried";

  FetchResult empty = fetchWithRetry(std::stop_token{}, *c, "http://fault.test/stall-empty", false);
  EXPECT_EQ(classifyFetchError(empty.err), "Unreachable (Timeout)") << empty.err.text;

  FetchResult cut = fetchWithRetry(std::stop_token{}, *c, "http://fault.test/short-close", false);
  ASSERT_FALSE(cut.err) << cut.err.text;
  EXPECT_EQ(cut.page->Body, std::string(300, 'q'));
}

TEST_F(FetchNetTest, CompressedBodies) {
  const std::string big(kMaxBodyBytes + 123456, 'z');
  const std::string text(50000, 't');
  const std::string gz = testing::GzipBytes(text);
  auto serve = [](std::string enc, std::string raw) {
    return [enc, raw](FaultConn& c) {
      c.Send(FaultServer::Response(200, {{"Content-Encoding", enc}, {"Content-Type", "text/html"}}, raw));
    };
  };
  fault_->Handle("/gz-big", serve("gzip", testing::GzipBytes(big)));
  fault_->Handle("/gz-badheader", serve("gzip", "plain text, not gzip"));
  fault_->Handle("/gz-short", serve("gzip", gz.substr(0, gz.size() / 2)));
  fault_->Handle("/deflate", serve("deflate", testing::ZlibBytes(text)));
  fault_->Handle("/gz-empty", [](FaultConn& c) {
    c.Send("HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n");
  });
  auto c = client();

  FetchResult b = fetchWithRetry(std::stop_token{}, *c, "http://fault.test/gz-big", false);
  ASSERT_FALSE(b.err) << b.err.text;
  EXPECT_EQ(b.page->Body.size(), kMaxBodyBytes);

  FetchResult h = fetchWithRetry(std::stop_token{}, *c, "http://fault.test/gz-badheader", false);
  EXPECT_FALSE(h.page);
  EXPECT_EQ(classifyFetchError(h.err), "Unreachable");

  FetchResult s = fetchWithRetry(std::stop_token{}, *c, "http://fault.test/gz-short", false);
  ASSERT_FALSE(s.err) << "text before the break counts";
  EXPECT_FALSE(s.page->Body.empty());
  EXPECT_LT(s.page->Body.size(), text.size());

  FetchResult d = fetchWithRetry(std::stop_token{}, *c, "http://fault.test/deflate", false);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.page->Body, text);
  EXPECT_EQ(d.page->Headers.at("Content-Encoding"), std::vector<std::string>{"deflate"});

  FetchResult e = fetchWithRetry(std::stop_token{}, *c, "http://fault.test/gz-empty", false);
  ASSERT_FALSE(e.err) << e.err.text;
  EXPECT_EQ(e.page->StatusCode, 204);
}

// Proxies come from the environment when the client is built: upper-case
// HTTP_PROXY counts, and NO_PROXY names go direct.
TEST_F(FetchNetTest, ProxyFromEnvironment) {
  fault_->Handle("http://viaproxy.test/p", [](FaultConn& c) {
    c.Send(FaultServer::Response(200, {}, "proxied: " + c.RawRequest().substr(0, c.RawRequest().find("\r\n"))));
  });
  web_->SetPage("direct.test", "/", "direct");
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(fault_->Port())).c_str(), 1);
  ::setenv("NO_PROXY", "direct.test", 1);
  // Only the direct host gets a connect-to rule: libcurl tunnels through the
  // proxy for a host that has one.
  HTTPClientOptions o;
  o.connectTo = {"direct.test:80:127.0.0.1:" + std::to_string(web_->HTTPPort())};
  auto c = NewHTTPClient(o);
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  FetchResult viaProxy = fetchWithRetry(std::stop_token{}, *c, "http://viaproxy.test/p", false);
  ASSERT_FALSE(viaProxy.err) << viaProxy.err.detail;
  EXPECT_EQ(viaProxy.page->Body, "proxied: GET http://viaproxy.test/p HTTP/1.1");
  FetchResult direct = fetchWithRetry(std::stop_token{}, *c, "http://direct.test/", false);
  ASSERT_FALSE(direct.err) << direct.err.detail;
  EXPECT_EQ(direct.page->Body, "direct");
}

TEST_F(FetchNetTest, ManyWorkersShareOneClient) {
  for (int i = 0; i < 16; ++i)
    web_->SetPage("site" + std::to_string(i) + ".test", "/", "page " + std::to_string(i));
  for (bool events : {true, false}) {
    SCOPED_TRACE(events ? "socket events" : "library polling");
    HTTPClientOptions o = options();
    o.socketEvents = events;
    auto c = NewHTTPClient(o);
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 32; ++w) {
      workers.emplace_back([&, w] {
        for (int k = 0; k < 4; ++k) {
          int i = (w + k) % 16;
          std::string scheme = (w + k) % 2 ? "https" : "http";
          FetchResult r = fetchWithRetry(std::stop_token{}, *c,
                                         scheme + "://site" + std::to_string(i) + ".test/", false);
          if (!r.err && r.page->Body == "page " + std::to_string(i) && r.page->HasSSL == (scheme == "https"))
            good++;
        }
      });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(good.load(), 32 * 4);
  }
}

// Sets a hook for the length of a scope, so a failing test leaves none behind.
class HookScope {
 public:
  HookScope(std::atomic<void (*)()>& slot, void (*fn)()) : slot_(slot) { slot_.store(fn); }
  ~HookScope() { slot_.store(nullptr); }
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;

 private:
  std::atomic<void (*)()>& slot_;
};

// Events that the hooks and the test thread wait on. The hooks are plain
// functions, so their state is one object shared by a test at a time.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  bool ioInWindow = false;   // the I/O thread has marked a transfer done, not yet woken anyone
  bool workerGone = false;   // the fetch has returned to the test
  bool windowTimedOut = false;
  bool holdIO = false;       // the I/O thread stops at its next turn while set
  bool ioHeld = false;

  void set(bool Events::*flag) {
    {
      std::lock_guard<std::mutex> lock(mu);
      this->*flag = true;
    }
    cv.notify_all();
  }
  bool waitFor(bool Events::*flag, std::chrono::seconds patience) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, patience, [&] { return this->*flag; });
  }
};
Events* events = nullptr;

// Holds the I/O thread between "done" and the wake-up until the fetch has
// returned (or long enough to show that the fetch waited for the wake-up).
void holdWindowUntilWorkerGone() {
  {
    std::unique_lock<std::mutex> lock(events->mu);
    events->ioInWindow = true;
    events->cv.notify_all();
    if (!events->cv.wait_for(lock, 5s, [] { return events->workerGone; })) events->windowTimedOut = true;
  }
}

// Lets the worker wait only once the I/O thread is inside the window, so it
// finds its transfer done before the wake-up.
void waitUntilIOInWindow() { events->waitFor(&Events::ioInWindow, 10s); }

void stopWhileHeld() {
  std::unique_lock<std::mutex> lock(events->mu);
  if (!events->holdIO) return;
  events->ioHeld = true;
  events->cv.notify_all();
  events->cv.wait(lock, [] { return !events->holdIO; });
}

class ClientFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { events = &events_; }
  void TearDown() override {
    releaseIO();
    events = nullptr;
  }

  // "/running" stalls, and the future is ready once its request has come;
  // "/queued" answers "late" at once.
  std::shared_future<void> stallRunningServeQueued() {
    auto arrived = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    std::shared_future<void> f = arrived->get_future().share();
    server_.Handle("/running", [arrived, once](FaultConn& c) {
      std::call_once(*once, [&] { arrived->set_value(); });
      c.Stall();
    });
    server_.Handle("/queued", [](FaultConn& c) { c.Send(FaultServer::Response(200, {}, "late")); });
    return f;
  }

  std::shared_ptr<HTTPClient> client(std::chrono::milliseconds timeout) {
    HTTPClientOptions o;
    o.timeout = timeout;
    o.connectTo = {server_.ConnectTo("fault.test")};
    return NewHTTPClient(o);
  }
  void releaseIO() {
    {
      std::lock_guard<std::mutex> lock(events_.mu);
      events_.holdIO = false;
    }
    events_.cv.notify_all();
  }

  Events events_;
  FaultServer server_;
};

// The worker finds its transfer done before the I/O thread has woken it and
// returns; the I/O thread's wake-up must not reach freed memory (the sanitizer
// build reports it), and the fetch is whole.
TEST_F(ClientFaultTest, WorkerReturningBeforeTheWakeUpLeavesNothingBehind) {
  server_.Handle("/quick", [](FaultConn& c) { c.Send(FaultServer::Response(200, {}, "quick body")); });
  auto c = client(10s);
  {
    HookScope window(testhooks::afterFinishUnlock, &holdWindowUntilWorkerGone);
    HookScope wait(testhooks::beforeTransferWait, &waitUntilIOInWindow);
    FetchError err;
    std::optional<HTTPResponse> r = c->Get(std::stop_token{}, "http://fault.test/quick", false, &err);
    events_.set(&Events::workerGone);
    ASSERT_TRUE(r) << err.text;
    EXPECT_EQ(r->body, "quick body");
  }
  // The client's next fetch shows the I/O thread came through the window.
  FetchError err;
  std::optional<HTTPResponse> again = c->Get(std::stop_token{}, "http://fault.test/quick", false, &err);
  ASSERT_TRUE(again) << err.text;
  EXPECT_FALSE(events_.windowTimedOut);
}

// A stopped fetch returns without waiting for the I/O thread to acknowledge
// the abort, and the I/O thread's later wake-up finds the transfer alive.
TEST_F(ClientFaultTest, StoppedFetchDoesNotWaitForTheIOThread) {
  std::promise<void> arrived;
  auto arrivedFuture = arrived.get_future();
  std::once_flag once;
  server_.Handle("/stall", [&](FaultConn& c) {
    std::call_once(once, [&] { arrived.set_value(); });
    c.Stall();
  });
  auto c = client(30s);
  HookScope window(testhooks::afterFinishUnlock, &holdWindowUntilWorkerGone);
  std::stop_source stop;
  std::thread stopper([&] {
    arrivedFuture.wait();
    stop.request_stop();
  });
  FetchError err;
  std::optional<HTTPResponse> r = c->Get(stop.get_token(), "http://fault.test/stall", false, &err);
  events_.set(&Events::workerGone);
  stopper.join();
  EXPECT_FALSE(r);
  EXPECT_EQ(err.kind, FetchError::Kind::kCancelled);
  ASSERT_TRUE(events_.waitFor(&Events::ioInWindow, 30s)) << "the abort never reached the I/O thread";
  EXPECT_FALSE(events_.windowTimedOut) << "the fetch waited for the I/O thread's wake-up";
}

// With the I/O thread stuck, a transfer already running and one still queued
// both end by their limit (plus the grace) as timeouts.
TEST_F(ClientFaultTest, FetchesEndByTheirLimitWhenTheIOThreadIsStuck) {
  std::shared_future<void> arrivedFuture = stallRunningServeQueued();
  auto c = client(1s);
  HookScope turn(testhooks::ioTurn, &stopWhileHeld);

  auto fetch = [&c](const char* path) {
    return std::async(std::launch::async, [&c, path] {
      FetchError err;
      std::optional<HTTPResponse> r = c->Get(std::stop_token{}, std::string("http://fault.test") + path, false, &err);
      return r ? FetchError{} : err;
    });
  };
  auto running = fetch("/running");
  ASSERT_EQ(arrivedFuture.wait_for(30s), std::future_status::ready);
  {
    std::lock_guard<std::mutex> lock(events_.mu);
    events_.holdIO = true;
  }
  // The queued fetch's hand-over wakes the I/O thread into the hold.
  auto queued = fetch("/queued");
  ASSERT_TRUE(events_.waitFor(&Events::ioHeld, 30s));

  // The limit is 1 s and the grace 2 s; far more patience than that.
  const bool runningEnded = running.wait_for(30s) == std::future_status::ready;
  const bool queuedEnded = queued.wait_for(30s) == std::future_status::ready;
  releaseIO();
  EXPECT_TRUE(runningEnded) << "a running fetch outlived its limit";
  EXPECT_TRUE(queuedEnded) << "a queued fetch outlived its limit";
  for (auto* f : {&running, &queued}) {
    FetchError err = f->get();
    EXPECT_EQ(err.kind, FetchError::Kind::kTimeout) << err.text;
    EXPECT_EQ(classifyFetchError(err), "Unreachable (Timeout)");
  }
  // Once free, the I/O thread serves the next fetch.
  FetchError err;
  std::optional<HTTPResponse> after = c->Get(std::stop_token{}, "http://fault.test/queued", false, &err);
  ASSERT_TRUE(after) << err.text;
  EXPECT_EQ(after->body, "late");
}

// What the I/O thread throws at its next turn: 0 nothing, 1 bad_alloc, 2 another exception.
std::atomic<int> ioThrows{0};
void throwWhenArmed() {
  switch (ioThrows.exchange(0)) {
    case 1: throw std::bad_alloc();
    case 2: throw std::runtime_error("a failure of the loop's own");
    default: return;
  }
}

// An I/O thread that fails does not end the process: the fetch it was
// running, the one queued to it and every later one throw IOThreadFailed on
// their callers' threads, saying whether memory ran out.
TEST_F(ClientFaultTest, AnIOThreadThatFailsFailsItsFetchesOnTheirCallers) {
  for (const int kind : {1, 2}) {
    std::shared_future<void> arrivedFuture = stallRunningServeQueued();
    HTTPClientOptions o;
    o.timeout = 30s;
    o.connectTo = {server_.ConnectTo("fault.test")};
    o.ioThreads = 1;  // the thread that fails is the one that runs the fetches
    auto c = NewHTTPClient(o);
    HookScope turn(testhooks::ioTurn, &throwWhenArmed);
    // 1: ran out of memory, 0: failed otherwise, -1: no failure.
    auto fetch = [&c](const char* path) {
      return std::async(std::launch::async, [&c, path] {
        FetchError err;
        try {
          c->Get(std::stop_token{}, std::string("http://fault.test") + path, false, &err);
        } catch (const IOThreadFailed& e) {
          return e.OutOfMemory() ? 1 : 0;
        }
        return -1;
      });
    };
    auto running = fetch("/running");
    ASSERT_EQ(arrivedFuture.wait_for(30s), std::future_status::ready);
    ioThrows = kind;
    auto queued = fetch("/queued");  // its hand-over wakes the I/O thread
    const int want = kind == 1 ? 1 : 0;
    EXPECT_EQ(running.get(), want);
    EXPECT_EQ(queued.get(), want);
    EXPECT_EQ(fetch("/queued").get(), want);
  }
}

// Headers or trailers without end: the client cuts the connection soon after
// its caps, long before the server's supply runs out, and a body that came
// before the trailers is kept.
TEST_F(ClientFaultTest, EndlessHeadersAndTrailersAreCut) {
  constexpr size_t kSupply = 64u << 20;
  struct Case {
    const char* path;
    std::string head;
    bool pageKept;
    std::string body;
  };
  const Case cases[] = {
      {"/endless-trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/html\r\n\r\n"
       "b\r\nhello world\r\n0\r\n",
       true, "hello world"},
      {"/endless-headers", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", false, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    std::atomic<size_t> sent{0};
    std::atomic<bool> cut{false};
    std::promise<void> handlerDone;
    auto handlerFuture = handlerDone.get_future();
    server_.Handle(tc.path, [&](FaultConn& c) {
      size_t n = 0;
      bool ok = c.Send(tc.head);
      const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
      while (ok && n < kSupply) {
        ok = c.Send(line);
        n += line.size();
      }
      if (ok) c.Send("\r\n");
      sent = n;
      cut = !ok;
      handlerDone.set_value();
    });
    auto c = client(30s);
    FetchError err;
    std::optional<HTTPResponse> r = c->Get(std::stop_token{}, std::string("http://fault.test") + tc.path, false, &err);
    c.reset();  // closes what the client still holds, so the server's writes fail
    ASSERT_EQ(handlerFuture.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(cut.load()) << "the client took all " << sent.load() << " bytes";
    EXPECT_LT(sent.load(), kSupply / 2);
    EXPECT_EQ(r.has_value(), tc.pageKept) << err.text;
    if (r) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, tc.body);
      EXPECT_FALSE(r->bodyError) << r->bodyError.text;
    }
  }
}

}  // namespace
}  // namespace enricher
