// Whole batches through the real crawl and HTTP client against a small web of
// sites on loopback.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "enricher/crawl/engine.h"
#include "enricher/testing/dns_server.h"
#include "enricher/testing/test_certs.h"
#include "enricher/testing/web_server.h"

namespace enricher {
namespace {

using namespace std::chrono_literals;
using testing::TestCA;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestWebServer;


// Each test gets four small sites behind one loopback server, whose home page links to /contact
// and shows a mail address. Slow handlers share slowMu_, slowCv_ and released_ with TearDown,
// which lets them go before the server is destroyed.
class BatchWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    // The process id and the counter keep directories apart when tests run in parallel processes
    // or one after another in the same process.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("gw_engine_net_" + std::to_string(getpid()) + "_" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
    caFile_ = (dir_ / "ca.pem").string();
    ASSERT_TRUE(ca_.WriteCertFile(caFile_));
    server_ = std::make_unique<TestWebServer>(ca_);
    for (const char* host : {"north.test", "south.test", "east.test", "west.test"}) {
      std::string h = host;
      server_->SetPage(h, "/",
                       "<html><head><title>" + h + "</title></head><body>"
                       "<a href=\"/contact\">Contact</a> Mail office@" + h + "</body></html>");
      server_->SetPage(h, "/contact",
                       "<html><body><form method=\"post\"><input name=\"email\"></form>"
                       "Call +44 20 7946 0000</body></html>");
    }
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(slowMu_);
      // Set under the mutex that the waiting handlers use for their predicate, so a handler about
      // to wait cannot miss the release.
      released_ = true;
    }
    slowCv_.notify_all();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  RunOptions options(bool downUnreachable) {
    RunOptions o;
    o.Workers = 3;
    // Room for the home page and one more page, here the linked /contact.
    o.MaxPages = 2;
    o.Timeout = 20s;
    o.CAFile = caFile_;
    // A UDP port with no listener, so the alias lookup of a crawl asks no real name server.
    o.DNSServer = "127.0.0.1:" + std::to_string(testing::unusedLoopbackPort(SOCK_DGRAM));
    if (downUnreachable) {
      // Both ports need a rule, because a crawl whose HTTPS request fails tries plain HTTP next.
      const std::string closed = std::to_string(testing::unusedLoopbackPort(SOCK_STREAM));
      o.ConnectTo = {"down.test:443:127.0.0.1:" + closed, "down.test:80:127.0.0.1:" + closed};
    }
    // The server's rules come last: libcurl takes the first matching entry, so the closed port
    // wins for down.test even though the server has a page for it.
    for (const auto& rule : server_->ConnectTo()) o.ConnectTo.push_back(rule);
    return o;
  }

  void addSlowSite(const std::string& host) {
    server_->Handle(host, "*", [this](const TestRequest&) {
      std::unique_lock<std::mutex> lock(slowMu_);
      // The 60 s limit lets the handler thread end even if nobody sets released_.
      slowCv_.wait_for(lock, 60s, [this] { return released_; });
      return TestResponse{};
    });
  }

  std::filesystem::path dir_;
  std::string caFile_;
  TestCA ca_;
  std::unique_ptr<TestWebServer> server_;
  std::mutex slowMu_;
  std::condition_variable slowCv_;
  bool released_ = false;
};

TEST_F(BatchWeb, WholeBatchThenRetry) {
  server_->SetPage("down.test", "/", "<html><title>Back again</title></html>");
  const std::vector<std::string> domains = {"north.test", "down.test", "south.test", "east.test",
                                            "west.test"};
  std::mutex mu;
  std::vector<int> rows;
  int64_t lastDone = 0;
  RunOptions o = options(true);
  o.OnResult = [&](int row, const DomainResult&) {
    // Callbacks come from the batch's worker threads, so the test guards its own variables.
    std::lock_guard<std::mutex> lock(mu);
    rows.push_back(row);
  };
  o.OnProgress = [&](int64_t done, int64_t total) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(total, 5);
    // Done counts can arrive out of order, so the highest one is kept, not the latest.
    lastDone = std::max(lastDone, done);
  };
  std::vector<DomainResult> table = RunBatch(nullptr, domains, o);

  ASSERT_EQ(table.size(), domains.size());
  for (size_t i = 0; i < domains.size(); ++i) EXPECT_EQ(table[i].Domain, domains[i]);
  EXPECT_EQ(table[1].Status, "Unreachable");
  for (size_t i : {0, 2, 3, 4}) {
    EXPECT_EQ(table[i].Status, "OK") << domains[i] << ": " << table[i].Note;
    EXPECT_EQ(table[i].HTTPStatus, 200);
    EXPECT_THAT(table[i].AllEmails, ::testing::Contains("office@" + domains[i]));
    EXPECT_TRUE(table[i].HasSSL);
  }
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(lastDone, 5);

  // The site is reachable now; only its row is crawled again.
  const int northHits = server_->Hits("north.test", "/");
  rows.clear();
  RunOptions again = options(false);
  // The same callback fills rows again; it must get the row in the whole table, 1, not the
  // position in the retry list, 0.
  again.OnResult = o.OnResult;
  RetryCounts c = RetryUnreachable(nullptr, table, again);
  EXPECT_EQ(c.rerun, 1);
  EXPECT_EQ(c.nowOK, 1);
  EXPECT_EQ(rows, std::vector<int>{1});
  EXPECT_EQ(table[1].Status, "OK");
  EXPECT_EQ(table[1].Title, "Back again");
  EXPECT_EQ(server_->Hits("north.test", "/"), northHits);
}

TEST_F(BatchWeb, StopCutsFetchesInProgress) {
  std::vector<std::string> domains;
  for (int i = 0; i < 8; ++i) {
    domains.push_back("slow" + std::to_string(i) + ".test");
    addSlowSite(domains.back());
  }
  auto ctl = NewController();
  RunOptions o = options(false);
  // Two workers and eight sites: two crawls are cut and six domains are never started.
  o.Workers = 2;
  std::atomic<int> reported{0};
  o.OnResult = [&](int, const DomainResult&) { ++reported; };
  std::vector<DomainResult> table;
  std::thread run([&] { table = RunBatch(ctl, domains, o); });
  // Both workers are waiting on a slow home page.
  for (int i = 0; i < 1000 && server_->Requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto start = std::chrono::steady_clock::now();
  ctl->Stop();
  run.join();
  // The limit lies below the 20 s fetch timeout and the 60 s hold of the handler, so only the stop
  // can explain an end this early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  int crawled = 0, untouched = 0;
  for (const auto& r : table) {
    if (r.Domain.empty()) {
      ++untouched;
      // A row that no worker reached keeps its default value.
      EXPECT_EQ(r, DomainResult{});
    } else {
      ++crawled;
      EXPECT_NE(r.Status, "OK");
    }
  }
  EXPECT_EQ(crawled, 2);
  EXPECT_EQ(untouched, 6);
  EXPECT_EQ(reported.load(), 2);
}

}  // namespace
}  // namespace enricher
