#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "enricher/crawl/crawler.h"
#include "enricher/testing/dns_server.h"
#include "enricher/testing/fault_server.h"
#include "enricher/testing/test_certs.h"
#include "enricher/testing/web_server.h"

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


double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

class FetchNetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCA();
    web_ = new TestWebServer(*ca_);
    fault_ = new FaultServer();
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("gw-fetch-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    caFile_ = new std::string((*dir_ / "ca.pem").string());
    ASSERT_TRUE(ca_->WriteCertFile(*caFile_));
    closed_ = testing::unusedLoopbackPort(SOCK_STREAM);
  }
  static void TearDownTestSuite() {
    delete fault_;
    delete web_;
    delete ca_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete caFile_;
  }

  static HTTPClientOptions options(std::chrono::milliseconds timeout = 10s) {
    HTTPClientOptions o;
    o.timeout = timeout;
    o.caFile = *caFile_;
    o.connectTo = {fault_->ConnectTo("fault.test"),
                   "closed.test:80:127.0.0.1:" + std::to_string(closed_)};
    for (const auto& r : web_->ConnectTo()) o.connectTo.push_back(r);
    return o;
  }
  static std::shared_ptr<HTTPClient> client(std::chrono::milliseconds timeout = 10s) {
    return NewHTTPClient(options(timeout));
  }

  static TestCA* ca_;
  static TestWebServer* web_;
  static FaultServer* fault_;
  static std::filesystem::path* dir_;
  static std::string* caFile_;
  static int closed_;
};
TestCA* FetchNetTest::ca_;
TestWebServer* FetchNetTest::web_;
FaultServer* FetchNetTest::fault_;
std::filesystem::path* FetchNetTest::dir_;
std::string* FetchNetTest::caFile_;
int FetchNetTest::closed_;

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
    EXPECT_LT(secondsSince(t0), 0.29) << h << " must not be retried";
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
      EXPECT_EQ(got.err.kind, FetchError::Kind::kRedirect) << cs.location << ": " << got.err.text;
      EXPECT_EQ(insideHits(), before) << cs.location;
    } else {
      ASSERT_FALSE(got.err) << cs.location << ": " << got.err.text;
      EXPECT_EQ(got.page->Body, "inside") << cs.location;
    }
  }
}

// The redirect policy also judges where a hop's connection went: once a
// fetch began at a public address, a hop that connects to a private one is
// refused before its request is sent. A public address exists here only in a
// network namespace of the test's own (ctest runs this suite in one, see
// testing/in_netns.sh); elsewhere the suite is skipped.
class PrivatePeerNetTest : public FetchNetTest {
 protected:
  static constexpr const char* kPublicAddress = "203.0.113.7";

  void SetUp() override {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listen_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kPublicAddress, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      GTEST_SKIP() << kPublicAddress << " is not on a local interface; run in its own network namespace";
    }
    ASSERT_EQ(::listen(listen_, 16), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  void TearDown() override {
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (listen_ >= 0) ::close(listen_);
  }

  // Plain HTTP on the public address: /to-X redirects to http://X/landed,
  // /landed answers "landed".
  void serve() {
    for (;;) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const size_t sp = head.find(' ');
      const std::string path = sp == std::string::npos ? "" : head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      std::string reply;
      if (path.rfind("/to-", 0) == 0) {
        reply = FaultServer::Response(302, {{"Location", "http://" + path.substr(4) + "/landed"}}, "");
      } else {
        reply = FaultServer::Response(200, {}, "landed");
      }
      (void)!::write(fd, reply.data(), reply.size());
      ::close(fd);
    }
  }

  std::shared_ptr<HTTPClient> publicClient() {
    HTTPClientOptions o = options();
    const std::string to = std::string(kPublicAddress) + ":" + std::to_string(port_);
    o.connectTo.insert(o.connectTo.begin(), {"public.test:80:" + to, "public2.test:80:" + to});
    return NewHTTPClient(o);
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread server_;
};

TEST_F(PrivatePeerNetTest, HopThatConnectsIntoAPrivateNetworkIsRefused) {
  web_->SetPage("inside.test", "/landed", "inside");
  auto c = publicClient();

  FetchResult in = fetchWithRetry(std::stop_token{}, *c, "http://public.test/to-inside.test", true);
  EXPECT_FALSE(in.page);
  EXPECT_EQ(in.err.kind, FetchError::Kind::kRedirect) << in.err.text;
  EXPECT_EQ(web_->Hits("inside.test", "/landed"), 0) << "the request never reached the private address";

  FetchResult out = fetchWithRetry(std::stop_token{}, *c, "http://public.test/to-public2.test", true);
  ASSERT_FALSE(out.err) << out.err.text;
  EXPECT_EQ(out.page->Body, "landed");
  EXPECT_EQ(out.page->FinalURL.String(), "http://public2.test/landed");

  // A crawl of the public site keeps none of the private one's pages.
  DomainResult r = EnrichDomain(std::stop_token{}, "public.test", [&] {
    EnrichOptions o;
    o.Client = c;
    o.SkipCNAME = true;
    o.BaseURLOverride = "http://public.test/to-inside.test";
    return o;
  }());
  EXPECT_EQ(r.Status, "Unreachable");
  EXPECT_EQ(web_->Hits("inside.test", "/landed"), 0);
}

// Answers with status codes in order, then 200 "done"; records when each request came.
struct StatusSequence {
  std::vector<int> codes;
  std::string retryAfter;
  std::mutex mu;
  std::vector<Clock::time_point> times;
  TestResponse operator()(const TestRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    TestResponse r;
    size_t i = times.size();
    times.push_back(Clock::now());
    if (i < codes.size()) {
      r.status = codes[i];
      r.body = std::string(20000, 'e');  // more than the drained 4 KiB
      if (!retryAfter.empty()) r.headers.push_back({"Retry-After", retryAfter});
    } else {
      r.body = "done";
    }
    return r;
  }
  double gap(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return std::chrono::duration<double>(times.at(i + 1) - times.at(i)).count();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return times.size();
  }
};

TEST_F(FetchNetTest, RetryOnTemporaryStatus) {
  auto c = client();
  {
    auto seq = std::make_shared<StatusSequence>();
    seq->codes = {503, 503, 503};
    web_->Handle("r1.test", "/", [seq](const TestRequest& q) { return (*seq)(q); });
    FetchResult off = fetchWithRetry(std::stop_token{}, *c, "http://r1.test/", false);
    ASSERT_FALSE(off.err);
    EXPECT_EQ(off.page->StatusCode, 503);
    EXPECT_EQ(off.page->Body.size(), 20000u);
    EXPECT_EQ(seq->count(), 1u);
  }
  {
    auto seq = std::make_shared<StatusSequence>();
    seq->codes = {503, 502, 504};
    web_->Handle("r2.test", "/", [seq](const TestRequest& q) { return (*seq)(q); });
    FetchResult on = fetchWithRetry(std::stop_token{}, *c, "http://r2.test/", true);
    ASSERT_FALSE(on.err);
    EXPECT_EQ(on.page->StatusCode, 504) << "the third answer is used whatever it is";
    EXPECT_EQ(seq->count(), 3u);
    EXPECT_GE(seq->gap(0), 0.39);
    EXPECT_LT(seq->gap(0), 0.9);
    EXPECT_GE(seq->gap(1), 0.79);
    EXPECT_LT(seq->gap(1), 1.5);
  }
}

TEST_F(FetchNetTest, RetryAfterForms) {
  struct Case {
    const char* value;
    double wait;
  } cases[] = {{"1", 1.0}, {" 2 ", 2.0}, {"3", 3.0}, {"0", 0.4}, {"4", 0.4},
               {"-1", 0.4}, {"soon", 0.4}, {"Wed, 21 Oct 2026 07:28:00 GMT", 0.4}};
  auto c = client();
  int i = 0;
  for (const auto& cs : cases) {
    auto seq = std::make_shared<StatusSequence>();
    seq->codes = {i % 2 ? 429 : 503};
    seq->retryAfter = cs.value;
    std::string host = "ra" + std::to_string(i++) + ".test";
    web_->Handle(host, "/", [seq](const TestRequest& q) { return (*seq)(q); });
    FetchResult r = fetchWithRetry(std::stop_token{}, *c, "http://" + host + "/", true);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.page->Body, "done");
    EXPECT_GE(seq->gap(0), cs.wait - 0.01) << cs.value;
    EXPECT_LT(seq->gap(0), cs.wait + 0.6) << cs.value;
  }
}

TEST_F(FetchNetTest, ResetIsRetriedThenReturned) {
  fault_->Handle("/reset", [](FaultConn& c) { c.Reset(); });
  auto c = client();
  auto t0 = Clock::now();
  FetchResult r = fetchWithRetry(std::stop_token{}, *c, "http://fault.test/reset", true);
  double took = secondsSince(t0);
  EXPECT_FALSE(r.page);
  EXPECT_TRUE(isTransientNetErr(r.err)) << r.err.text << " / " << r.err.detail;
  EXPECT_EQ(classifyFetchError(r.err), "Unreachable");
  EXPECT_EQ(fault_->Hits("/reset"), 3);
  EXPECT_GE(took, 0.89);

  FetchResult once = fetchWithRetry(std::stop_token{}, *c, "http://fault.test/reset", false);
  EXPECT_FALSE(once.page);
  EXPECT_EQ(fault_->Hits("/reset"), 4);
}

TEST_F(FetchNetTest, RefusedAndUnresolvableAreNotRetried) {
  auto c = client();
  auto t0 = Clock::now();
  FetchResult r = fetchWithRetry(std::stop_token{}, *c, "http://closed.test/", true);
  EXPECT_EQ(classifyFetchError(r.err), "Unreachable (Refused)") << r.err.detail;
  EXPECT_LT(secondsSince(t0), 0.29);

  FetchResult bad = fetchWithRetry(std::stop_token{}, *c, "ftp://alpha.test/", true);
  EXPECT_EQ(bad.err.kind, FetchError::Kind::kInvalidURL);
  FetchResult junk = fetchWithRetry(std::stop_token{}, *c, "http://exa mple.test/", true);
  EXPECT_EQ(junk.err.kind, FetchError::Kind::kInvalidURL);
}

// A name under .invalid, looked up in a network namespace of our own that has
// no route anywhere, so the lookup fails without a packet leaving the machine.
TEST_F(FetchNetTest, UnresolvableNameIsDNS) {
  FetchResult r;
  double took = 0;
  bool isolated = false;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;  // this thread and what it starts only
    isolated = true;
    HTTPClientOptions o;
    o.timeout = 10s;
    auto c = NewHTTPClient(o);  // its I/O thread is born in the namespace
    auto t0 = Clock::now();
    r = fetchWithRetry(std::stop_token{}, *c, "https://nothing-here.invalid/", true);
    took = secondsSince(t0);
  });
  worker.join();
  if (!isolated) GTEST_SKIP() << "no permission for a network namespace";
  EXPECT_EQ(classifyFetchError(r.err), "Unreachable (DNS)") << r.err.text << " / " << r.err.detail;
  EXPECT_LT(took, 0.29) << "a lookup failure is not retried";
}

// A TLS server for one connection that completes the handshake, reads the
// request and then sends a record that cannot decrypt instead of an answer.
class BadRecordTLSServer {
 public:
  explicit BadRecordTLSServer(const testing::CertKey& ck) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* b = BIO_new_mem_buf(ck.certPem.data(), static_cast<int>(ck.certPem.size()));
    X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(ck.keyPem.data(), static_cast<int>(ck.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BadRecordTLSServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }

 private:
  void serve() {
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    char buf[4096];
    if (SSL_accept(ssl) == 1 && SSL_read(ssl, buf, sizeof buf) > 0) {
      unsigned char record[5 + 32] = {0x17, 0x03, 0x03, 0x00, 0x20};
      for (size_t i = 5; i < sizeof record; ++i) record[i] = static_cast<unsigned char>(i * 37);
      ::send(fd, record, sizeof record, MSG_NOSIGNAL);
      ::recv(fd, buf, sizeof buf, 0);  // until the client gives up
    }
    SSL_free(ssl);
    ::close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(FetchNetTest, BrokenTLSRecordIsTLSAndNotRetried) {
  BadRecordTLSServer server(ca_->Issue({"badrecord.test"}));
  HTTPClientOptions o = options();
  o.connectTo.insert(o.connectTo.begin(), "badrecord.test:443:127.0.0.1:" + std::to_string(server.Port()));
  auto c = NewHTTPClient(o);
  auto t0 = Clock::now();
  FetchResult r = fetchWithRetry(std::stop_token{}, *c, "https://badrecord.test/", true);
  EXPECT_EQ(classifyFetchError(r.err), "Unreachable (TLS)") << r.err.text << " / " << r.err.detail;
  EXPECT_FALSE(isTransientNetErr(r.err));
  EXPECT_LT(secondsSince(t0), 0.29) << "a TLS failure is not retried";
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

TEST_F(FetchNetTest, StopAbortsStalledFetchAndRetryWait) {
  for (bool events : {true, false}) {
    SCOPED_TRACE(events ? "socket events" : "library polling");
    fault_->Handle("/stop-stall", [](FaultConn& c) { c.Stall(); });
    fault_->Handle("/stop-reset", [](FaultConn& c) { c.Reset(); });
    HTTPClientOptions o = options(30s);
    o.socketEvents = events;
    auto c = NewHTTPClient(o);
    for (const char* path : {"/stop-stall", "/stop-reset"}) {
      std::stop_source src;
      std::thread stopper([&] {
        std::this_thread::sleep_for(150ms);
        src.request_stop();
      });
      auto t0 = Clock::now();
      FetchResult r = fetchWithRetry(src.get_token(), *c, std::string("http://fault.test") + path, true);
      double took = secondsSince(t0);
      stopper.join();
      EXPECT_FALSE(r.page) << path;
      EXPECT_EQ(r.err.kind, FetchError::Kind::kCancelled) << path;
      EXPECT_EQ(classifyFetchError(r.err), "Stopped") << path;
      EXPECT_LT(took, 1.0) << path;
    }
    std::stop_source done;
    done.request_stop();
    FetchResult pre = fetchWithRetry(done.get_token(), *c, "http://plain.test/", false);
    EXPECT_EQ(classifyFetchError(pre.err), "Stopped");
  }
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

}  // namespace
}  // namespace enricher

namespace enricher {
namespace {

using namespace std::chrono_literals;

TEST(CanonicalNameNetTest, FollowsAliasesUnderDeadline) {
  testing::TestDNS dns({"--host-record=target.test,127.0.0.1", "--cname=www.alias.test,mid.alias.test",
                        "--cname=mid.alias.test,target.test", "--host-record=Final.TARGET.test,127.0.0.2",
                        "--cname=upper.test,Final.TARGET.test", "--address=/nx.test/"});
  if (!dns.Running()) GTEST_SKIP() << "dnsmasq not available";
  struct Case {
    const char* host;
    const char* canonical;
  } cases[] = {
      {"www.alias.test", "target.test"},
      {"WWW.Alias.Test.", "target.test"},
      {"target.test", "target.test"},
      {"upper.test", "final.target.test"},
      {"nx.test", ""},
      {"unknown.test", ""},
  };
  for (const auto& c : cases) {
    auto deadline = std::chrono::steady_clock::now() + 2s;
    EXPECT_EQ(lookupCanonicalName(std::stop_token{}, c.host, deadline, dns.Address()), c.canonical) << c.host;
  }
}

TEST(CanonicalNameNetTest, SilentServerEndsAtDeadlineOrStop) {
  // A UDP socket that never answers.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lookupCanonicalName(std::stop_token{}, "www.alias.test", t0 + 2s, server), "");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 3.0);

  std::stop_source src;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    src.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lookupCanonicalName(src.get_token(), "www.alias.test", t0 + 2s, server), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms);
  stopper.join();
  ::close(fd);
}

}  // namespace
}  // namespace enricher

namespace enricher {
namespace {

using namespace std::chrono_literals;
using testing::FaultConn;
using testing::TestRequest;
using testing::TestResponse;

std::string htmlPage(const std::string& title, const std::vector<std::string>& links,
                     const std::string& extra = "") {
  std::string b = "<!doctype html><html lang=\"en\"><head><title>" + title + "</title></head><body>";
  for (const auto& l : links) b += "<a href=\"" + l + "\">link</a>\n";
  return b + extra + "</body></html>";
}

class CrawlNetTest : public FetchNetTest {
 protected:
  // A client whose extra rules come before the shared ones.
  static std::shared_ptr<HTTPClient> crawlClient(const std::vector<std::string>& rules = {},
                                                 std::chrono::milliseconds timeout = 10s) {
    HTTPClientOptions o = options(timeout);
    o.connectTo.insert(o.connectTo.begin(), rules.begin(), rules.end());
    return NewHTTPClient(o);
  }
  static EnrichOptions crawlOptions(std::shared_ptr<HTTPClient> c, int maxPages = 4) {
    EnrichOptions o;
    o.Client = std::move(c);
    o.MaxPages = maxPages;
    o.SkipCNAME = true;
    return o;
  }
  static std::string closedRule(const std::string& host, int port) {
    return host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(closed_);
  }
};

TEST_F(CrawlNetTest, MergesWhatEveryPageYields) {
  const std::string host = "acme.test";
  web_->SetPage(host, "/",
                htmlPage("Acme Widgets", {"/contact", "/Contact/", "/about", "/blog/post-1"},
                         "<p>Write to jane@acme.test or sales@acme.test, call +1 (415) 555-0100.</p>"
                         "<script src=\"/WP-Content/themes/x.js\"></script>"));
  web_->SetPage(host, "/contact",
                htmlPage("Contact Acme", {},
                         "<p>Call +1 415 555 0100 or +44 20 7946 0958, mail jane@acme.test or "
                         "bob@partner.test</p><form action=\"/send\" method=\"post\"><input name=\"email\">"
                         "<textarea name=\"message\"></textarea><button>Send</button></form>"));
  web_->SetPage(host, "/about",
                htmlPage("About", {}, "<p>support@acme.test</p><script src=\"https://JS.Stripe.COM/v3\"></script>"));
  testing::TestDNS dns({"--host-record=shops.myshopify.com,127.0.0.1", "--cname=acme.test,shops.myshopify.com"});

  EnrichOptions o = crawlOptions(crawlClient());
  o.SkipCNAME = !dns.Running();
  o.DNSServer = dns.Address();
  DomainResult r = EnrichDomain(std::stop_token{}, host, o);

  EXPECT_EQ(r.Status, "OK");
  EXPECT_EQ(r.HTTPStatus, 200);
  EXPECT_EQ(r.FinalURL, "https://acme.test/");
  EXPECT_TRUE(r.HasSSL);
  EXPECT_EQ(r.SSLIssuer, "Gleanwright Test Org");
  EXPECT_GT(r.SSLExpiryDays, 80);
  // home, /contact, /about; /Contact/ is a third scored link (so no
  // fallbacks) but shares /contact's key.
  EXPECT_EQ(r.PagesCrawled, 3);
  EXPECT_EQ(web_->Hits(host, "/contact"), 1);
  EXPECT_EQ(web_->Hits(host, "/Contact/"), 0);
  EXPECT_EQ(web_->Hits(host, "/contact-us"), 0);
  EXPECT_EQ(web_->Hits(host, "/blog/post-1"), 0);

  EXPECT_EQ(r.Title, "Acme Widgets");  // the home page's title wins
  EXPECT_EQ(r.Language, "en");
  EXPECT_EQ(r.AllEmails, (std::vector<std::string>{"jane@acme.test", "sales@acme.test", "support@acme.test",
                                                   "bob@partner.test"}));
  EXPECT_EQ(r.Phones.size(), 2u) << "one number in two spellings counts once";
  EXPECT_EQ(r.Phones.front(), "+1 (415) 555-0100") << "the first spelling wins";
  EXPECT_EQ(r.ContactForms, std::vector<std::string>{"https://acme.test/contact"});
  // Markers count in any letter case, on the home page and on the others.
  EXPECT_TRUE(r.IsWordPress);
  EXPECT_THAT(r.TechEcommerce, ::testing::Contains("Stripe"));
  if (dns.Running()) {
    EXPECT_TRUE(r.IsShopify) << "from the canonical name";
  }
  EXPECT_EQ(r.Note, buildSummaryNote(r));
  EXPECT_NE(r.Note.find("4 email, 2 phone, form"), std::string::npos) << r.Note;

  // Every kept contact names the first page that showed it, the home page first.
  const std::string home = "https://acme.test/", contact = "https://acme.test/contact",
                    about = "https://acme.test/about";
  EXPECT_EQ(r.Provenance, (std::vector<ContactSource>{
                              {"business email", "jane@acme.test", home},
                              {"business email", "bob@partner.test", contact},
                              {"role email", "sales@acme.test", home},
                              {"role email", "support@acme.test", about},
                              {"phone", "+1 (415) 555-0100", home},
                              {"phone", "+44 20 7946 0958", contact},
                              {"contact form", contact, contact},
                          }));
}

// Candidates are requested as their links wrote them, escapes kept: a page
// the site knows only under its escaped name is reached, and an escaped "/"
// is not a path separator.
TEST_F(CrawlNetTest, CandidatesAreRequestedAsWritten) {
  testing::FaultServer site;  // records the request target as it arrived
  const std::vector<std::string> links = {"/Contact%20Us.html", "/team%2Fabout", "/Kontakt Form"};
  site.Handle("/", [&](FaultConn& c) {
    c.Send(FaultServer::Response(200, {{"Content-Type", "text/html"}}, htmlPage("Escapes", links)));
  });
  for (const char* target : {"/Contact%20Us.html", "/team%2Fabout", "/Kontakt%20Form"}) {
    site.Handle(target, [](FaultConn& c) { c.Send(FaultServer::Response(200, {}, "<p>page</p>")); });
  }
  EnrichOptions o = crawlOptions(crawlClient({site.ConnectTo("escaped.test")}));
  o.BaseURLOverride = "http://escaped.test";
  DomainResult r = EnrichDomain(std::stop_token{}, "escaped.test", o);
  EXPECT_EQ(r.PagesCrawled, 4);
  for (const char* target : {"/Contact%20Us.html", "/team%2Fabout", "/Kontakt%20Form"}) {
    EXPECT_EQ(site.Hits(target), 1) << target;
  }
  EXPECT_EQ(site.Hits("/team/about"), 0);
  EXPECT_EQ(site.Hits("/contact"), 0) << "three scored links: no fallback addresses";
}

TEST_F(CrawlNetTest, HomeOverPlainHTTPWhenHTTPSFails) {
  web_->SetPage("plainonly.test", "/", htmlPage("Plain", {}));
  auto c = crawlClient({closedRule("plainonly.test", 443)});
  DomainResult r = EnrichDomain(std::stop_token{}, "plainonly.test", crawlOptions(c));
  EXPECT_EQ(r.Status, "OK");
  EXPECT_EQ(r.FinalURL.rfind("http://", 0), 0u) << r.FinalURL;
  EXPECT_FALSE(r.HasSSL);
  EXPECT_EQ(r.SSLExpiryDays, -1);
}

TEST_F(CrawlNetTest, BothSchemesFailingReportTheHTTPSError) {
  web_->SetCertificate("dead.test", testing::TestCA::SelfSigned({"dead.test"}));
  auto c = crawlClient({closedRule("dead.test", 80)});
  DomainResult r = EnrichDomain(std::stop_token{}, "dead.test", crawlOptions(c));
  EXPECT_EQ(r.Status, "Unreachable");
  EXPECT_EQ(r.Note, "Unreachable (TLS)");
  EXPECT_EQ(r.SSLExpiryDays, -1);
  EXPECT_EQ(r.PagesCrawled, 0);
}

TEST_F(CrawlNetTest, StopWhileHTTPSHangsGivesStoppedWithoutFallback) {
  // TLS to a server that never answers the handshake.
  auto c = crawlClient({"stall.test:443:127.0.0.1:" + std::to_string(fault_->Port())}, 30s);
  web_->SetPage("stall.test", "/", "plain page");
  std::stop_source src;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    src.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  DomainResult r = EnrichDomain(src.get_token(), "stall.test", crawlOptions(c));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(r.Status, "Unreachable");
  EXPECT_EQ(r.Note, "Stopped");
  EXPECT_EQ(web_->Hits("stall.test", "/"), 0) << "no plain-HTTP attempt after a stop";
}

TEST_F(CrawlNetTest, PageBudget) {
  const std::vector<std::string> links = {"/contact", "/about", "/team", "/company", "/support",
                                          "/help", "/imprint", "/legal", "/privacy", "/terms",
                                          "/locations", "/offices", "/quote", "/demo", "/book"};
  auto c = crawlClient();
  struct Case {
    int maxPages;
    int crawled;
  } cases[] = {{1, 1}, {0, 4}, {-3, 4}, {5, 5}, {20, 12}};
  int i = 0;
  for (const auto& cs : cases) {
    std::string host = "budget" + std::to_string(i++) + ".test";
    web_->SetPage(host, "/", htmlPage("Budget", links));
    for (const auto& l : links) web_->SetPage(host, l, htmlPage("Page", {}));
    DomainResult r = EnrichDomain(std::stop_token{}, host, crawlOptions(c, cs.maxPages));
    EXPECT_EQ(r.PagesCrawled, cs.crawled) << cs.maxPages;
    int fetched = 0;
    for (const auto& l : links) fetched += web_->Hits(host, l);
    EXPECT_EQ(fetched, cs.crawled - 1) << cs.maxPages;
  }
}

TEST_F(CrawlNetTest, FallbackAddressesOnlyWhenFewLinksScored) {
  auto c = crawlClient();
  web_->SetPage("two.test", "/", htmlPage("Two", {"/about", "/team", "/blog"}));
  web_->SetPage("two.test", "/about", "a");
  web_->SetPage("two.test", "/team", "t");
  web_->SetPage("two.test", "/contact", "gone", 404);
  web_->SetPage("two.test", "/contact-us", "c");
  DomainResult two = EnrichDomain(std::stop_token{}, "two.test", crawlOptions(c));
  EXPECT_EQ(two.PagesCrawled, 4);
  EXPECT_EQ(web_->Hits("two.test", "/contact"), 1) << "a 404 page is skipped and does not count";
  EXPECT_EQ(web_->Hits("two.test", "/contact-us"), 1);
  EXPECT_EQ(web_->Hits("two.test", "/about"), 1);

  web_->SetPage("three.test", "/", htmlPage("Three", {"/about", "/team", "/company"}));
  for (const char* p : {"/about", "/team", "/company"}) web_->SetPage("three.test", p, "x");
  DomainResult three = EnrichDomain(std::stop_token{}, "three.test", crawlOptions(c));
  EXPECT_EQ(three.PagesCrawled, 4);
  EXPECT_EQ(web_->Hits("three.test", "/contact"), 0);
}

// Failed candidates do not use the page budget, but each can cost a whole
// timeout (three with retries): after as many failures as the budget, the
// walk ends, fallback addresses included.
TEST_F(CrawlNetTest, FailedCandidatesEndTheWalkAfterTheBudget) {
  struct Case {
    const char* name;
    int maxPages;
    int links;             // /contact/p01 ... in walk order (equal scores, equal lengths)
    const char* outcomes;  // per link: 'o' 200, 'n' 404, 's' 503, 'l' a redirect loop
    int crawled;
    int fetchedLinks;      // links requested, each at most once
    std::vector<std::string> fallbacksFetched;
  } cases[] = {
      {"all links 404", 4, 20, "nnnnnnnnnnnnnnnnnnnn", 1, 4, {}},
      {"all links fail to fetch", 3, 12, "llllllllllll", 1, 3, {}},
      {"failures between pages", 4, 10, "onnonnoooo", 3, 6, {}},
      {"server errors", 3, 8, "sosssooo", 2, 4, {}},
      {"fallbacks count as candidates", 2, 0, "", 1, 0, {"/contact", "/contact-us"}},
      {"fallbacks after failed links", 4, 2, "nn", 1, 2, {"/contact", "/contact-us"}},
  };
  auto c = crawlClient();
  int i = 0;
  for (const auto& cs : cases) {
    const std::string host = "failing" + std::to_string(i++) + ".test";
    std::vector<std::string> links;
    for (int k = 1; k <= cs.links; ++k) {
      char path[32];
      std::snprintf(path, sizeof path, "/contact/p%02d", k);
      links.push_back(path);
    }
    web_->SetPage(host, "/", htmlPage("Failing", links));
    for (int k = 0; k < cs.links; ++k) {
      switch (cs.outcomes[k]) {
        case 'o': web_->SetPage(host, links[k], htmlPage("Fine", {})); break;
        case 'n': web_->SetPage(host, links[k], "gone", 404); break;
        case 's': web_->SetPage(host, links[k], "busy", 503); break;
        case 'l': web_->SetPage(host, links[k], "", 302, {{"Location", links[k]}}); break;
      }
    }
    for (const char* f : {"/contact", "/contact-us", "/about"}) web_->SetPage(host, f, "gone", 404);

    DomainResult r = EnrichDomain(std::stop_token{}, host, crawlOptions(c, cs.maxPages));
    EXPECT_EQ(r.Status, "OK") << cs.name;
    EXPECT_EQ(r.PagesCrawled, cs.crawled) << cs.name;
    int fetched = 0;
    for (int k = 0; k < cs.links; ++k) {
      const int hits = web_->Hits(host, links[k]);
      EXPECT_LE(hits, 1) << cs.name << " " << links[k];
      if (hits > 0) {
        ++fetched;
        EXPECT_LT(k, cs.fetchedLinks) << cs.name << ": " << links[k] << " was fetched out of order";
      }
    }
    EXPECT_EQ(fetched, cs.fetchedLinks) << cs.name;
    for (const char* f : {"/contact", "/contact-us", "/about"}) {
      const bool want = std::find(cs.fallbacksFetched.begin(), cs.fallbacksFetched.end(), f) !=
                        cs.fallbacksFetched.end();
      EXPECT_EQ(web_->Hits(host, f), want ? 1 : 0) << cs.name << " " << f;
    }
  }
}

// A home page that redirects into the user's network leaves the domain
// unreachable; neither it nor the fallback pages are fetched there.
TEST_F(CrawlNetTest, HomeRedirectIntoPrivateNetworkIsUnreachable) {
  const std::string target = "http://127.0.0.1:" + std::to_string(web_->HTTPPort());
  web_->SetPage("lure.test", "/", "", 302, {{"Location", target + "/"}});
  web_->SetPage("lure.test", "/contact", htmlPage("Contact", {}));
  const size_t before = web_->Requests().size();
  DomainResult r = EnrichDomain(std::stop_token{}, "lure.test", crawlOptions(crawlClient()));
  EXPECT_EQ(r.Status, "Unreachable");
  EXPECT_EQ(r.Note, "Unreachable");
  EXPECT_EQ(r.PagesCrawled, 0);
  const std::vector<TestRequest> all = web_->Requests();
  for (size_t i = before; i < all.size(); ++i) {
    EXPECT_EQ(all[i].host, "lure.test") << all[i].host << all[i].path;
  }
  EXPECT_EQ(web_->Hits("lure.test", "/"), 2) << "the HTTPS home page, then the plain one";
}

TEST_F(CrawlNetTest, RedirectBackHomeCountsAgain) {
  web_->SetPage("back.test", "/", htmlPage("Back", {"/contact", "/about"}, "<p>info@back.test</p>"));
  web_->SetPage("back.test", "/contact", "", 302, {{"Location", "/"}});
  web_->SetPage("back.test", "/about", htmlPage("About", {}));
  DomainResult r = EnrichDomain(std::stop_token{}, "back.test", crawlOptions(crawlClient()));
  // home, /contact (landing on the home page again), /about; the fallbacks
  // /contact and /about are known, /contact-us is 404.
  EXPECT_EQ(r.PagesCrawled, 3);
  EXPECT_EQ(web_->Hits("back.test", "/"), 2);
  EXPECT_EQ(r.AllEmails, std::vector<std::string>{"info@back.test"});
}

TEST_F(CrawlNetTest, ErrorStatusHomeIsReachable) {
  web_->SetPage("err.test", "/", htmlPage("Oops", {"/contact"}, "<p>help@err.test</p>"), 500);
  web_->SetPage("err.test", "/contact", htmlPage("Contact", {}));
  DomainResult r = EnrichDomain(std::stop_token{}, "err.test", crawlOptions(crawlClient(), 2));
  EXPECT_EQ(r.Status, "OK");
  EXPECT_EQ(r.HTTPStatus, 500);
  EXPECT_EQ(r.Note, "HTTP 500");
  EXPECT_EQ(r.PagesCrawled, 2);
  EXPECT_EQ(r.AllEmails, std::vector<std::string>{"help@err.test"});
}

TEST_F(CrawlNetTest, BaseURLOverrideSkipsLookupAndFallback) {
  web_->SetPage("override.test", "/", htmlPage("Override", {}));
  // A resolver that never answers would cost the whole lookup deadline.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  EnrichOptions o = crawlOptions(crawlClient());
  o.SkipCNAME = false;
  o.DNSServer = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  o.BaseURLOverride = "http://override.test//";
  DomainResult r = EnrichDomain(std::stop_token{}, "whatever.test", o);
  ::close(fd);
  EXPECT_EQ(r.Status, "OK");
  EXPECT_EQ(r.FinalURL, "http://override.test/");
  EXPECT_LT(r.DurationMs, 1500);

  o.BaseURLOverride = "http://closed.test";
  DomainResult down = EnrichDomain(std::stop_token{}, "whatever.test", o);
  EXPECT_EQ(down.Note, "Unreachable (Refused)");
  EXPECT_EQ(web_->Hits("whatever.test", "/"), 0) << "no fallback with an override";
}

TEST_F(CrawlNetTest, StopDuringWalkKeepsPagesSoFar) {
  // The stop comes once the walk has asked for /contact, so the home page is
  // in hand; /contact is held until the test ends and /about never asked for.
  // The server's thread may still be leaving the handler after the test, so
  // what they share is owned by both.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false, release = false;
  };
  auto hold = std::make_shared<Hold>();
  web_->SetPage("slow.test", "/", htmlPage("Slow", {"/contact", "/about"}, "<p>hi@slow.test</p>"));
  web_->Handle("slow.test", "/contact", [hold](const TestRequest&) {
    std::unique_lock<std::mutex> lock(hold->mu);
    hold->asked = true;
    hold->cv.notify_all();
    hold->cv.wait_for(lock, 60s, [&] { return hold->release; });
    TestResponse r;
    r.body = "late";
    return r;
  });
  web_->SetPage("slow.test", "/about", "about");
  std::stop_source src;
  std::thread stopper([&] {
    std::unique_lock<std::mutex> lock(hold->mu);
    if (hold->cv.wait_for(lock, 60s, [&] { return hold->asked || hold->release; })) src.request_stop();
  });
  DomainResult r = EnrichDomain(src.get_token(), "slow.test", crawlOptions(crawlClient()));
  {
    std::lock_guard<std::mutex> lock(hold->mu);
    hold->release = true;
  }
  hold->cv.notify_all();
  stopper.join();
  EXPECT_EQ(r.Status, "OK");
  EXPECT_EQ(r.PagesCrawled, 1);
  EXPECT_EQ(r.AllEmails, std::vector<std::string>{"hi@slow.test"});
  EXPECT_EQ(web_->Hits("slow.test", "/about"), 0);
}

}  // namespace
}  // namespace enricher
