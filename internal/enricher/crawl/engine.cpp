/*
 * Runs a list of domains through a crawl function on a pool of threads that claim input indexes
 * from one atomic counter. After each claim a worker passes the controller's gate, which blocks
 * while the run is paused and turns it away once the run's token is stopped; the crawl gets that
 * same token. Kept records land at their input index, and one mutex serializes the callbacks. The
 * retry pass uses the same runner on the rows that are not OK and maps positions back to the
 * caller's rows.
 */
#include "enricher/crawl/engine.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <new>
#include <system_error>
#include <thread>

#include "enricher/fetch/file_budget.h"
#include "enricher/fetch/http_client.h"
#include "enricher/model/settings.h"
#include "platform/process.h"

namespace enricher {

// A parent that was already stopped runs the callback inside emplace, so the new run starts out
// stopped. The callback holds a pointer to source_, which is why the class is neither copied nor
// moved.
Controller::Controller(std::stop_token parent) {
  if (parent.stop_possible()) parentLink_.emplace(std::move(parent), ParentLink{&source_});
}

void Controller::Pause() {
  std::lock_guard<std::mutex> lock(mu_);
  paused_ = true;
}

void Controller::Resume() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
  }
  cond_.notify_all();
}

// The token is stopped before the pause is lifted. The other way round, a woken worker could pass
// the gate and start one more crawl.
void Controller::Stop() {
  source_.request_stop();
  Resume();
}

bool Controller::waitIfPaused() {
  std::stop_token token = source_.get_token();
  std::unique_lock<std::mutex> lock(mu_);
  // The wait also ends on a stop while paused_ is still true, so the answer below comes from the
  // token and not from the flag.
  cond_.wait(lock, token, [this] { return !paused_; });
  return !token.stop_requested();
}

bool Controller::IsPaused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return paused_;
}

std::shared_ptr<Controller> NewController(std::stop_token parent) {
  return std::make_shared<Controller>(std::move(parent));
}

std::chrono::nanoseconds pacingRest(std::chrono::nanoseconds elapsed, int pct) {
  using namespace std::chrono;
  if (pct < 1 || pct > 99) return nanoseconds::zero();
  if (elapsed <= nanoseconds::zero() || elapsed >= seconds(2)) return nanoseconds::zero();
  // At 40 percent, 100 ms of work gives 100 * 60 / 40 = 150 ms of rest. At 10 percent it would be
  // 900 ms, cut to 250; at 99 percent about 1 ms, which counts as none.
  const double rest = static_cast<double>(elapsed.count()) * (100 - pct) / pct;
  nanoseconds s(static_cast<int64_t>(rest));
  s = std::min<nanoseconds>(s, milliseconds(250));
  if (s < milliseconds(5)) return nanoseconds::zero();
  return s;
}

namespace {

// State shared by the workers of one batch.
struct Batch {
  const std::vector<std::string>& domains;
  const RunOptions& options;
  Controller& controller;
  EnrichOptions crawlOptions;
  CrawlFunc crawl;
  std::vector<DomainResult> results;
  std::atomic<size_t> next{0};  // the queue: every job is in place before any worker starts
  std::atomic<int64_t> done{0};
  std::atomic<bool> failed{false};  // memory ran out, or a thread failed: told once
  std::mutex callbackMu;  // makes the two callbacks of one domain a unit

  void worker() {
    for (;;) {
      // Each worker gets a different index. The counter may run past the end, once for each worker
      // that finds the queue empty.
      const size_t idx = next.fetch_add(1);
      if (idx >= domains.size()) return;
      // A job taken and then stopped while paused is dropped unreported.
      if (!controller.waitIfPaused()) return;
      // Taken after the gate, so time spent paused does not lengthen the rest.
      const auto start = std::chrono::steady_clock::now();

      DomainResult own;
      // Kept records need no lock: each index belongs to one worker, and the vector is not resized
      // while workers run.
      DomainResult& r = options.KeepResults ? results[idx] : own;
      try {
        r = crawl(controller.Token(), domains[idx], crawlOptions);
        r.CutShort = controller.Token().stop_requested();
        const int64_t d = done.fetch_add(1) + 1;
        if (options.OnResult || options.OnProgress) {
          std::lock_guard<std::mutex> lock(callbackMu);
          if (options.OnResult) options.OnResult(static_cast<int>(idx), r);
          if (options.OnProgress) options.OnProgress(d, static_cast<int64_t>(domains.size()));
        }
      } catch (const std::bad_alloc&) {
        // The run ends as a stopped one, which its journal lets be resumed,
        // rather than the process aborting with nothing saved.
        r = DomainResult();
        // Both handlers share this flag, so when several workers fail together only the first
        // reports, through one of the two callbacks.
        if (!failed.exchange(true) && options.OnOutOfMemory) options.OnOutOfMemory();
        controller.Stop();
        return;
      } catch (const IOThreadFailed& e) {
        r = DomainResult();
        if (!failed.exchange(true) && options.OnThreadFailure) options.OnThreadFailure(e.what(), e.OutOfMemory());
        controller.Stop();
        return;
      }

      const auto rest = pacingRest(std::chrono::steady_clock::now() - start, options.CPULimitPct);
      if (rest > std::chrono::nanoseconds::zero()) platform::SleepFor(controller.Token(), rest);
    }
  }
};

// What every crawl of a batch is given: the run's options with the defaults
// for values left at zero.
EnrichOptions crawlOptionsFor(const RunOptions& options) {
  EnrichOptions eo;
  eo.MaxPages = options.MaxPages > 0 ? options.MaxPages : 4;
  eo.Timeout = options.Timeout > std::chrono::milliseconds::zero() ? options.Timeout
                                                                   : std::chrono::seconds(12);
  eo.RetryOn429 = options.RetryOn429;
  eo.SkipCNAME = options.SkipCNAME;
  eo.BaseURLOverride = options.BaseURLOverride;
  eo.DNSServer = options.DNSServer;
  eo.Client = options.Client;
  return eo;
}

// The shared client a batch builds when the caller brought none.
HTTPClientOptions clientOptionsFor(const RunOptions& options, std::chrono::milliseconds timeout) {
  HTTPClientOptions co;
  co.timeout = timeout;
  co.connectTo = options.ConnectTo;
  co.caFile = options.CAFile;
  return co;
}

}  // namespace

RunOptions RunOptionsFromSettings(const Settings& s) {
  RunOptions o;
  // Clamped because a plain cast could wrap: 4294967297 would become 1 worker instead of as many
  // as the later limits allow.
  o.Workers = static_cast<int>(std::clamp<int64_t>(s.Workers, INT_MIN, INT_MAX));
  o.MaxPages = s.MaxPages;
  o.Timeout = std::chrono::seconds(s.TimeoutSec);
  o.CPULimitPct = s.CPULimitPct;
  o.RetryOn429 = s.RetryOn429;
  return o;
}

std::vector<DomainResult> RunBatch(const std::shared_ptr<Controller>& controllerIn,
                                   const std::vector<std::string>& domains,
                                   const RunOptions& options) {
  std::shared_ptr<Controller> controller = controllerIn ? controllerIn : NewController();
  if (domains.empty()) return {};

  // The empty braces fill the remaining members in declaration order, so a member added to Batch
  // needs its place here too.
  Batch batch{domains, options, *controller, {}, {}, {}, {}, {}, {}, {}};
  if (options.KeepResults) batch.results.resize(domains.size());

  batch.crawlOptions = crawlOptionsFor(options);
  EnrichOptions& eo = batch.crawlOptions;
  if (options.Crawl) {
    batch.crawl = options.Crawl;
  } else {
    batch.crawl = EnrichDomain;
    // Takes the timeout from eo, where the 12 second default has already been applied.
    if (!eo.Client) eo.Client = NewHTTPClient(clientOptionsFor(options, eo.Timeout));
  }

  size_t n = options.Workers > 0 ? static_cast<size_t>(options.Workers) : 8;
  n = std::min(n, domains.size());
  // More workers than the open-file limit allows would fail fetches locally.
  n = std::min(n, static_cast<size_t>(CurrentFileBudget().maxWorkers));
  std::vector<std::thread> workers;
  // Reserved up front: if growing the vector threw while threads were running, destroying those
  // joinable threads would terminate the process.
  workers.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    try {
      workers.emplace_back([&batch] { batch.worker(); });
    } catch (const std::system_error&) {
      break;  // the system is out of threads: the ones running share the work
    }
  }
  // With no thread started, the calling thread works through the whole queue itself.
  if (workers.empty()) batch.worker();
  // The workers hold a reference to batch on this stack frame, so all must end before it is left.
  for (auto& t : workers) t.join();
  return std::move(batch.results);
}

RetryCounts RetryUnreachable(const std::shared_ptr<Controller>& controller,
                             std::vector<DomainResult>& results, const RunOptions& options) {
  std::vector<size_t> rows;
  std::vector<std::string> domains;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i].Domain.empty() && results[i].Status != kStatusOK) {
      rows.push_back(i);
      domains.push_back(results[i].Domain);
    }
  }
  if (rows.empty()) return {};

  RunOptions opts = options;
  // Positions in the batch are turned back into rows of results: if rows 1 and 3 qualified,
  // position 1 is row 3. The batch runs callbacks one at a time, so this write needs no lock of
  // its own.
  opts.OnResult = [&results, &rows, &options](int pos, const DomainResult& r) {
    const size_t row = rows[static_cast<size_t>(pos)];
    results[row] = r;
    if (options.OnResult) options.OnResult(static_cast<int>(row), r);
  };
  std::vector<DomainResult> fresh = RunBatch(controller, domains, opts);

  RetryCounts counts;
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (fresh[i].Domain.empty()) continue;  // never reached before a stop
    results[rows[i]] = std::move(fresh[i]);
    ++counts.rerun;
    if (results[rows[i]].Status == kStatusOK) ++counts.nowOK;
  }
  return counts;
}

}  // namespace enricher
