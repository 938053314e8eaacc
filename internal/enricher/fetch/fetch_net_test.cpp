// The retry policy over the client against loopback servers: which answers
// and failures are tried again, after which waits, and which are final; and a
// stop that ends a fetch or a wait between attempts.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "enricher/fetch/fetch.h"
#include "enricher/testing/fault_server.h"
#include "enricher/testing/loopback.h"
#include "enricher/testing/loopback_web_fixture.h"
#include "enricher/testing/test_certs.h"
#include "enricher/testing/web_server.h"

namespace enricher {
namespace {

using namespace std::chrono_literals;
using testing::FaultConn;
using testing::FaultServer;
using testing::TestRequest;
using testing::TestResponse;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using FetchNetTest = testing::LoopbackWebTest;

// Answers with status codes in order, then 200 "done"; records when each request came.
struct StatusSequence {
  std::vector<int> codes;
  std::string retryAfter;
  // Guards times, which the handler appends to while the test reads it through gap and count.
  std::mutex mu;
  std::vector<Clock::time_point> times;
  TestResponse operator()(const TestRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    TestResponse r;
    // Read before the push, so the first request gets codes[0]. With codes {503}, the second
    // request is past the end and gets "done".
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
  // Seconds between request i and the next one, so gap(0) is the wait after the first attempt. If
  // fewer than i + 2 requests came, at() throws and the test fails.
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
    // The mutex makes a StatusSequence impossible to copy, so the handler shares it by pointer,
    // which also keeps it alive as long as the handler.
    web_->Handle("r1.test", "/", [seq](const TestRequest& q) { return (*seq)(q); });
    FetchResult off = fetchWithRetry(std::stop_token{}, *c, "http://r1.test/", false);
    ASSERT_FALSE(off.err);
    EXPECT_EQ(off.page->StatusCode, 503);
    EXPECT_EQ(off.page->Body.size(), 20000u);
    // Two more codes were ready; a count of 1 shows that no second attempt was made.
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
    // The waits are 400 ms and then 800 ms. The lower bounds allow 10 ms of timer slack, and the
    // upper ones leave room for a slow machine while still telling the two waits apart from longer
    // ones.
    EXPECT_GE(seq->gap(0), 0.39);
    EXPECT_LT(seq->gap(0), 0.9);
    EXPECT_GE(seq->gap(1), 0.79);
    EXPECT_LT(seq->gap(1), 1.5);
  }
}

TEST_F(FetchNetTest, RetryAfterForms) {
  struct Case {
    const char* value;
    // Seconds expected before the second request. A value outside 1 to 3, or one that is not a
    // plain number, falls back to the usual first wait of 0.4.
    double wait;
  } cases[] = {{"1", 1.0}, {" 2 ", 2.0}, {"3", 3.0}, {"0", 0.4}, {"4", 0.4},
               {"-1", 0.4}, {"soon", 0.4}, {"Wed, 21 Oct 2026 07:28:00 GMT", 0.4}};
  auto c = client();
  int i = 0;
  for (const auto& cs : cases) {
    auto seq = std::make_shared<StatusSequence>();
    // Even cases answer 503 and odd ones 429, so both statuses are seen to honour the header. This
    // must read i before the host name below increments it.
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
  // Waits of 300 ms and 600 ms add up to 0.9 s, less 10 ms of slack.
  EXPECT_GE(took, 0.89);

  FetchResult once = fetchWithRetry(std::stop_token{}, *c, "http://fault.test/reset", false);
  EXPECT_FALSE(once.page);
  // The server's count runs on from the three attempts above, so a single fetch without retry
  // brings it to 4.
  EXPECT_EQ(fault_->Hits("/reset"), 4);
}

TEST_F(FetchNetTest, RefusedAndUnresolvableAreNotRetried) {
  auto c = client();
  auto t0 = Clock::now();
  FetchResult r = fetchWithRetry(std::stop_token{}, *c, "http://closed.test/", true);
  EXPECT_EQ(classifyFetchError(r.err), "Unreachable (Refused)") << r.err.detail;
  // Retried, the two waits alone would take 0.9 s.
  EXPECT_LT(secondsSince(t0), 0.85);

  // An address that cannot become a request fails the same way each time, so it ends the fetch on
  // the first attempt.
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
  // unshare moves only the calling thread, so a separate one keeps the rest of the test process on
  // its normal network. The results are read after the join and need no lock.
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
  // The skip is made here because GTEST_SKIP returns from the function it is in; inside the lambda
  // it would leave only the worker.
  if (!isolated) GTEST_SKIP() << "no permission for a network namespace";
  EXPECT_EQ(classifyFetchError(r.err), "Unreachable (DNS)") << r.err.text << " / " << r.err.detail;
  // Just under the 300 ms that a first retry would wait.
  EXPECT_LT(took, 0.29) << "a lookup failure is not retried";
}

// A TLS server for one connection that completes the handshake, reads the
// request and then sends a record that cannot decrypt instead of an answer.
class BadRecordTLSServer {
 public:
  explicit BadRecordTLSServer(const testing::CertKey& ck) {
    ctx_ = testing::NewServerContext(ck);
    // Bound before the thread starts, so the port is known once the constructor returns and serve
    // finds a listening socket.
    listen_ = testing::BindLoopback(SOCK_STREAM, &port_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~BadRecordTLSServer() {
    ::shutdown(listen_, SHUT_RDWR);
    // The shutdown above wakes an accept that no client ever reached, so this join can finish. The
    // socket is closed only afterwards, when serve can no longer be using its descriptor.
    thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }

 private:
  void serve() {
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    // Limits each blocking read to ten seconds, so a silent client cannot hold up the join in the
    // destructor for good.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    char buf[4096];
    // Reading the request first means the handshake is over and the client is waiting for its
    // answer when the bad record arrives.
    if (SSL_accept(ssl) == 1 && SSL_read(ssl, buf, sizeof buf) > 0) {
      // Five header bytes, whose last two give the length 0x0020, the 32 bytes that follow. It
      // goes out by a plain send, past the SSL object, so nothing encrypts it with the session's
      // keys and the client's decryption fails.
      unsigned char record[5 + 32] = {0x17, 0x03, 0x03, 0x00, 0x20};
      for (size_t i = 5; i < sizeof record; ++i) record[i] = static_cast<unsigned char>(i * 37);
      ::send(fd, record, sizeof record, MSG_NOSIGNAL);
      ::recv(fd, buf, sizeof buf, 0);  // until the client gives up
    }
    // SSL_set_fd leaves the descriptor with the caller, so freeing the object does not close it.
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
  // Sends port 443 of the name to the port this server was given, placed ahead of the fixture's
  // own entries.
  o.connectTo.insert(o.connectTo.begin(), "badrecord.test:443:127.0.0.1:" + std::to_string(server.Port()));
  auto c = NewHTTPClient(o);
  auto t0 = Clock::now();
  FetchResult r = fetchWithRetry(std::stop_token{}, *c, "https://badrecord.test/", true);
  EXPECT_EQ(classifyFetchError(r.err), "Unreachable (TLS)") << r.err.text << " / " << r.err.detail;
  EXPECT_FALSE(isTransientNetErr(r.err));
  // Retried, the two waits alone would take 0.9 s.
  EXPECT_LT(secondsSince(t0), 0.85) << "a TLS failure is not retried";
}

TEST_F(FetchNetTest, StopAbortsStalledFetchAndRetryWait) {
  // Both ways of driving transfers must notice a stop, so the same checks run with socket events
  // on and off.
  for (bool events : {true, false}) {
    SCOPED_TRACE(events ? "socket events" : "library polling");
    fault_->Handle("/stop-stall", [](FaultConn& c) { c.Stall(); });
    fault_->Handle("/stop-reset", [](FaultConn& c) { c.Reset(); });
    // Far longer than the 1 s allowed below, so a stalled fetch that ends in time was ended by the
    // stop and not by its timeout.
    HTTPClientOptions o = options(30s);
    o.socketEvents = events;
    auto c = NewHTTPClient(o);
    for (const char* path : {"/stop-stall", "/stop-reset"}) {
      std::stop_source src;
      std::thread stopper([&] {
        // Long enough for the reset to have happened, so for that path the stop should land inside
        // the first 300 ms wait; for the stalled path it lands in the transfer itself.
        std::this_thread::sleep_for(150ms);
        src.request_stop();
      });
      auto t0 = Clock::now();
      FetchResult r = fetchWithRetry(src.get_token(), *c, std::string("http://fault.test") + path, true);
      double took = secondsSince(t0);
      // Joined before src leaves scope, because the thread uses it by reference.
      stopper.join();
      EXPECT_FALSE(r.page) << path;
      EXPECT_EQ(r.err.kind, FetchError::Kind::kCancelled) << path;
      EXPECT_EQ(classifyFetchError(r.err), "Stopped") << path;
      EXPECT_LT(took, 1.0) << path;
    }
    std::stop_source done;
    done.request_stop();
    // The token is checked before the first attempt too, so a fetch without retry also reports the
    // stop.
    FetchResult pre = fetchWithRetry(done.get_token(), *c, "http://plain.test/", false);
    EXPECT_EQ(classifyFetchError(pre.err), "Stopped");
  }
}

}  // namespace
}  // namespace enricher
