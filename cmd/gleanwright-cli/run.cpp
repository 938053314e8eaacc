#include "run.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "apperr/codes.h"
#include "console.h"
#include "enricher/crawl/engine.h"
#include "enricher/fetch/file_budget.h"
#include "enricher/input/normalize.h"
#include "enricher/model/settings.h"
#include "enricher/run/record_store.h"
#include "enricher/run/run_folder.h"
#include "interrupts.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "progress.h"
#include "runlog.h"

namespace gwcli {
namespace {

// Tells the user once that the journal cannot be written; the run goes on.
void reportJournalFailure(const std::string& detail) {
  std::fputc('\n', stderr);
  reportError(apperr::kJournalWrite, detail, "journal");
}

// The domains of INPUT this shard keeps. Returns kExitDone or the exit status
// after telling the user.
int readDomains(const Options& opts, enricher::ParsedInput* parsed) {
  if (!ReadInput(opts.input, parsed)) return kExitUsage;
  if (parsed->domains.empty()) {
    std::fprintf(stderr, "%s\n", apperr::UserText(apperr::kNoDomains).c_str());
    return kExitNoDomains;
  }
  // A shard that the hash leaves empty is still run: its run folder (with no
  // rows) lets a merge see that every shard ran.
  if (opts.shardCount > 1) {
    std::erase_if(parsed->domains,
                  [&opts](const std::string& d) { return ShardOf(d, opts.shardCount) != opts.shardIndex; });
  }
  return kExitDone;
}

// Crawls the rows of start (domains: the batch's) into folder, store and
// tally, with the progress line unless quiet. Every reference the batch holds
// to the journal is gone on return. Returns false when memory ran out.
bool crawl(const Options& opts, const enricher::Settings& cfg, const enricher::RunFolder& folder,
           const enricher::RunStart& start, const std::vector<std::string>& domains,
           const enricher::ParsedInput& parsed, enricher::RecordStore& store, RunTally& tally) {
  char line[200];
  enricher::RunOptions ro = enricher::RunOptionsFromSettings(cfg);
  // The batch would lower the count itself; the user hears why.
  if (const enricher::FileBudget budget = enricher::CurrentFileBudget(); ro.Workers > budget.maxWorkers) {
    std::snprintf(line, sizeof line, "Workers lowered from %d to %d: the limit of %ld open files allows no more",
                  ro.Workers, budget.maxWorkers, budget.limit);
    runLog("INFO", line);
    std::fprintf(stderr, "%s\n", line);
    ro.Workers = budget.maxWorkers;
  }
  if (!opts.resume.empty()) {
    std::snprintf(line, sizeof line, "Resuming run: %zu of %lld domains left, %d workers, max %d pages/domain",
                  domains.size(), static_cast<long long>(start.Total), ro.Workers, cfg.MaxPages);
  } else {
    std::snprintf(line, sizeof line,
                  "Starting enrich: %lld domains (%d duplicates skipped), %d workers, max %d pages/domain",
                  static_cast<long long>(start.Total), parsed.duplicates, ro.Workers, cfg.MaxPages);
  }
  runLog("INFO", line);

  auto controller = enricher::NewController();
  SetInterruptTarget(controller, folder.Exporter);
  ro.ConnectTo = opts.connectTo;
  ro.CAFile = opts.caFile;
  ro.DNSServer = opts.dns;
  // The records go to the store on the disk as they come; the batch keeps none.
  ro.KeepResults = false;
  std::atomic<bool> outOfMemory{false};
  ro.OnOutOfMemory = [&outOfMemory] { outOfMemory = true; };
  ro.OnThreadFailure = StopForThreadFailure;
  enricher::ConnectBatch(
      &ro, folder, start.Rows, start.AlreadyDone(),
      [&tally, &store](int row, const enricher::DomainResult& r) {
        store.Add(row, r);  // a failure is told by the exports at the end
        tally.onResult(row, r);
      },
      [&tally](int64_t done, int64_t total) { tally.onProgress(done, total); });

  std::unique_ptr<ProgressReporter> reporter;
  if (!opts.quiet) reporter = std::make_unique<ProgressReporter>(tally, StderrIsTerminal(), StopForThreadFailure);
  enricher::RunBatch(controller, domains, ro);
  tally.settle();
  if (reporter) reporter->Finish();
  return !outOfMemory;
}

// Tells the user that memory ran out; the run folder stays resumable.
int reportOutOfMemory() {
  reportError(apperr::kOutOfMemory, "std::bad_alloc", "run");
  return kExitExport;
}

// Tells the user that a thread the run relied on failed, which stopped the
// run; it ends as a run that ran out of memory does.
int reportThreadFailure(const char* what, bool outOfMemory) {
  const std::string detail = std::string(what) + ": the run was stopped";
  if (outOfMemory) {
    reportError(apperr::kOutOfMemory, detail, "run");
  } else {
    runLog("ERROR", detail);
    std::fprintf(stderr, "%s: %s\n", kProgramName, detail.c_str());
  }
  return kExitExport;
}


int runChecked(const Options& opts);

}  // namespace

// Running out of memory anywhere in a run is told as an error, never an
// abort: the journal keeps every record written so far.
int Run(const Options& opts) {
  try {
    return runChecked(opts);
  } catch (const std::bad_alloc&) {
    return reportOutOfMemory();
  }
}

namespace {

int runChecked(const Options& opts) {
  SetInterruptQuiet(opts.quiet);
  initRunLogs();
  platform::RaiseOpenFileLimit();
  const bool resuming = !opts.resume.empty();

  // A resumed run reads INPUT only when one is named, to check it against the journal.
  enricher::ParsedInput parsed;
  const bool haveInput = !resuming || !opts.input.empty();
  if (haveInput) {
    if (int status = readDomains(opts, &parsed); status != kExitDone) return status;
  }

  const enricher::Settings settings =
      enricher::LoadSettings(enricher::DataDir(), DefaultOutputFolder());
  enricher::Settings cfg = ResolveConfig(settings, opts);

  enricher::RunFolderOptions fo;
  fo.Version = kVersion;
  fo.Journal = !opts.noJournal;
  fo.ShardIndex = opts.shardIndex;
  fo.ShardCount = opts.shardCount;
  fo.OnJournalFailure = reportJournalFailure;
  fo.OnJournalThreadFailure = StopForThreadFailure;
  fo.KeepTable = false;  // the records stay on the disk: see RecordStore
  enricher::RunFolder folder;
  enricher::RunStart start;
  if (const enricher::RunFolderError err =
          resuming ? enricher::ResumeRunFolder(opts.resume, haveInput ? &parsed.domains : nullptr, fo, &cfg,
                                               &folder, &start)
                   : enricher::NewRunFolder(cfg.OutputDir, parsed.domains, cfg, fo, &folder, &start)) {
    reportError(err.Code, err.Detail, err.Action);
    return resuming ? kExitResume : kExitRunFolder;
  }
  // Every row's domain, and the batch's: a new run crawls its whole list.
  const std::vector<std::string>& all = resuming ? start.AllDomains : parsed.domains;
  const std::vector<std::string>& batch = resuming ? start.Domains : parsed.domains;

  auto storeOwner = std::make_unique<enricher::RecordStore>(
      folder.Exporter->Dir(), enricher::RunJournalPath(folder.Exporter->Dir()), all.size());
  enricher::RecordStore& store = *storeOwner;
  for (size_t row = 0; row < start.JournalPlaces.size(); ++row) {
    if (start.JournalPlaces[row] != 0) store.SetJournalPlace(static_cast<int>(row), start.JournalPlaces[row] - 1);
  }
  start.JournalPlaces = {};

  // Only rows without a finished record are crawled.
  RunTally tally;
  tally.rows.assign(all.size(), 0);
  tally.progress.total = start.Total;
  if (std::string err = store.ForEachJournalRecord([&tally](int row, const enricher::DomainResult& r) {
        if (enricher::FinishedRecord(r)) {
          tally.onResult(row, r);
        } else {
          tally.note(row, r);
        }
      });
      !err.empty()) {
    reportError(apperr::kJournalRead, err, "resume");
    return kExitResume;
  }
  tally.progress.done = start.AlreadyDone();
  tally.jsonl = opts.jsonl;  // the records already made are not printed again
  const bool memoryLasted = crawl(opts, cfg, folder, start, batch, parsed, store, tally);
  bool threadOutOfMemory = false;
  const char* threadFailure = ThreadFailure(&threadOutOfMemory);
  const bool failed = !memoryLasted || threadFailure != nullptr;

  // A stopped run stays open for --resume; a completed one is marked so.
  if (folder.Journal) {
    if (!folder.Complete && !failed && tally.allFinished()) {
      folder.Journal->MarkComplete(start.Total, start.Total);
      folder.Complete = true;
    }
    folder.Journal->Flush();
  }
  // Running out of memory, or a failed thread, stops the run as Ctrl+C does:
  // its exports are written all the same (the workers' memory is free by
  // now, and the exports stream), but the status says it failed.
  int status = kExitDone;
  if (!memoryLasted) {
    status = reportOutOfMemory();
  } else if (threadFailure != nullptr) {
    status = reportThreadFailure(threadFailure, threadOutOfMemory);
  }
  if (std::string err = store.WriteExports(all); !err.empty()) {
    reportError(apperr::kExportWrite, err, "export-final");
    status = kExitExport;
  } else {
    char line[200];
    std::snprintf(line, sizeof line, "Exports saved (%zu domains)", all.size());
    runLog("INFO", line);
  }
  // A run that a signal cut short is unfinished, and schedulers and `set -e`
  // scripts must see that; one whose every row was done before the signal
  // came has finished all the same.
  if (status == kExitDone && !tally.allFinished()) status = InterruptExitStatus();
  storeOwner.reset();  // its spill file goes before the folder is named
  folder.Journal.reset();  // released before the folder is named: a script may resume it at once

  std::FILE* pathOut = opts.jsonl ? stderr : stdout;
  std::fprintf(pathOut, "%s\n", folder.Exporter->Dir().c_str());
  std::fflush(pathOut);
  return status;
}

}  // namespace

}  // namespace gwcli
