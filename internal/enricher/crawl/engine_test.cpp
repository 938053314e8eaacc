/*
 * Tests the batch runner with a fake crawl function in place of the network, so that worker
 * counts, order, pauses, stops, rests and retries can be checked without a site. A test fills
 * RunOptions, sets the Crawl hook, often attaches a recorder to the callbacks, and calls RunBatch
 * or RetryUnreachable. To act in mid-run it puts the batch on its own thread, waits until a known
 * number of crawls are held at a gate, then uses the controller and joins. The returned table is
 * read after the join, because the batch thread assigns it.
 */
#include "enricher/crawl/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <thread>

#include "enricher/model/settings.h"

namespace enricher {
namespace {

using namespace std::chrono_literals;

// Gives distinct names, names(3) being d0.example, d1.example and d2.example, so a result can be
// matched to its input row.
std::vector<std::string> names(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("d" + std::to_string(i) + ".example");
  return v;
}

// A minimal finished result. Tests tell a crawled row from an untouched one by its non-empty
// Domain.
DomainResult okResult(const std::string& domain) {
  DomainResult r;
  r.Domain = domain;
  r.Status = "OK";
  r.Note = "crawled";
  return r;
}

// A crawl that holds every caller until the test opens the gate (or the run
// is stopped), counting how many are inside at once.
class GatedCrawl {
 public:
  // The returned function keeps a pointer to this object, so the gate must outlive the run that
  // uses it.
  CrawlFunc func() {
    return [this](std::stop_token token, const std::string& domain, const EnrichOptions&) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++inside_;
        ++started_;
        // Updated under the same lock as the count itself, so the peak is exact.
        maxInside_ = std::max(maxInside_, inside_);
        threads_.insert(std::this_thread::get_id());
        // Wakes WaitInside, which waits on the same condition variable as the held crawls.
        cv_.notify_all();
        // Ends when the gate opens or the token is stopped. The lock is given up while waiting, so
        // other crawls can enter and be counted.
        cv_.wait(lock, token, [this] { return open_; });
        --inside_;
      }
      DomainResult r = okResult(domain);
      // Marks crawls that saw a stop, so that a test can count them in the table.
      if (token.stop_requested()) r.Note = "stopped";
      return r;
    };
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    // The gate stays open: crawls that start later pass straight through.
    open_ = true;
    cv_.notify_all();
  }
  // Waits (generously) until n crawls are inside; returns whether they came.
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Gives the predicate's value at the end, so a timeout shows up as false.
    return cv_.wait_for(lock, 20s, [&] { return inside_ >= n; });
  }
  int Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  int MaxInside() {
    std::lock_guard<std::mutex> lock(mu_);
    return maxInside_;
  }
  size_t Threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  // The _any variant is needed because its wait accepts a stop token.
  std::condition_variable_any cv_;
  bool open_ = false;
  int inside_ = 0, started_ = 0, maxInside_ = 0;
  std::set<std::thread::id> threads_;
};

// Records what the callbacks saw.
struct Reports {
  std::mutex mu;
  std::vector<std::string> events;  // "R<row>" and "P<done>/<total>" in call order
  std::vector<int> rows;
  int inCallback = 0, maxInCallback = 0;

  // Replaces both callbacks of the options. They point at this object, which must therefore
  // outlive the run; progress passes row -1 so that it is not taken for a result.
  void attach(RunOptions& o) {
    o.OnResult = [this](int row, const DomainResult&) { note("R" + std::to_string(row), row); };
    o.OnProgress = [this](int64_t done, int64_t total) {
      note("P" + std::to_string(done) + "/" + std::to_string(total), -1);
    };
  }
  void note(std::string e, int row) {
    // The batch's own lock must already keep callbacks apart; count overlaps.
    {
      std::lock_guard<std::mutex> lock(mu);
      maxInCallback = std::max(maxInCallback, ++inCallback);
      events.push_back(std::move(e));
      if (row >= 0) rows.push_back(row);
    }
    // Sleeps without the lock, so a second callback running at the same time could enter and raise
    // the count to 2. Holding the lock here would hide such an overlap.
    std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> lock(mu);
    --inCallback;
  }
  size_t resultCount() {
    std::lock_guard<std::mutex> lock(mu);
    return rows.size();
  }
  bool waitResults(size_t n) {
    // Polls for at most 2000 times 10 ms, about 20 s.
    for (int i = 0; i < 2000 && resultCount() < n; ++i) std::this_thread::sleep_for(10ms);
    return resultCount() >= n;
  }
};

TEST(RunBatch, EmptyListReturnsAtOnce) {
  bool called = false;
  RunOptions o;
  o.Crawl = [&](std::stop_token, const std::string& d, const EnrichOptions&) {
    called = true;
    return okResult(d);
  };
  o.OnResult = [&](int, const DomainResult&) { called = true; };
  o.OnProgress = [&](int64_t, int64_t) { called = true; };
  EXPECT_TRUE(RunBatch(nullptr, {}, o).empty());
  EXPECT_FALSE(called);
}

TEST(RunBatch, WorkerCount) {
  // The wanted count is the worker setting, or eight when that is zero or negative, but no more
  // than the number of domains: 10 workers for 3 domains give 3, and -1 for 5 domains gives 5.
  struct Case {
    int workers, domains, want;
  } cases[] = {{10, 3, 3}, {0, 20, 8}, {-1, 5, 5}, {2, 9, 2}};
  for (const auto& c : cases) {
    GatedCrawl gate;
    RunOptions o;
    o.Workers = c.workers;
    o.Crawl = gate.func();
    std::vector<DomainResult> out;
    std::thread run([&] { out = RunBatch(nullptr, names(c.domains), o); });
    // This shows that at least the wanted number of crawls run together; MaxInside after the join
    // shows that there were no more.
    EXPECT_TRUE(gate.WaitInside(c.want)) << c.workers << "/" << c.domains;
    std::this_thread::sleep_for(50ms);  // room for a surplus worker to show up
    gate.Open();
    run.join();
    EXPECT_EQ(gate.MaxInside(), c.want) << c.workers << "/" << c.domains;
    EXPECT_EQ(gate.Threads(), static_cast<size_t>(c.want));
    EXPECT_EQ(out.size(), static_cast<size_t>(c.domains));
  }
}

TEST(RunBatch, ResultsInInputOrderAndCallbacksPaired) {
  const auto domains = names(40);
  RunOptions o;
  o.Workers = 6;
  // Zero page and time limits stand for the defaults: the crawl must see 4 pages and 12 s.
  o.MaxPages = 0;
  o.Timeout = 0ms;
  EnrichOptions seen;
  std::mutex seenMu;
  o.Crawl = [&](std::stop_token, const std::string& d, const EnrichOptions& eo) {
    {
      std::lock_guard<std::mutex> lock(seenMu);
      seen = eo;
    }
    // The delay depends on the name's length, to mix up the finishing order: d0.example has 10
    // letters and waits 300 microseconds, d10.example has 11 and waits 400.
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (d.size() % 7)));
    return okResult(d);
  };
  Reports rep;
  rep.attach(o);
  std::vector<DomainResult> out = RunBatch(nullptr, domains, o);

  ASSERT_EQ(out.size(), domains.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].Domain, domains[i]);
  EXPECT_EQ(seen.MaxPages, 4);
  EXPECT_EQ(seen.Timeout, 12s);

  // Read without the lock, as RunBatch has returned and the callbacks are over.
  std::vector<int> rows = rep.rows;
  std::sort(rows.begin(), rows.end());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(rows[i], i);
  ASSERT_EQ(rep.events.size(), 80u);
  std::set<std::string> progress;
  // Events come in pairs, a result and then its progress, so 40 domains make 80 events with
  // results at the even places.
  for (size_t i = 0; i < rep.events.size(); i += 2) {
    EXPECT_EQ(rep.events[i][0], 'R');
    EXPECT_EQ(rep.events[i + 1][0], 'P');
    progress.insert(rep.events[i + 1]);
  }
  EXPECT_EQ(progress.size(), 40u);  // every done count once
  EXPECT_TRUE(progress.count("P40/40"));
  EXPECT_EQ(rep.maxInCallback, 1);
}

// With many workers finishing at once the done counts may arrive in any
// order, but each count from 1 to the total arrives exactly once, always with
// the total, right after a result.
TEST(RunBatch, ManyWorkersDeliverEveryDoneCountOnce) {
  const int n = 3000;
  RunOptions o;
  o.Workers = 64;
  o.Crawl = [](std::stop_token, const std::string& d, const EnrichOptions&) { return okResult(d); };
  std::vector<int64_t> counts;  // guarded by the batch's callback lock
  int64_t results = 0, unpaired = 0, wrongTotal = 0;
  o.OnResult = [&](int, const DomainResult&) { ++results; };
  o.OnProgress = [&](int64_t done, int64_t total) {
    // The matching result has been counted already but this progress has not: at the third
    // progress call, results is 3 and counts holds 2.
    if (static_cast<int64_t>(counts.size()) + 1 != results) ++unpaired;
    if (total != n) ++wrongTotal;
    counts.push_back(done);
  };
  std::vector<DomainResult> out = RunBatch(nullptr, names(n), o);
  ASSERT_EQ(out.size(), static_cast<size_t>(n));
  EXPECT_EQ(results, n);
  EXPECT_EQ(unpaired, 0);
  EXPECT_EQ(wrongTotal, 0);
  // Checked before the loop below indexes counts up to n.
  ASSERT_EQ(counts.size(), static_cast<size_t>(n));
  std::sort(counts.begin(), counts.end());
  for (int i = 0; i < n; ++i) ASSERT_EQ(counts[static_cast<size_t>(i)], i + 1);
}

TEST(RunBatch, PauseLetsRunningCrawlsFinishThenHolds) {
  GatedCrawl gate;
  auto ctl = NewController();
  RunOptions o;
  o.Workers = 2;
  o.Crawl = gate.func();
  Reports rep;
  rep.attach(o);
  std::vector<DomainResult> out;
  std::thread run([&] { out = RunBatch(ctl, names(6), o); });

  // Pausing sooner could hold the workers before their first job, and then no crawl would be
  // running to finish.
  ASSERT_TRUE(gate.WaitInside(2));
  ctl->Pause();
  EXPECT_TRUE(ctl->IsPaused());
  gate.Open();
  ASSERT_TRUE(rep.waitResults(2));
  // Time for a crawl that ignores the pause to start and be noticed.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rep.resultCount(), 2u);
  EXPECT_EQ(gate.Started(), 2);  // both workers wait holding their next job

  ctl->Resume();
  EXPECT_FALSE(ctl->IsPaused());
  run.join();
  EXPECT_EQ(rep.resultCount(), 6u);
  for (const auto& r : out) EXPECT_EQ(r.Status, "OK");
}

TEST(RunBatch, StopWhilePausedDropsTheHeldJobs) {
  GatedCrawl gate;
  auto ctl = NewController();
  RunOptions o;
  o.Workers = 2;
  o.Crawl = gate.func();
  Reports rep;
  rep.attach(o);
  std::vector<DomainResult> out;
  std::thread run([&] { out = RunBatch(ctl, names(6), o); });

  ASSERT_TRUE(gate.WaitInside(2));
  ctl->Pause();
  gate.Open();
  // Once both results are in, the workers have nothing left but held jobs, and the stop has to
  // wake them out of the pause.
  ASSERT_TRUE(rep.waitResults(2));
  ctl->Stop();
  run.join();

  EXPECT_EQ(gate.Started(), 2);
  EXPECT_EQ(rep.resultCount(), 2u);
  int filled = 0;
  for (const auto& r : out) {
    if (!r.Domain.empty()) ++filled;
    else EXPECT_EQ(r, DomainResult{});
  }
  EXPECT_EQ(filled, 2);
  EXPECT_TRUE(ctl->IsStopped());
  // False tells a worker to give up its job; after a stop this holds even though nobody resumed.
  EXPECT_FALSE(ctl->waitIfPaused());
}

TEST(RunBatch, StopEndsCrawlsInProgressAndKeepsTheirResults) {
  GatedCrawl gate;  // never opened: only the stop lets the crawls return
  auto ctl = NewController();
  RunOptions o;
  o.Workers = 3;
  o.Crawl = gate.func();
  Reports rep;
  rep.attach(o);
  std::vector<DomainResult> out;
  std::thread run([&] { out = RunBatch(ctl, names(10), o); });
  ASSERT_TRUE(gate.WaitInside(3));
  ctl->Stop();
  run.join();

  EXPECT_EQ(rep.resultCount(), 3u);
  int stopped = 0, empty = 0, cut = 0;
  for (const auto& r : out) {
    if (r.Note == "stopped") ++stopped;
    if (r.Domain.empty()) ++empty;
    // The fake crawl does not set this flag, so it must come from the batch itself.
    if (r.CutShort) ++cut;  // so that a resume crawls them again
  }
  EXPECT_EQ(stopped, 3);
  EXPECT_EQ(cut, 3);
  EXPECT_EQ(empty, 7);
}

// Every setting a run uses reaches the crawl of each domain; the rest of the
// options stay at their defaults.
TEST(RunOptionsFromSettings, CarriesTheSettingsToEveryCrawl) {
  Settings s;
  s.Workers = 3;
  s.MaxPages = 7;
  s.TimeoutSec = 5;
  s.CPULimitPct = 40;
  s.RetryOn429 = false;
  s.OutputDir = "/out";
  s.Theme = "dark";
  RunOptions o = RunOptionsFromSettings(s);
  EXPECT_EQ(o.Workers, 3);
  EXPECT_EQ(o.CPULimitPct, 40);
  EXPECT_FALSE(o.SkipCNAME);
  EXPECT_EQ(o.BaseURLOverride, "");
  EXPECT_EQ(o.Client, nullptr);
  EXPECT_FALSE(o.Crawl);

  std::mutex mu;
  std::vector<EnrichOptions> seen;
  o.Crawl = [&](std::stop_token, const std::string& d, const EnrichOptions& eo) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(eo);
    return okResult(d);
  };
  RunBatch(nullptr, names(4), o);
  ASSERT_EQ(seen.size(), 4u);
  for (const EnrichOptions& eo : seen) {
    EXPECT_EQ(eo.MaxPages, 7);
    EXPECT_EQ(eo.Timeout, 5s);
    EXPECT_FALSE(eo.RetryOn429);
    EXPECT_FALSE(eo.SkipCNAME);
  }

  // A worker count beyond int is the largest int, not a wrapped one.
  s.Workers = int64_t{5} << 32;
  // Cut to 32 bits, 5 * 2^32 would be 0, which a run takes as a request for the default number of
  // workers.
  EXPECT_EQ(RunOptionsFromSettings(s).Workers, INT_MAX);
  EXPECT_TRUE(RunOptionsFromSettings(DefaultSettings()).RetryOn429);
}

TEST(Controller, ParentTokenStopsTheRun) {
  std::stop_source parent;
  auto ctl = NewController(parent.get_token());
  // True means go on: the controller is neither paused nor stopped yet.
  EXPECT_TRUE(ctl->waitIfPaused());
  ctl->Pause();
  std::thread waiter([&] { EXPECT_FALSE(ctl->waitIfPaused()); });
  // Gives the waiter time to block, so that the parent's stop has to wake it and is not merely
  // seen on entry.
  std::this_thread::sleep_for(20ms);
  parent.request_stop();
  waiter.join();
  EXPECT_TRUE(ctl->Token().stop_requested());

  std::stop_source already;
  already.request_stop();
  // A parent that was stopped before the controller existed must count as well.
  EXPECT_FALSE(NewController(already.get_token())->waitIfPaused());
  EXPECT_TRUE(NewController()->waitIfPaused());  // a root token nobody stops
}

TEST(Pacing, RestTable) {
  using std::chrono::nanoseconds;
  // The rows fit rest = elapsed * (100 - pct) / pct, cut to 250 ms: 100 ms at 25 percent would be
  // 300 and becomes 250. A rest of 5 ms is kept, while the 3.33 ms for 10 ms at 75 percent becomes
  // none. Elapsed times of 2 s and more, of zero or below, and limits of 0 or 100 percent give no
  // rest.
  struct Case {
    nanoseconds elapsed;
    int pct;
    nanoseconds want;
  } cases[] = {
      {100ms, 50, 100ms}, {100ms, 25, 250ms},
      {100ms, 10, 250ms}, {3ms, 50, 0ns},   {2500ms, 50, 0ns}, {2s, 50, 0ns},
      {100ms, 0, 0ns},    {100ms, 100, 0ns}, {0ns, 50, 0ns},   {-5ms, 50, 0ns},
      {10ms, 75, 0ns},    {30ms, 75, 10ms},  {50ms, 99, 0ns},  {1999ms, 1, 250ms},
      {7ms, 50, 7ms},     {5ms, 50, 5ms},    {3ms, 33, nanoseconds(6090909)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pacingRest(c.elapsed, c.pct), c.want) << c.elapsed.count() << " at " << c.pct;
  }
}

TEST(Pacing, WorkersRestBetweenDomains) {
  RunOptions o;
  o.Workers = 1;
  o.CPULimitPct = 50;
  o.Crawl = [](std::stop_token, const std::string& d, const EnrichOptions&) {
    std::this_thread::sleep_for(60ms);
    return okResult(d);
  };
  // Three crawls and three rests of 60 ms make about 360 ms; the bound is a little lower to allow
  // for rounding.
  auto start = std::chrono::steady_clock::now();
  RunBatch(nullptr, names(3), o);
  // Three crawls of 60 ms, each followed by a rest of about as long.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 340ms);

  // A stop cuts a rest short.
  auto ctl = NewController();
  o.CPULimitPct = 1;  // rests of 250 ms
  o.Crawl = [&](std::stop_token, const std::string& d, const EnrichOptions&) {
    std::this_thread::sleep_for(60ms);
    // Stopping inside the first crawl means that the rest after it starts with a stopped token.
    // With one worker the second domain must stay untouched.
    ctl->Stop();
    return okResult(d);
  };
  start = std::chrono::steady_clock::now();
  auto out = RunBatch(ctl, names(3), o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(out[0].Domain, "d0.example");
  EXPECT_TRUE(out[1].Domain.empty());
}

// Rows 1, 2 and 5 are the ones to crawl again; 0 and 4 are OK and 3 is empty. The tests rely on
// these positions.
std::vector<DomainResult> retryTable() {
  std::vector<DomainResult> t;
  t.push_back(okResult("ok1.example"));
  t.push_back(UnreachableResult("down1.example", "timeout", 10));
  t.push_back(QueuedResult("queued.example"));
  t.push_back(DomainResult{});  // an empty row is never retried
  t.push_back(okResult("ok2.example"));
  t.push_back(UnreachableResult("down2.example", "refused", 10));
  return t;
}

TEST(RetryUnreachable, RerunsEveryRowThatIsNotOK) {
  std::vector<DomainResult> table = retryTable();
  std::mutex mu;
  std::vector<std::string> crawled;
  RunOptions o;
  o.Workers = 4;
  o.Crawl = [&](std::stop_token, const std::string& d, const EnrichOptions&) {
    {
      std::lock_guard<std::mutex> lock(mu);
      crawled.push_back(d);
    }
    // One of the three reruns fails again, which gives rerun 3 but nowOK 2 and puts a new note in
    // row 5.
    return d == "down2.example" ? UnreachableResult(d, "still down", 1) : okResult(d);
  };
  Reports rep;
  rep.attach(o);
  RetryCounts c = RetryUnreachable(nullptr, table, o);
  EXPECT_EQ(c.rerun, 3);
  EXPECT_EQ(c.nowOK, 2);
  // Four workers can reach the domains in any order.
  std::sort(crawled.begin(), crawled.end());
  EXPECT_EQ(crawled, (std::vector<std::string>{"down1.example", "down2.example", "queued.example"}));
  std::sort(rep.rows.begin(), rep.rows.end());
  // Rows are positions in the full table, not 0, 1, 2 within the retried part.
  EXPECT_EQ(rep.rows, (std::vector<int>{1, 2, 5}));
  // The total counts the three retried rows, not the six of the table.
  EXPECT_THAT(rep.events, testing::Contains("P3/3"));
  EXPECT_EQ(table[1].Status, "OK");
  EXPECT_EQ(table[2].Status, "OK");
  EXPECT_EQ(table[5].Note, "still down");
  EXPECT_EQ(table[3], DomainResult{});
  EXPECT_EQ(table[0], okResult("ok1.example"));
}

TEST(RetryUnreachable, AllOKStartsNothing) {
  std::vector<DomainResult> table = {okResult("a.example"), DomainResult{}, okResult("b.example")};
  bool called = false;
  RunOptions o;
  o.Crawl = [&](std::stop_token, const std::string& d, const EnrichOptions&) {
    called = true;
    return okResult(d);
  };
  o.OnProgress = [&](int64_t, int64_t) { called = true; };
  RetryCounts c = RetryUnreachable(nullptr, table, o);
  EXPECT_EQ(c.rerun, 0);
  EXPECT_EQ(c.nowOK, 0);
  EXPECT_FALSE(called);
}

TEST(RetryUnreachable, AStopHalfWayKeepsTheRowsNotReached) {
  std::vector<DomainResult> table = retryTable();
  auto ctl = NewController();
  RunOptions o;
  o.Workers = 1;
  o.Crawl = [&](std::stop_token, const std::string& d, const EnrichOptions&) {
    ctl->Stop();  // the first crawl is the last
    return okResult(d);
  };
  RetryCounts c = RetryUnreachable(ctl, table, o);
  // The crawl that asked for the stop still returned a result, so it counts as rerun and as OK.
  EXPECT_EQ(c.rerun, 1);
  EXPECT_EQ(c.nowOK, 1);
  const auto before = retryTable();
  EXPECT_EQ(table[1].Status, "OK");
  // Rows whose turn never came must keep their old values, so that a later retry picks them up
  // again.
  EXPECT_EQ(table[2], before[2]);  // still "Queued"
  EXPECT_EQ(table[5], before[5]);  // still "Unreachable"
}

}  // namespace
}  // namespace enricher
