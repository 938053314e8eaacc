// gleanwright-cli: the desktop program's run from a terminal. It reads the
// input, crawls every domain with the engine, writes the same run folder and
// log lines, and reports progress on stderr.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "apperr/codes.h"
#include "cli.h"
#include "enricher/crawl/engine.h"
#include "enricher/crawl/file_budget.h"
#include "enricher/run/journal.h"
#include "enricher/input/normalize.h"
#include "enricher/run/output.h"
#include "enricher/model/record.h"
#include "enricher/run/shard_merge.h"
#include "enricher/model/settings.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/utf16.h"
#include "runlog.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <csignal>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

enum ExitCode {
  kExitDone = 0,
  kExitUsage = 1,
  kExitNoDomains = 2,
  kExitRunFolder = 3,
  kExitExport = 4,
  kExitResume = 5,
  kExitMerge = 6,
  kExitInterrupted = 130,
};

// --- interrupts ------------------------------------------------------------
// The first interrupt stops the run as the Stop button does; the second, or
// any interrupt before the run exists, ends the process at once.

std::mutex interruptMu;
std::shared_ptr<enricher::Controller> interruptTarget;  // guarded by interruptMu
bool interruptSeen = false;                             // guarded by interruptMu
std::shared_ptr<enricher::RunExporter> interruptExporter;  // guarded by interruptMu
bool quietMode = false;

void onInterrupt() {
  std::shared_ptr<enricher::Controller> target;
  {
    std::lock_guard<std::mutex> lock(interruptMu);
    if (interruptSeen || !interruptTarget) {
      // Quitting at once may cut an export short: leave no temporary file.
      if (interruptExporter) interruptExporter->RemoveTempFiles();
      std::_Exit(kExitInterrupted);
    }
    interruptSeen = true;
    target = interruptTarget;
  }
  target->Stop();
  gwcli::runLog("INFO", "Stop requested by user");
  if (!quietMode) {
    std::fputs("\nStopping: crawls in progress end, then the exports are written "
               "(interrupt again to quit at once)\n", stderr);
  }
}

#ifdef _WIN32
// Windows calls the handler on a thread of its own for each event, so the end
// of interrupt handling waits for the calls already inside it.
std::mutex handlersMu;
std::condition_variable handlersIdle;
int handlersBusy = 0;         // guarded by handlersMu
bool handlersClosed = false;  // guarded by handlersMu

BOOL WINAPI consoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      {
        std::lock_guard<std::mutex> lock(handlersMu);
        if (handlersClosed) return TRUE;
        ++handlersBusy;
      }
      onInterrupt();
      {
        std::lock_guard<std::mutex> lock(handlersMu);
        --handlersBusy;
      }
      handlersIdle.notify_all();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void installInterrupts() { SetConsoleCtrlHandler(consoleHandler, TRUE); }

void endInterrupts() {
  std::unique_lock<std::mutex> lock(handlersMu);
  handlersClosed = true;
  handlersIdle.wait(lock, [] { return handlersBusy == 0; });
}
#else
// SIGINT and SIGTERM are blocked in every thread and taken by one thread with
// sigwait, so the handling runs as ordinary code rather than in a handler.
// endInterrupts ends that thread by sending SIGTERM to it alone.
std::thread interruptThread;
std::atomic<bool> interruptsEnding{false};

void installInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a closed stdout ends the JSON lines, not the run
  interruptThread = std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (interruptsEnding) return;
      onInterrupt();
    }
  });
}

void endInterrupts() {
  interruptsEnding = true;
  pthread_kill(interruptThread.native_handle(), SIGTERM);
  interruptThread.join();
}
#endif

// Interrupts are handled from installation until the object goes out of scope
// at the end of main. Past that point exit() destroys the controller and the
// compiled patterns the log masks with, so no handling may still be running:
// an interrupt that comes later stays blocked, and the process ends as it was
// going to.
struct InterruptHandling {
  InterruptHandling() { installInterrupts(); }
  ~InterruptHandling() { endInterrupts(); }
  InterruptHandling(const InterruptHandling&) = delete;
  InterruptHandling& operator=(const InterruptHandling&) = delete;
};

// --- platform bits ---------------------------------------------------------

std::vector<std::string> utf8Args(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 1; wargv && i < n; ++i) args.push_back(platform::Narrow(wargv[i]));
  if (wargv) LocalFree(wargv);
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

// The terminal's width in columns, or 0 when unknown.
size_t terminalWidth() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  }
  return 0;
#else
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
  return 0;
#endif
}

bool stderrIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

// Reads standard input under the same cap as an input file. Returns "" or
// the failure's text.
std::string readStdin(std::string* data) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  try {
    const platform::ReadResult r = platform::ReadStream(stdin, enricher::kMaxInputFileBytes, data);
    if (r.tooLarge) return enricher::tooLargeError("standard input", enricher::kMaxInputFileBytes);
    return r.ok() ? std::string() : "read standard input: read error";
  } catch (const std::bad_alloc&) {
    data->clear();
    return "read standard input: out of memory";
  }
}

// --- the run ---------------------------------------------------------------

// The table of the run and the counters the progress line shows. The engine's
// callbacks write it from worker threads; the progress thread reads it.
struct RunState {
  std::mutex mu;
  std::vector<enricher::DomainResult> table;
  gwcli::Progress progress;
  std::unordered_set<std::string> emails, phones, forms;
  bool jsonl = false;
  bool stdoutOpen = true;

  void onResult(int row, const enricher::DomainResult& r) {
    std::lock_guard<std::mutex> lock(mu);
    if (row < 0 || static_cast<size_t>(row) >= table.size()) return;
    table[static_cast<size_t>(row)] = r;
    if (r.Status == enricher::kStatusOK) ++progress.ok;
    emails.insert(r.AllEmails.begin(), r.AllEmails.end());
    phones.insert(r.Phones.begin(), r.Phones.end());
    forms.insert(r.ContactForms.begin(), r.ContactForms.end());
    progress.emails = static_cast<int64_t>(emails.size());
    progress.phones = static_cast<int64_t>(phones.size());
    progress.forms = static_cast<int64_t>(forms.size());
    if (jsonl && stdoutOpen) {
      std::string line = gwcli::RecordJSON(r);
      line.push_back('\n');
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
          std::fflush(stdout) != 0) {
        stdoutOpen = false;
      }
    }
  }

  void onProgress(int64_t done, int64_t total) {
    std::lock_guard<std::mutex> lock(mu);
    // Two workers finishing together may report out of order; keep the highest.
    progress.done = std::max(progress.done, done);
    progress.total = total;
  }

  // Once the batch has ended, the count comes from the table itself: every
  // row a worker finished has left "Queued", whatever order the counts came in.
  void settle() {
    std::lock_guard<std::mutex> lock(mu);
    progress.done = std::count_if(table.begin(), table.end(), [](const enricher::DomainResult& r) {
      return r.Status != enricher::kStatusQueued;
    });
  }
};

// Redraws one line on a terminal every 250 ms, or prints a plain line every
// five seconds when stderr is a file or a pipe.
class ProgressReporter {
 public:
  ProgressReporter(RunState& state, bool terminal)
      : state_(state), terminal_(terminal), start_(std::chrono::steady_clock::now()) {
    thread_ = std::thread([this] { loop(); });
  }

  // Stops the thread and prints the last line.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    print(true);
  }

 private:
  void loop() {
    const auto period = terminal_ ? std::chrono::milliseconds(250) : std::chrono::seconds(5);
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, period, [this] { return done_; })) {
      lock.unlock();
      print(false);
      lock.lock();
    }
  }

  void print(bool last) {
    gwcli::Progress p;
    {
      std::lock_guard<std::mutex> lock(state_.mu);
      p = state_.progress;
    }
    p.elapsedSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = gwcli::FormatProgress(p);
    if (terminal_) {
      // A line that wraps could no longer be redrawn in place.
      const size_t width = terminalWidth();
      if (width > 1 && line.size() > width - 1) line.resize(width - 1);
      std::string out = "\r" + line;
      if (line.size() < lastWidth_) out.append(lastWidth_ - line.size(), ' ');
      lastWidth_ = line.size();
      if (last) out.push_back('\n');
      std::fputs(out.c_str(), stderr);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
  }

  RunState& state_;
  const bool terminal_;
  const std::chrono::steady_clock::time_point start_;
  size_t lastWidth_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The code a journal that cannot be resumed is reported with.
std::string_view journalCode(enricher::JournalError::Kind kind) {
  using Kind = enricher::JournalError::Kind;
  switch (kind) {
    case Kind::kMissing: return apperr::kJournalMissing;
    case Kind::kVersion: return apperr::kJournalVersion;
    case Kind::kDamaged: return apperr::kJournalDamaged;
    case Kind::kMismatch: return apperr::kJournalMismatch;
    case Kind::kLocked: return apperr::kJournalLocked;
    default: return apperr::kJournalMissing;
  }
}

// Tells the user once that the journal cannot be written; the run goes on.
void reportJournalFailure(const std::string& detail) {
  apperr::Report(apperr::kJournalWrite, detail, "journal");
  gwcli::runLog("ERROR", apperr::UserText(apperr::kJournalWrite));
  std::fprintf(stderr, "\n%s\n", apperr::UserText(apperr::kJournalWrite).c_str());
}

// Reads and parses INPUT; an empty domain list is the caller's to judge.
// Returns false (after telling the user) when the file cannot be read.
bool readInput(const std::string& input, enricher::ParsedInput* parsed) {
  auto failed = [](const std::string& err) {
    apperr::Report(apperr::kInputFile, err, "load-file");
    std::fprintf(stderr, "%s\n", apperr::UserText(apperr::kInputFile).c_str());
    return false;
  };
  std::string text;
  if (input.empty() || input == "-") {
    if (std::string err = readStdin(&text); !err.empty()) return failed(err);
  } else {
    if (std::string err = enricher::readWholeFile(input, &text); !err.empty()) {
      return failed(err);
    }
    gwcli::runLog("INFO", "Loaded input file");
  }
  try {
    *parsed = enricher::ParseInput(text);
  } catch (const std::bad_alloc&) {
    return failed("parse input: out of memory");
  }
  return true;
}

// The run folder a run writes, and what its journal already holds.
struct RunFolder {
  std::unique_ptr<enricher::JournalWriter> journal;  // null with --no-journal or when it failed
  std::shared_ptr<enricher::RunExporter> exporter;
  std::vector<std::string> domains;
  std::vector<enricher::DomainResult> table;  // one row per domain, finished or "Queued"
  bool markedComplete = false;
};

enricher::JournalWriterOptions journalOptions() {
  enricher::JournalWriterOptions o;
  o.onFailure = reportJournalFailure;
  return o;
}

// A fresh run folder with a journal (unless --no-journal). Returns kExitDone
// or the exit status after telling the user.
int newRunFolder(const gwcli::Options& opts, const enricher::Settings& cfg,
                 const std::vector<std::string>& domains, RunFolder* out) {
  enricher::NewRunExporterResult made = enricher::NewRunExporter(cfg.OutputDir);
  if (!made.exporter) {
    apperr::Report(apperr::kResultsFolder, made.error, "new-exporter");
    std::fprintf(stderr, "%s\n", apperr::UserText(apperr::kResultsFolder).c_str());
    return kExitRunFolder;
  }
  out->exporter = made.exporter;
  out->domains = domains;
  for (const auto& d : domains) out->table.push_back(enricher::QueuedResult(d));
  if (opts.noJournal) return kExitDone;
  enricher::JournalHeader header;
  header.Version = gwcli::kVersion;
  header.Domains = domains;
  enricher::RecordRunOptions(cfg, &header);
  header.ShardIndex = opts.shardIndex;
  header.ShardCount = opts.shardCount;
  enricher::JournalError jerr;
  out->journal = enricher::JournalWriter::Create(
      enricher::joinPath(made.exporter->Dir(), std::string(enricher::kJournalName)), header,
      journalOptions(), &jerr);
  if (!out->journal) reportJournalFailure(jerr.detail);  // the run goes on without one
  return kExitDone;
}

// The folder of --resume with its journal; domains, when given, must be the
// journal's. The journal's options replace those of cfg. Returns kExitDone or
// the exit status after telling the user (the folder is then untouched).
int resumeRunFolder(const gwcli::Options& opts, const std::vector<std::string>* domains,
                    enricher::Settings* cfg, RunFolder* out) {
  enricher::JournalContents contents;
  enricher::JournalError jerr;
  out->journal = enricher::JournalWriter::Resume(
      enricher::joinPath(opts.resume, std::string(enricher::kJournalName)), gwcli::kVersion, domains,
      &contents, journalOptions(), &jerr);
  if (!out->journal) {
    const std::string_view code = journalCode(jerr.kind);
    apperr::Report(code, jerr.detail, "resume");
    std::fprintf(stderr, "%s\n", apperr::UserText(code).c_str());
    return kExitResume;
  }
  // The records already made were shaped by the journal's options; so are the rest.
  *cfg = enricher::WithJournalOptions(*cfg, contents.Header);
  out->domains = contents.Header.Domains;
  out->table = enricher::JournalTable(contents);
  out->markedComplete = contents.Complete;
  out->exporter = std::make_shared<enricher::RunExporter>(opts.resume);
  return kExitDone;
}

int run(const gwcli::Options& opts) {
  quietMode = opts.quiet;
  const std::string dir = platform::ProgramFolder();
  gwcli::initRunLogs(dir);
  platform::RaiseOpenFileLimit();
  const bool resuming = !opts.resume.empty();

  // A resumed run reads INPUT only when one is named, to check it against the journal.
  enricher::ParsedInput parsed;
  const bool haveInput = !resuming || !opts.input.empty();
  if (haveInput) {
    if (!readInput(opts.input, &parsed)) return kExitUsage;
    if (parsed.domains.empty()) {
      std::fprintf(stderr, "%s\n", apperr::UserText(apperr::kNoDomains).c_str());
      return kExitNoDomains;
    }
    // A shard that the hash leaves empty is still run: its run folder (with no
    // rows) lets a merge see that every shard ran.
    if (opts.shardCount > 1) {
      std::erase_if(parsed.domains, [&opts](const std::string& d) {
        return gwcli::ShardOf(d, opts.shardCount) != opts.shardIndex;
      });
    }
  }

  const enricher::Settings settings =
      enricher::LoadSettings(enricher::DataDir(), enricher::joinPath(dir, "results"));
  enricher::Settings cfg = gwcli::ResolveConfig(settings, opts);

  RunFolder folder;
  const int setup = resuming ? resumeRunFolder(opts, haveInput ? &parsed.domains : nullptr, &cfg, &folder)
                             : newRunFolder(opts, cfg, parsed.domains, &folder);
  if (setup != kExitDone) return setup;
  std::unique_ptr<enricher::JournalWriter>& journal = folder.journal;
  const std::shared_ptr<enricher::RunExporter>& exporter = folder.exporter;
  const std::vector<std::string>& domains = folder.domains;
  const std::vector<enricher::DomainResult>& table = folder.table;
  char line[200];

  // Only rows without a finished record are crawled; row i of the batch is rows[i].
  const std::vector<int> rows = enricher::PendingRows(table);
  std::vector<std::string> pending;
  pending.reserve(rows.size());
  for (int row : rows) pending.push_back(domains[static_cast<size_t>(row)]);
  const int64_t already = static_cast<int64_t>(domains.size() - rows.size());

  RunState state;
  state.table = table;
  state.progress.total = static_cast<int64_t>(domains.size());
  for (const auto& r : table) {
    if (enricher::FinishedRecord(r)) state.onResult(static_cast<int>(&r - table.data()), r);
  }
  state.progress.done = already;
  state.jsonl = opts.jsonl;

  enricher::RunOptions ro = enricher::RunOptionsFromSettings(cfg);
  // The batch would lower the count itself; the user hears why.
  if (const enricher::FileBudget budget = enricher::CurrentFileBudget(); ro.Workers > budget.maxWorkers) {
    std::snprintf(line, sizeof line, "Workers lowered from %d to %d: the limit of %ld open files allows no more",
                  ro.Workers, budget.maxWorkers, budget.limit);
    gwcli::runLog("INFO", line);
    std::fprintf(stderr, "%s\n", line);
    ro.Workers = budget.maxWorkers;
  }
  if (resuming) {
    std::snprintf(line, sizeof line,
                  "Resuming run: %zu of %zu domains left, %d workers, max %d pages/domain",
                  pending.size(), domains.size(), ro.Workers, cfg.MaxPages);
  } else {
    std::snprintf(line, sizeof line,
                  "Starting enrich: %zu domains (%d duplicates skipped), %d workers, max %d pages/domain",
                  domains.size(), parsed.duplicates, ro.Workers, cfg.MaxPages);
  }
  gwcli::runLog("INFO", line);

  auto controller = enricher::NewController();
  {
    std::lock_guard<std::mutex> lock(interruptMu);
    interruptTarget = controller;
    interruptExporter = exporter;
  }

  ro.ConnectTo = opts.connectTo;
  ro.CAFile = opts.caFile;
  ro.DNSServer = opts.dns;
  ro.OnResult = [&state, &rows, &journal](int i, const enricher::DomainResult& r) {
    const int row = rows[static_cast<size_t>(i)];
    if (journal) journal->Append(row, r);
    state.onResult(row, r);
  };
  ro.OnProgress = [&state, already](int64_t done, int64_t total) {
    state.onProgress(already + done, already + total);
  };

  std::unique_ptr<ProgressReporter> reporter;
  if (!opts.quiet) reporter = std::make_unique<ProgressReporter>(state, stderrIsTerminal());
  enricher::RunBatch(controller, pending, ro);
  state.settle();
  if (reporter) reporter->Finish();

  std::vector<enricher::DomainResult> snapshot;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    snapshot = state.table;
  }
  if (journal) {
    // A stopped run stays open for --resume; a completed one is marked so.
    if (!folder.markedComplete && enricher::PendingRows(snapshot).empty()) {
      const auto n = static_cast<int64_t>(snapshot.size());
      journal->MarkComplete(n, n);
    }
    journal->Flush();
  }

  int status = kExitDone;
  if (std::string err = exporter->WriteAll(snapshot); !err.empty()) {
    apperr::Report(apperr::kExportWrite, err, "export-final");
    gwcli::runLog("ERROR", apperr::UserText(apperr::kExportWrite));
    std::fprintf(stderr, "%s\n", apperr::UserText(apperr::kExportWrite).c_str());
    status = kExitExport;
  } else {
    std::snprintf(line, sizeof line, "Exports saved (%zu domains)", snapshot.size());
    gwcli::runLog("INFO", line);
  }
  journal.reset();

  std::FILE* pathOut = opts.jsonl ? stderr : stdout;
  std::fprintf(pathOut, "%s\n", exporter->Dir().c_str());
  std::fflush(pathOut);
  return status;
}

// "merge": one run folder from the shards' run folders.
int runMerge(const std::vector<std::string>& args) {
  gwcli::MergeParseResult parsed = gwcli::ParseMergeArgs(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", gwcli::kProgramName,
                 parsed.error.c_str(), gwcli::kProgramName);
    return kExitUsage;
  }
  gwcli::initRunLogs(platform::ProgramFolder());
  platform::RaiseOpenFileLimit();  // one open journal per shard
  enricher::MergeRequest req;
  req.Sources = parsed.options.sources;
  req.Out = parsed.options.out;
  if (!parsed.options.input.empty()) {
    enricher::ParsedInput input;
    if (!readInput(parsed.options.input, &input)) return kExitUsage;
    req.InputOrder = std::move(input.domains);
  }
  const enricher::MergeResult r = enricher::MergeRuns(req);
  if (r) {
    using Kind = enricher::MergeResult::Kind;
    std::string_view code = apperr::kExportWrite;
    switch (r.kind) {
      case Kind::kMissingShard: code = apperr::kMergeMissingShard; break;
      case Kind::kDuplicate: code = apperr::kMergeDuplicate; break;
      case Kind::kOptions: code = apperr::kMergeOptions; break;
      case Kind::kMismatch: code = apperr::kMergeMismatch; break;
      case Kind::kJournal: code = apperr::kJournalDamaged; break;
      case Kind::kOutputExists: code = apperr::kMergeOutputExists; break;
      default: break;
    }
    apperr::Report(code, r.detail, "merge");
    gwcli::runLog("ERROR", apperr::UserText(code));
    std::fprintf(stderr, "%s\n%s\n", apperr::UserText(code).c_str(), r.detail.c_str());
    return kExitMerge;
  }
  char line[200];
  std::snprintf(line, sizeof line, "Merged %zu run folders into %zu rows", req.Sources.size(), r.rows);
  gwcli::runLog("INFO", line);
  std::printf("%s\n", req.Out.c_str());
  return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  InterruptHandling interrupts;
  const std::vector<std::string> args = utf8Args(argc, argv);
  if (!args.empty() && args[0] == "merge") return runMerge({args.begin() + 1, args.end()});
  gwcli::ParseResult parsed = gwcli::ParseArgs(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", gwcli::kProgramName,
                 parsed.error.c_str(), gwcli::kProgramName);
    return kExitUsage;
  }
  if (parsed.options.help) {
    std::fputs(gwcli::UsageText().c_str(), stdout);
    return kExitDone;
  }
  if (parsed.options.version) {
    std::printf("%s %s\n", gwcli::kProgramName, gwcli::kVersion);
    return kExitDone;
  }
  return run(parsed.options);
}
