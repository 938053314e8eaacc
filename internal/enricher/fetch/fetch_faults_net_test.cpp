// How the client ends, classifies and retries answers that break the rules:
// responses delimited by the closing connection, heads cut short or too large,
// a proxy that refuses the tunnel, an untrusted server that never answers.
// The same faults are fetched by the Windows suite under Wine
// (fetch_windows_test.cpp).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "enricher/crawl/crawler.h"
#include "enricher/testing/fault_server.h"
#include "enricher/testing/fetch_faults.h"
#include "enricher/testing/test_certs.h"

namespace enricher {
namespace {

using namespace std::chrono_literals;
using testing::FaultServer;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

class FetchFaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testing::TestCA();
    plain_ = new FaultServer();
    tls_ = new FaultServer(ca_->Issue({"fault.test", "proxy-refused.test"}));
    testing::AddFetchFaults(*plain_);
    testing::AddFetchFaults(*tls_);
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("gw-faults-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    caFile_ = new std::string((*dir_ / "ca.pem").string());
    ASSERT_TRUE(ca_->WriteCertFile(*caFile_));
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
    delete ca_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete caFile_;
  }

  static HTTPClientOptions options(std::chrono::milliseconds timeout = 20s) {
    HTTPClientOptions o;
    o.timeout = timeout;
    o.caFile = *caFile_;
    o.connectTo = {plain_->ConnectTo("fault.test"), tls_->ConnectTo("fault.test")};
    return o;
  }
  static FaultServer& server(const std::string& scheme) { return scheme == "https" ? *tls_ : *plain_; }

  static testing::TestCA* ca_;
  static FaultServer* plain_;
  static FaultServer* tls_;
  static std::filesystem::path* dir_;
  static std::string* caFile_;
};
testing::TestCA* FetchFaultsTest::ca_;
FaultServer* FetchFaultsTest::plain_;
FaultServer* FetchFaultsTest::tls_;
std::filesystem::path* FetchFaultsTest::dir_;
std::string* FetchFaultsTest::caFile_;

// A body without length or chunking ends where the connection ends, however
// the TLS layer says goodbye; an empty one is a page too, on the first attempt.
TEST_F(FetchFaultsTest, CloseDelimitedResponsesEndWithTheConnection) {
  struct Case {
    const char* scheme;
    const char* path;
    std::string body;
  } cases[] = {
      {"http", "/close-body", testing::kCloseDelimitedBody},
      {"http", "/close-empty", ""},
      {"https", "/close-body", testing::kCloseDelimitedBody},
      {"https", "/close-body-notify", testing::kCloseDelimitedBody},
      {"https", "/close-body-notify-open", testing::kCloseDelimitedBody},
      {"https", "/close-empty", ""},
      {"https", "/close-empty-notify", ""},
  };
  auto c = NewHTTPClient(options());
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.scheme) + " " + k.path);
    int before = server(k.scheme).Hits(k.path);
    auto t0 = Clock::now();
    FetchResult r = fetchWithRetry(std::stop_token{}, *c, std::string(k.scheme) + "://fault.test" + k.path, true);
    ASSERT_FALSE(r.err) << r.err.text << " / " << r.err.detail;
    EXPECT_EQ(r.page->StatusCode, 200);
    EXPECT_EQ(r.page->Body, k.body);
    EXPECT_EQ(server(k.scheme).Hits(k.path) - before, 1);
    // close_notify ends the body even while the TCP connection stays open:
    // no waiting for the 20 s limit.
    EXPECT_LT(secondsSince(t0), 10.0);
  }
}

// A head that breaks off is an unexpected end of stream: retried, and a
// failure when every attempt breaks the same way.
TEST_F(FetchFaultsTest, HeadCutShortIsATransientEndOfStream) {
  auto c = NewHTTPClient(options());
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    const std::string url = std::string(scheme) + "://fault.test/cut-head";
    int before = server(scheme).Hits("/cut-head");
    FetchResult r = fetchWithRetry(std::stop_token{}, *c, url, true);
    EXPECT_FALSE(r.page);
    EXPECT_EQ(r.err.kind, FetchError::Kind::kEOF) << r.err.text << " / " << r.err.detail;
    EXPECT_TRUE(isTransientNetErr(r.err));
    EXPECT_EQ(classifyFetchError(r.err), "Unreachable");
    EXPECT_EQ(server(scheme).Hits("/cut-head") - before, 3);

    FetchResult once = fetchWithRetry(std::stop_token{}, *c, url, false);
    EXPECT_FALSE(once.page);
    EXPECT_EQ(server(scheme).Hits("/cut-head") - before, 4);
  }
}

// A head too large to take is the server's fault and final: one attempt.
TEST_F(FetchFaultsTest, OversizedHeadIsFinal) {
  auto c = NewHTTPClient(options());
  for (const char* scheme : {"http", "https"}) {
    for (const char* path : {"/huge-headers", "/huge-line"}) {
      SCOPED_TRACE(std::string(scheme) + " " + path);
      int before = server(scheme).Hits(path);
      FetchResult r = fetchWithRetry(std::stop_token{}, *c, std::string(scheme) + "://fault.test" + path, true);
      EXPECT_FALSE(r.page);
      EXPECT_FALSE(isTransientNetErr(r.err)) << r.err.text << " / " << r.err.detail;
      EXPECT_EQ(classifyFetchError(r.err), "Unreachable") << r.err.text << " / " << r.err.detail;
      EXPECT_EQ(server(scheme).Hits(path) - before, 1);
    }
  }
}

// A proxy's refusal to open the tunnel is a complete answer, not a broken stream.
TEST_F(FetchFaultsTest, ProxyRefusingTheTunnelIsFinal) {
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(plain_->Port())).c_str(), 1);
  HTTPClientOptions o;
  o.timeout = 20s;
  o.caFile = *caFile_;
  auto c = NewHTTPClient(o);
  ::unsetenv("HTTPS_PROXY");
  int before = plain_->Hits("proxy-refused.test:443");
  FetchResult r = fetchWithRetry(std::stop_token{}, *c, "https://proxy-refused.test/", true);
  EXPECT_FALSE(r.page);
  EXPECT_FALSE(isTransientNetErr(r.err)) << r.err.text << " / " << r.err.detail;
  EXPECT_EQ(classifyFetchError(r.err), "Unreachable") << r.err.text << " / " << r.err.detail;
  EXPECT_NE(r.err.text.find("403"), std::string::npos) << r.err.text;
  EXPECT_EQ(plain_->Hits("proxy-refused.test:443") - before, 1);
}

// Without a CA file the system's roots decide, and they do not know the test
// CA: the fetch fails as TLS at once, before a request reaches the server.
TEST_F(FetchFaultsTest, UntrustedSilentServerIsTLSAtOnce) {
  HTTPClientOptions o = options(10s);
  o.caFile.clear();
  auto c = NewHTTPClient(o);
  int before = tls_->Hits("/silent");
  auto t0 = Clock::now();
  FetchResult r = fetchWithRetry(std::stop_token{}, *c, "https://fault.test/silent", true);
  EXPECT_EQ(classifyFetchError(r.err), "Unreachable (TLS)") << r.err.text << " / " << r.err.detail;
  EXPECT_LT(secondsSince(t0), 5.0);
  EXPECT_EQ(tls_->Hits("/silent") - before, 0);
}

}  // namespace
}  // namespace enricher
