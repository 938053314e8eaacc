#include "runstate_windows.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "apperr/codes.h"
#include "applog_windows.h"
#include "appsettings_windows.h"
#include "clipboard_windows.h"
#include "enricher/crawl/engine.h"
#include "enricher/input/normalize.h"
#include "enricher/run/output.h"
#include "pages.h"
#include "platform/fs.h"
#include "ui_controls.h"

using namespace gleanwright;  // the application log

RunState runState;
bool lastRunFailed = false;
std::atomic<int> liveRunThreads{0};

void RowTally::add(const enricher::DomainResult& r, int sign) {
  if (r.Status == enricher::kStatusOK) ok += sign;
  emails += sign * static_cast<int>(r.AllEmails.size());
  phones += sign * static_cast<int>(r.Phones.size());
  if (!r.ContactForms.empty()) forms += sign;
  if (r.IsEcommerce) ecom += sign;
}

RowTally tallyRows(const std::vector<enricher::DomainResult>& table) {
  RowTally t;
  for (const auto& r : table) t.add(r);
  return t;
}

RunSnapshot snapshotRun(bool clearDirty) {
  std::lock_guard<std::mutex> lock(runState.mu);
  RunSnapshot s;
  s.running = runState.running;
  s.paused = runState.paused;
  s.liveDirty = runState.liveDirty;
  s.progressDone = runState.progressDone;
  s.progressTotal = runState.progressTotal;
  s.controller = runState.controller;
  s.dir = runState.dir;
  // s already holds the old value, so the caller still sees the change it is consuming.
  if (clearDirty) runState.liveDirty = false;
  return s;
}

std::pair<enricher::DomainResult, bool> getRowResult(int row, bool resultsRow) {
  std::lock_guard<std::mutex> lock(runState.mu);
  int idx = row;
  if (resultsRow) {
    if (row < 0 || row >= static_cast<int>(runState.filteredRows.size())) return {{}, false};
    // The stored index gets its own range check below: with filteredRows {4, 7} and five results,
    // row 1 gives 7 and returns false.
    idx = runState.filteredRows[row];
  }
  if (idx < 0 || idx >= static_cast<int>(runState.results.size())) return {{}, false};
  return {runState.results[idx], true};
}

std::string joinList(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string rowStatusText(const enricher::DomainResult& r) {
  return r.Status == enricher::kStatusOK ? "OK (" + std::to_string(r.HTTPStatus) + ")" : r.Note;
}

std::string rowOpenAddress(const enricher::DomainResult& r) {
  if (!r.ContactForms.empty()) return r.ContactForms.front();
  if (!r.FinalURL.empty()) return r.FinalURL;
  if (!r.Domain.empty()) return "https://" + r.Domain;
  return "";
}

std::string rowClipboardText(const enricher::DomainResult& r) {
  // An empty list still keeps its tab, so the later columns stay aligned when pasted.
  return r.Domain + "\t" + joinList(r.AllEmails, ", ") + "\t" + joinList(r.Phones, ", ") + "\t" +
         joinList(r.ContactForms, ", ") + "\t" + joinList(r.Socials, ", ") + "\t" +
         joinList(r.TechAll, ", ");
}

bool isWebAddress(std::string_view addr) {
  auto startsWith = [&](std::string_view prefix) {
    if (addr.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++) {
      // Only addr is lowercased, so prefix must be lower case. The cast matters because tolower is
      // undefined for negative char values.
      if (std::tolower(static_cast<unsigned char>(addr[i])) != prefix[i]) return false;
    }
    return true;
  };
  return startsWith("http://") || startsWith("https://");
}

void openRowURL(int row, bool resultsRow) {
  auto [r, found] = getRowResult(row, resultsRow);
  if (!found) return;
  // The address comes from a crawled site; the shell would also run a program
  // or open a local file for anything that is not a web address.
  std::string addr = rowOpenAddress(r);
  if (isWebAddress(addr)) shellOpen(addr);
}

void copyRowText(int row, bool resultsRow) {
  auto [r, found] = getRowResult(row, resultsRow);
  if (found) copyToClipboard(rowClipboardText(r));
}

void openResultsFolder() {
  std::string dir = snapshotRun().dir;
  if (dir.empty()) dir = appSettings.OutputDir;
  // Paths are UTF-8; a plain std::string would be read in the ANSI code page.
  std::error_code ec;
  std::filesystem::create_directories(platform::PathFromUTF8(dir), ec);
  shellOpen(dir);
}

// --- runs --------------------------------------------------------------------

std::function<void(enricher::RunOptions&)> homeRunOptionsHook;

namespace {

// Worker threads, under the batch's callback lock.
void onRunResult(int idx, const enricher::DomainResult& r) {
  std::lock_guard<std::mutex> lock(runState.mu);
  if (idx >= 0 && idx < static_cast<int>(runState.results.size())) {
    runState.tally.add(runState.results[idx], -1);
    runState.results[idx] = r;
    runState.tally.add(r);
  }
  runState.rowsFinished++;
  runState.liveDirty = true;
}

// The engine counts a domain done before it takes the callback lock, so two
// workers finishing together may report their counts in either order: the
// line keeps the largest it has seen and never runs backwards.
void onRunProgress(int64_t done, int64_t total) {
  std::lock_guard<std::mutex> lock(runState.mu);
  runState.progressDone = std::max(runState.progressDone, static_cast<int>(done));
  runState.progressTotal = static_cast<int>(total);
  runState.liveDirty = true;
}

// The writer's thread, once, when the journal cannot be written: the run goes on.
void onJournalFailure(const std::string& detail) {
  apperr::Report(apperr::kJournalWrite, detail, "journal");
  appLog("ERROR", apperr::UserText(apperr::kJournalWrite));
}

// A thread the run relies on failed (an I/O thread or the journal's writer ran
// out of memory, say): the run stops as if Stop were pressed, its rows and
// exports stay, its journal stays open for a resume, and the log says why.
// Called once per run, on the failed thread or a worker.
void onThreadFailure(const char* what, bool outOfMemory) {
  const std::string detail = std::string(what) + ": the run was stopped";
  if (outOfMemory) apperr::Report(apperr::kOutOfMemory, detail, "run");
  appLog("ERROR", outOfMemory ? apperr::UserText(apperr::kOutOfMemory) + " (" + detail + ")" : detail);
  std::shared_ptr<enricher::Controller> ctl;
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    ctl = runState.controller;
  }
  if (ctl) ctl->Stop();
}

enricher::RunFolderOptions runFolderOptions() {
  enricher::RunFolderOptions o;
  o.Version = kAppVersion;
  o.OnJournalFailure = onJournalFailure;
  o.OnJournalThreadFailure = onThreadFailure;
  return o;
}

// The options of a batch of folder's run with the settings s, reporting into
// the run state; rows maps the batch's positions to rows of the table, empty
// means the same.
enricher::RunOptions runOptionsFor(const enricher::Settings& s, const enricher::RunFolder& folder,
                                   std::vector<int> rows = {}, int64_t alreadyDone = 0) {
  enricher::RunOptions o = enricher::RunOptionsFromSettings(s);
  enricher::ConnectBatch(&o, folder, std::move(rows), alreadyDone, onRunResult, onRunProgress);
  o.OnThreadFailure = onThreadFailure;
  o.OnOutOfMemory = [] { onThreadFailure("a worker ran out of memory", true); };
  if (homeRunOptionsHook) homeRunOptionsHook(o);
  return o;
}

// The Logs page hides paths: the folder's own name stays readable there, and
// the log file keeps where it is.
void logRunFolder(const std::string& dir) {
  const std::filesystem::path p = platform::PathFromUTF8(dir);
  appLog("INFO", "Run folder: " + platform::UTF8FromPath(p.filename()) + " in " +
                     platform::UTF8FromPath(p.parent_path()));
}

bool isRunning() {
  std::lock_guard<std::mutex> lock(runState.mu);
  return runState.running;
}

}  // namespace

// The thread only runs the batch and then posts; the callbacks keep the table
// current, so the batch's own return value is not needed.
void launchRun(std::function<void()> batch) {
  lastRunFailed = false;
  HWND target = mainHwnd;
  liveRunThreads.fetch_add(1);
  std::thread([batch = std::move(batch), target]() mutable {
    batch();
    PostMessageW(target, msgRunDone, 0, 0);
    liveRunThreads.fetch_sub(1);
  }).detach();
}

namespace {

// The one preparation that may go on at a time. mu orders the thread's post
// against a close that abandons it.
struct preparation {
  std::mutex mu;
  bool abandoned = false;     // under mu
  std::atomic<bool> on{false};
  std::atomic<int> domains{0};
  std::thread thread;         // UI thread only
} prep;

void prepareJob(NewRunJob& job) {
  const enricher::ParsedInput& parsed = job.counted->parsed;
  job.err = enricher::NewRunFolder(job.outputDir, parsed.domains, job.settings, runFolderOptions(), &job.folder,
                                   &job.start);
  if (job.err) return;
  job.tally = tallyRows(job.start.Table);
  enricher::RunOptions opts = runOptionsFor(job.settings, job.folder, std::move(job.start.Rows));
  job.batch = [ctl = job.ctl, domains = std::move(job.start.Domains), opts = std::move(opts)] {
    enricher::RunBatch(ctl, domains, opts);
  };
}

// A run made ready that never starts: its folder is kept with its journal, as
// a run stopped at once would leave it, and is not offered at the next start.
void discardJob(std::unique_ptr<NewRunJob> job) {
  if (!job->folder.Exporter) return;
  if (job->folder.Journal) job->folder.Journal->Flush();
  enricher::SetResumeMark(job->folder.Exporter->Dir(), enricher::ResumeMark::kStopped);
}

void freeAway(std::unique_ptr<NewRunJob> job) {
  std::thread([job = std::move(job)]() mutable { job.reset(); }).detach();
}

}  // namespace

bool runPreparing() { return prep.on.load(); }

int preparingDomains() { return prep.domains.load(); }

std::unique_ptr<NewRunJob> beginNewRun(std::shared_ptr<const CountedInput> counted, const enricher::Settings& s,
                                       bool* refused) {
  *refused = true;
  // The Start button is disabled while a run goes on; a command that still
  // arrives must not replace the table under the running batch.
  if (isRunning() || prep.on.load()) return nullptr;
  if (counted->parsed.domains.empty()) {
    msgBox(kAppName, apperr::UserText(apperr::kNoDomains));
    return nullptr;
  }
  *refused = false;
  auto job = std::make_unique<NewRunJob>();
  const size_t n = counted->parsed.domains.size();
  job->counted = std::move(counted);
  job->settings = s;
  job->outputDir = appSettings.OutputDir;
  job->ctl = enricher::NewController();
  job->before = snapshotRun();
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.running = true;
    runState.paused = false;
    runState.controller = job->ctl;
    runState.dir.clear();
    runState.progressDone = 0;
    runState.progressTotal = static_cast<int>(n);
  }
  if (n <= kInlinePrepareDomains) {
    prepareJob(*job);
    return job;
  }
  {
    std::lock_guard<std::mutex> lock(prep.mu);
    prep.abandoned = false;
  }
  prep.domains.store(static_cast<int>(n));
  prep.on.store(true);
  HWND target = mainHwnd;
  prep.thread = std::thread([job = job.release(), target] {
    std::unique_ptr<NewRunJob> owned(job);
    bool abandoned;
    {
      std::lock_guard<std::mutex> lock(prep.mu);
      abandoned = prep.abandoned;
    }
    if (!abandoned) prepareJob(*owned);
    std::lock_guard<std::mutex> lock(prep.mu);
    if (!prep.abandoned && PostMessageW(target, msgRunPrepared, 0, reinterpret_cast<LPARAM>(owned.get()))) {
      owned.release();
      return;
    }
    discardJob(std::move(owned));
  });
  return nullptr;
}

std::unique_ptr<NewRunJob> takeNewRunJob(LPARAM lParam) {
  // The thread has posted its last act.
  if (prep.thread.joinable()) prep.thread.join();
  prep.on.store(false);
  return std::unique_ptr<NewRunJob>(reinterpret_cast<NewRunJob*>(lParam));
}

void abandonRunPreparation() {
  if (!prep.on.load()) return;
  {
    std::lock_guard<std::mutex> lock(prep.mu);
    prep.abandoned = true;
  }
  if (prep.thread.joinable()) prep.thread.join();
  // Posted before it was abandoned: the window is about to go, and the
  // message with it.
  MSG m;
  if (PeekMessageW(&m, mainHwnd, msgRunPrepared, msgRunPrepared, PM_REMOVE)) {
    discardJob(std::unique_ptr<NewRunJob>(reinterpret_cast<NewRunJob*>(m.lParam)));
  }
  prep.on.store(false);
}

std::function<void()> installNewRun(std::unique_ptr<NewRunJob> job, int* total) {
  if (job->err) {
    {
      std::lock_guard<std::mutex> lock(runState.mu);
      runState.running = job->before.running;
      runState.paused = job->before.paused;
      runState.controller = job->before.controller;
      runState.dir = job->before.dir;
      runState.progressDone = job->before.progressDone;
      runState.progressTotal = job->before.progressTotal;
    }
    apperr::Report(job->err.Code, job->err.Detail, job->err.Action);
    msgBox(kAppName, apperr::UserText(job->err.Code));
    return nullptr;
  }
  const CountedInput& counted = *job->counted;
  const int n = static_cast<int>(counted.parsed.domains.size());
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.folder = job->folder;
    runState.dir = job->folder.Exporter->Dir();
    job->oldTable.swap(runState.results);
    runState.setResults(std::move(job->start.Table), job->tally);
    runState.progressDone = 0;
    runState.progressTotal = n;
    runState.rowsFinished = 0;
    runState.liveDirty = true;
  }
  char line[256];
  snprintf(line, sizeof line,
           "Starting enrich: %d domains (%d duplicates skipped), %d workers, max %d pages/domain", n,
           static_cast<int>(counted.parsed.duplicates), static_cast<int>(job->settings.Workers),
           job->settings.MaxPages);
  appLog("INFO", line);
  logRunFolder(job->folder.Exporter->Dir());
  if (counted.skippedLines > 0) {
    appLog("INFO", "Skipped " + countOf(counted.skippedLines, "line that holds", "lines that hold") + " no domain");
  }
  *total = n;
  std::function<void()> batch = std::move(job->batch);
  freeAway(std::move(job));
  return batch;
}

std::function<void()> prepareRetryRun(const enricher::Settings& s, int* count) {
  const int workers = static_cast<int>(s.Workers);
  std::vector<enricher::DomainResult> table;
  std::shared_ptr<enricher::Controller> ctl;
  enricher::RunFolder folder;
  int n = 0;
  {
    std::unique_lock<std::mutex> lock(runState.mu);
    if (runState.running || runState.results.empty()) return nullptr;
    // A retry goes on in the same folder and journal.
    n = enricher::BeginRetry(&runState.folder, runState.results);
    if (n == 0) {
      lock.unlock();
      msgBox(kAppName, "No unreachable domains to retry.");
      return nullptr;
    }
    ctl = enricher::NewController();
    runState.running = true;
    runState.paused = false;
    runState.progressDone = 0;
    runState.progressTotal = n;
    runState.rowsFinished = 0;
    runState.controller = ctl;
    table = runState.results;
    folder = runState.folder;
  }
  char line[128];
  snprintf(line, sizeof line, "Retrying %d unreachable domains with %d workers", n, workers);
  appLog("INFO", line);
  *count = n;
  enricher::RunOptions opts = runOptionsFor(s, folder);
  return [ctl, table = std::move(table), opts]() mutable { enricher::RetryUnreachable(ctl, table, opts); };
}

std::function<void()> prepareResumedRun(const std::string& dir, const enricher::Settings& settings,
                                        std::string* domains) {
  if (isRunning()) return nullptr;
  enricher::Settings s = settings;
  enricher::RunFolder folder;
  enricher::RunStart start;
  if (const enricher::RunFolderError err =
          enricher::ResumeRunFolder(dir, nullptr, runFolderOptions(), &s, &folder, &start)) {
    apperr::Report(err.Code, err.Detail, err.Action);
    msgBox(kAppName, apperr::UserText(err.Code));
    return nullptr;
  }
  const int total = static_cast<int>(start.Table.size());
  const int done = static_cast<int>(start.AlreadyDone());
  const int left = static_cast<int>(start.Rows.size());
  const int workers = static_cast<int>(std::min<int64_t>(settings.Workers, INT_MAX));

  domains->clear();
  for (const auto& r : start.Table) *domains += r.Domain + "\r\n";
  std::shared_ptr<enricher::Controller> ctl = enricher::NewController();
  const RowTally tally = tallyRows(start.Table);
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.folder = folder;
    runState.dir = dir;
    runState.setResults(std::move(start.Table), tally);
    runState.progressDone = done;
    runState.progressTotal = total;
    runState.running = true;
    runState.paused = false;
    runState.controller = ctl;
    runState.liveDirty = true;
  }
  char line[256];
  snprintf(line, sizeof line, "Resuming run: %d of %d domains left, %d workers, max %d pages/domain", left,
           total, workers, s.MaxPages);
  appLog("INFO", line);
  logRunFolder(dir);
  // s holds the journal's options: the records already made were shaped by them.
  enricher::RunOptions opts = runOptionsFor(s, folder, std::move(start.Rows), done);
  return [ctl, pending = std::move(start.Domains), opts] { enricher::RunBatch(ctl, pending, opts); };
}

std::string runSummary(const std::vector<enricher::DomainResult>& table) {
  int ok = 0, queued = 0, emails = 0, phones = 0, forms = 0;
  for (const auto& r : table) {
    if (r.Status == enricher::kStatusOK) ++ok;
    if (r.Status == enricher::kStatusQueued) ++queued;
    emails += static_cast<int>(r.AllEmails.size());
    phones += static_cast<int>(r.Phones.size());
    if (!r.ContactForms.empty()) ++forms;
  }
  const int n = static_cast<int>(table.size());
  char line[200];
  snprintf(line, sizeof line, "Run summary: %d domains, %d OK, %d failed, %d not crawled, %d emails, %d phones, %d forms",
           n, ok, n - ok - queued, queued, emails, phones, forms);
  return line;
}

namespace {

// The one writing of an ending that may go on at a time.
struct endWriting {
  std::atomic<bool> on{false};
  std::atomic<int> rows{0};
  std::thread thread;  // UI thread only
} ending;

// The batch has returned, so nothing writes the table any more; see RunEnding.
void writeEnding(RunEnding& e) {
  // A stopped run stays open for a later resume; a completed one is marked so.
  e.err = enricher::FinishRun(&e.folder, runState.results);
  e.summary = runSummary(runState.results);
}

}  // namespace

std::unique_ptr<RunEnding> beginRunEnd() {
  auto e = std::make_unique<RunEnding>();
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    // Every finished row has reported, so the count of reports is the run's
    // figure, whatever order the progress came in.
    runState.progressDone = runState.rowsFinished;
    runState.paused = false;
    e->done = runState.progressDone;
    e->total = runState.progressTotal;
    e->rows = static_cast<int>(runState.results.size());
    e->folder = runState.folder;
  }
  if (static_cast<size_t>(e->rows) <= kInlineFinishRows) {
    writeEnding(*e);
    return e;
  }
  ending.rows.store(e->rows);
  ending.on.store(true);
  HWND target = mainHwnd;
  ending.thread = std::thread([e = e.release(), target] {
    std::unique_ptr<RunEnding> owned(e);
    writeEnding(*owned);
    if (PostMessageW(target, msgRunEndWritten, 0, reinterpret_cast<LPARAM>(owned.get()))) owned.release();
  });
  return nullptr;
}

bool exportsWriting() { return ending.on.load(); }

int writingRows() { return ending.rows.load(); }

std::unique_ptr<RunEnding> takeRunEnding(LPARAM lParam) {
  // The thread has posted its last act.
  if (ending.thread.joinable()) ending.thread.join();
  ending.on.store(false);
  return std::unique_ptr<RunEnding>(reinterpret_cast<RunEnding*>(lParam));
}

std::unique_ptr<RunEnding> awaitRunEnding() {
  if (ending.thread.joinable()) ending.thread.join();
  ending.on.store(false);
  MSG m;
  if (PeekMessageW(&m, mainHwnd, msgRunEndWritten, msgRunEndWritten, PM_REMOVE)) {
    return std::unique_ptr<RunEnding>(reinterpret_cast<RunEnding*>(m.lParam));
  }
  return nullptr;
}

void finishRun(const RunEnding& e, int* done, int* total) {
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.running = false;
    runState.paused = false;
    runState.folder.Complete = e.folder.Complete;
  }
  *done = e.done;
  *total = e.total;
  lastRunFailed = !e.err.empty();
  if (!e.err.empty()) {
    apperr::Report(apperr::kExportWrite, e.err, "export-final");
    appLog("ERROR", apperr::UserText(apperr::kExportWrite));
  } else if (e.folder.Exporter) {
    char line[64];
    snprintf(line, sizeof line, "Exports saved (%d domains)", e.rows);
    appLog("INFO", line);
  }
  appLog("INFO", e.summary);
}

void releaseRunJournal() {
  std::shared_ptr<enricher::JournalWriter> journal;
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    journal.swap(runState.folder.Journal);
  }
  if (journal) journal->Flush();
}
