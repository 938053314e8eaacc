#ifndef GLEANWRIGHT_RUNSTATE_WINDOWS_H_
#define GLEANWRIGHT_RUNSTATE_WINDOWS_H_

// The state of the current (or last) run, which the pages show and the
// engine's worker threads fill in; the runs themselves (new, retry, resumed,
// finished) through the run-folder module; and the row access and row
// actions both lists use.
//
// Thread-safety: every field of runState is guarded by runState.mu (the one
// reader that goes without it, the writing of a run's exports, is described
// at RunEnding); lock order is the batch's callback lock, then runState.mu,
// then the controller's own lock. Never call a page, a window or the controller's Stop while holding
// runState.mu. The functions below take the lock themselves and run on the UI
// thread, except liveRunThreads, which any thread may use, and the engine's
// callbacks the runs install, which only take runState.mu.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enricher/crawl/engine.h"
#include "enricher/model/record.h"
#include "enricher/model/settings.h"
#include "enricher/run/run_folder.h"
#include "input_load.h"

namespace enricher {
class Controller;
}  // namespace enricher

// The figures of a table's rows that the status line shows, kept as rows
// change: a recount of millions of rows on every refresh would hold up the
// window.
struct RowTally {
  int ok = 0, emails = 0, phones = 0, forms = 0, ecom = 0;
  // Counts r in (sign 1) or out (sign -1).
  void add(const enricher::DomainResult& r, int sign = 1);
  bool operator==(const RowTally&) const = default;
};
RowTally tallyRows(const std::vector<enricher::DomainResult>& table);

struct RunState {
  std::mutex mu;
  std::vector<enricher::DomainResult> results;  // one row per domain, input order
  RowTally tally;  // of results: whatever replaces them sets it (setResults)
  std::vector<int> filteredRows;                // Results page rows -> results indexes
  bool running = false;
  bool paused = false;
  bool liveDirty = false;  // results or progress changed since the last UI tick
  int progressDone = 0;
  int progressTotal = 0;
  // Rows the current batch has reported finished (one OnResult each). The
  // engine's done count may reach OnProgress out of order; this count is exact
  // once the batch has returned.
  int rowsFinished = 0;
  std::shared_ptr<enricher::Controller> controller;  // current or last run
  // The folder of the run in results: its exporter and its journal, which
  // lives, holding its lock, until the next new run replaces it. A batch keeps
  // a copy of its own, so the journal outlives a release while the batch runs.
  enricher::RunFolder folder;
  std::string dir;  // the run's folder; empty before the first

  // Replaces the table and its tally; the caller holds mu.
  void setResults(std::vector<enricher::DomainResult> table, const RowTally& counted) {
    results = std::move(table);
    tally = counted;
  }
  void setResults(std::vector<enricher::DomainResult> table) {
    results = std::move(table);
    tally = tallyRows(results);
  }
};

extern RunState runState;

// What the UI thread reads of the run state at one moment.
struct RunSnapshot {
  bool running = false;
  bool paused = false;
  bool liveDirty = false;
  int progressDone = 0;
  int progressTotal = 0;
  std::shared_ptr<enricher::Controller> controller;
  std::string dir;
};

// Copies the run's figures out under runState.mu. With clearDirty, liveDirty
// is also cleared in the same step, as the UI tick does: a report that arrives
// afterwards marks the state dirty again for the next tick.
RunSnapshot snapshotRun(bool clearDirty = false);

// Number of background run threads that have not yet returned. The program
// never waits on it; the tests do.
extern std::atomic<int> liveRunThreads;

// Returns a copy of one row and true. resultsRow selects the Results page's
// numbering (through filteredRows); otherwise row indexes the results directly.
// Returns an empty record and false for a row outside the table.
std::pair<enricher::DomainResult, bool> getRowResult(int row, bool resultsRow);

// Opens the row's address in the default browser: its first contact form, else
// its final URL, else "https://" + domain. Does nothing for a missing row or an
// address that is not http or https.
void openRowURL(int row, bool resultsRow);

// Puts the row's domain, e-mails, phones, contact forms, socials and technology
// on the clipboard, tab-separated. Does nothing for a missing row.
void copyRowText(int row, bool resultsRow);

// The tab-separated text that copyRowText puts on the clipboard.
std::string rowClipboardText(const enricher::DomainResult& r);

// The row's status as the lists show it: "OK (%d)" with the HTTP status for
// an OK row, otherwise its note ("Queued", "Unreachable (Timeout)", ...).
std::string rowStatusText(const enricher::DomainResult& r);

// The address openRowURL opens; empty when the row has none.
std::string rowOpenAddress(const enricher::DomainResult& r);

// Whether addr starts with "http://" or "https://", in any letter case.
bool isWebAddress(std::string_view addr);

// Joins items with sep between them.
std::string joinList(const std::vector<std::string>& items, const char* sep);

// Runs. Each prepare function makes the run state ready for a batch and
// returns the batch unstarted, or returns an empty function after telling the
// user (a message box) why nothing starts; the caller shows the run on its
// page, then hands the batch to launchRun. UI thread only.

// A new run made ready away from the UI thread: the run folder, its journal's
// header (every domain of the list) and the table take seconds for a list of
// millions. While it is made the run counts as running, with its controller in
// runState (Pause and Stop act on it; a stopped run starts and ends at once),
// and with no folder yet.
struct NewRunJob {
  std::shared_ptr<const CountedInput> counted;
  enricher::Settings settings;
  std::string outputDir;
  std::shared_ptr<enricher::Controller> ctl;
  // What the preparation makes.
  enricher::RunFolderError err;
  enricher::RunFolder folder;
  enricher::RunStart start;
  std::function<void()> batch;
  // The run state's figures before, given back when the run cannot start.
  RunSnapshot before;
  RowTally tally;  // of start.Table
  // The table the run replaces: a large one takes a while to free, which its
  // job does away from the UI thread.
  std::vector<enricher::DomainResult> oldTable;
};

// Posted by the preparing thread to mainHwnd; lParam is a NewRunJob* that the
// receiver owns (takeNewRunJob).
inline constexpr UINT msgRunPrepared = WM_APP + 4;

// Lists of up to this many domains are made ready at once on the UI thread.
inline constexpr size_t kInlinePrepareDomains = 20000;

// Starts a new run of counted with the settings s: a small list is made ready
// at once and returned; a larger one on a thread, which posts msgRunPrepared,
// and null is returned. Null with *refused set when nothing starts: a run goes
// on already, or the list holds no domain (the user has been told).
std::unique_ptr<NewRunJob> beginNewRun(std::shared_ptr<const CountedInput> counted, const enricher::Settings& s,
                                       bool* refused);
// Whether a new run is being made ready, and of how many domains.
bool runPreparing();
int preparingDomains();
// Takes ownership of msgRunPrepared's job.
std::unique_ptr<NewRunJob> takeNewRunJob(LPARAM lParam);
// Puts the ready run into the run state and returns its batch, unstarted, with
// *total its count; or tells the user why it cannot start (the run folder) and
// returns an empty function, the run state as it was before beginNewRun.
std::function<void()> installNewRun(std::unique_ptr<NewRunJob> job, int* total);
// When the window closes during a preparation: waits for the thread and marks
// the folder it made as stopped, so that the next start does not offer it.
void abandonRunPreparation();

// A retry of the rows that are not "OK" with the settings s, going on in the
// same folder and journal; *count gets how many rows it crawls.
std::function<void()> prepareRetryRun(const enricher::Settings& s, int* count);

// The run in dir taken up again with its journal's pages, timeout and retry,
// crawling the domains it has no finished record for; *domains gets all its
// domains, one a line, for the input box.
std::function<void()> prepareResumedRun(const std::string& dir, const enricher::Settings& s,
                                        std::string* domains);

// Runs batch on a background thread, which posts msgRunDone to mainHwnd when
// the batch has returned.
void launchRun(std::function<void()> batch);

// The end of a run whose batch has returned: the journal's completion mark
// and the exports are written, which takes seconds for a table of millions.
// Until the end is applied (finishRun) the run counts as running. While the
// exports are written, nothing replaces runState.results (every path that
// does refuses while a run goes on), so the writing reads the table without
// runState.mu and the UI thread keeps showing it.
struct RunEnding {
  int done = 0;
  int total = 0;
  int rows = 0;
  enricher::RunFolder folder;
  std::string err;      // the exports' failure text, or ""
  std::string summary;  // runSummary of the table
};

// Posted by the writing thread to mainHwnd; lParam is a RunEnding* that the
// receiver owns (takeRunEnding).
inline constexpr UINT msgRunEndWritten = WM_APP + 6;

// Tables of up to this many rows are written at once on the UI thread.
inline constexpr size_t kInlineFinishRows = 20000;

// At msgRunDone: a small table is written at once and its ending returned; a
// larger one is written on a thread, which posts msgRunEndWritten, and null
// is returned.
std::unique_ptr<RunEnding> beginRunEnd();
// Whether the exports of an ended run are being written, and of how many rows.
bool exportsWriting();
int writingRows();
// Takes ownership of msgRunEndWritten's ending.
std::unique_ptr<RunEnding> takeRunEnding(LPARAM lParam);
// When the window closes while the exports are written: waits for them and
// returns the ending (its message, posted or not, is dropped).
std::unique_ptr<RunEnding> awaitRunEnding();
// Applies the ending: the run is over, its folder's completion noted, the
// exports' log line and the summary written. *done and *total get the run's
// last figures.
void finishRun(const RunEnding& ending, int* done, int* total);

// "Run summary: N domains, N OK, N failed, N not crawled, N emails, N phones,
// N forms" for the application log at the end of a run.
std::string runSummary(const std::vector<enricher::DomainResult>& table);

// Whether the last run's exports could not be written; set by finishRun, cleared
// when a run starts. UI thread only.
extern bool lastRunFailed;

// When the window closes: writes out what the run's journal holds and lets
// go of it (the batch's own reference closes it once the batch has ended).
void releaseRunJournal();

// Adjusts the options of every run just before its thread starts. Empty in the
// program; the tests use it to keep runs on loopback servers.
extern std::function<void(enricher::RunOptions&)> homeRunOptionsHook;

// Creates folder with its missing parents (errors ignored) and opens it in the
// shell. Used by both "Open Results Folder" buttons with the run's folder, or
// the configured output folder before the first run.
void openResultsFolder();

#endif  // GLEANWRIGHT_RUNSTATE_WINDOWS_H_
