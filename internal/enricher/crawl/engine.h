#ifndef GLEANWRIGHT_ENRICHER_CRAWL_ENGINE_H_
#define GLEANWRIGHT_ENRICHER_CRAWL_ENGINE_H_

// The batch runner: a pool of worker threads that crawls a list of domains,
// and the Controller that pauses, resumes and stops it.
//
// A Controller is safe for concurrent use: Pause, Resume, Stop and IsPaused may
// be called from any thread while workers wait in waitIfPaused. RunBatch and
// RetryUnreachable block until every worker has ended; call them on a thread
// of their own. Their callbacks run on worker threads, one at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "enricher/crawl/crawler.h"
#include "enricher/model/record.h"

namespace enricher {

struct Settings;

// Pause, resume and stop of one run. Its states are running, paused and
// stopped; stopped is final. Make a new controller for every run.
class Controller {
 public:
  // A run token derived from parent: stopping parent stops this run too. A
  // default (never-stopping) parent gives a fresh root token.
  explicit Controller(std::stop_token parent = {});
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Workers finish the crawl they are in, then wait before their next domain.
  void Pause();
  // Lets waiting workers go on.
  void Resume();
  // Cancels the run's token (ending fetches in progress) and wakes waiting
  // workers so they see it.
  void Stop();
  // Blocks while paused. Returns true when the worker may go on, false once
  // the run was stopped (at once, paused or not).
  bool waitIfPaused();
  bool IsPaused() const;
  bool IsStopped() const { return source_.stop_requested(); }

  // The run's cancellation token, handed to every crawl.
  std::stop_token Token() const { return source_.get_token(); }

 private:
  struct ParentLink {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };

  std::stop_source source_;
  std::optional<std::stop_callback<ParentLink>> parentLink_;
  mutable std::mutex mu_;  // guards paused_
  std::condition_variable_any cond_;
  bool paused_ = false;
};

// A controller for one run; see Controller's constructor.
std::shared_ptr<Controller> NewController(std::stop_token parent = {});

// The crawl of one domain; EnrichDomain unless a caller substitutes its own.
using CrawlFunc =
    std::function<DomainResult(std::stop_token, const std::string&, const EnrichOptions&)>;

struct RunOptions {
  int Workers = 0;                        // <= 0 means 8; never more than the domains
  int MaxPages = 0;                       // per domain; <= 0 means 4
  std::chrono::milliseconds Timeout{0};   // per fetch; <= 0 means 12 s
  int CPULimitPct = 0;                    // 1 to 99 paces the workers; else no pacing
  bool RetryOn429 = false;
  bool SkipCNAME = false;
  std::string BaseURLOverride;
  std::shared_ptr<HTTPClient> Client;     // null: the batch builds one shared client

  // Called once per finished domain with its row index, in completion order.
  std::function<void(int row, const DomainResult& result)> OnResult;
  // Called right after OnResult of the same domain, under the same lock.
  std::function<void(int64_t done, int64_t total)> OnProgress;

  // For the client the batch builds: connect-to rules ("H1:P1:H2:P2"), an
  // extra CA bundle, and a DNS server ("addr[:port]") for the alias lookup.
  std::vector<std::string> ConnectTo;
  std::string CAFile;
  std::string DNSServer;

  // Replaces EnrichDomain; a batch with its own crawl builds no client.
  CrawlFunc Crawl;

  // false: RunBatch keeps no record once OnResult has seen it and returns an
  // empty list, so a batch of millions of domains holds only those in flight
  // (the caller keeps what it needs from OnResult).
  bool KeepResults = true;
  // Called once, on a worker thread, when a crawl ran out of memory; the
  // batch then stops as after Controller::Stop, and that domain is not
  // reported. Without it the batch stops all the same.
  std::function<void()> OnOutOfMemory;
  // Called once, on a worker thread, when a thread the crawls rely on failed
  // (an I/O thread of the client: IOThreadFailed), with what failed (static
  // text) and whether it ran out of memory; the batch then stops as after
  // OnOutOfMemory. Only one of the two is ever called.
  std::function<void(const char* what, bool outOfMemory)> OnThreadFailure;
};

// The options a run takes from the user's settings: Workers (within int),
// MaxPages, Timeout (TimeoutSec seconds), CPULimitPct and RetryOn429; every
// other field keeps its default. The one place where a setting becomes a run
// option, for both programs: a new setting that a run uses is added here. The
// values are taken as they are; pulling them into their ranges (settings.h) is
// the caller's, as the settings file's reader and the programs' fields do.
RunOptions RunOptionsFromSettings(const Settings& settings);

// Crawls domains with min(Workers, domains.size()) threads in input order (and
// no more than the open-file limit allows, CurrentFileBudget in file_budget.h) and
// returns one record per domain at its input position (none with
// KeepResults false). Never fails: running out of memory in a crawl stops the
// batch (OnOutOfMemory); after
// Stop, the domains that were never started are left as zero records (empty
// Domain) and are not reported. An empty list returns at once. A null
// controller means a fresh one that nobody can stop.
std::vector<DomainResult> RunBatch(const std::shared_ptr<Controller>& controller,
                                   const std::vector<std::string>& domains,
                                   const RunOptions& options);

struct RetryCounts {
  int rerun = 0;  // rows crawled again
  int nowOK = 0;  // of those, rows now "OK"
};

// Crawls again every row of results with a Domain and a Status other than
// "OK" ("Queued" rows too) and writes each new record into its row as it
// arrives; OnResult gets the row's index in results, OnProgress counts over
// the selected rows. Rows a stop left unreached keep their old content.
// Returns the counts; {0, 0} without starting anything when no row qualifies.
RetryCounts RetryUnreachable(const std::shared_ptr<Controller>& controller,
                             std::vector<DomainResult>& results, const RunOptions& options);

// The rest a worker takes after a crawl of length elapsed under a CPU limit
// of pct percent: elapsed * (100 - pct) / pct, at most 250 ms; zero when pct
// is outside 1..99, when elapsed is not between 0 and 2 s (exclusive), or when
// the rest would be under 5 ms.
std::chrono::nanoseconds pacingRest(std::chrono::nanoseconds elapsed, int pct);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_CRAWL_ENGINE_H_
