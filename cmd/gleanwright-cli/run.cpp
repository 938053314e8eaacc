#include "run.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "apperr/codes.h"
#include "console.h"
#include "enricher/crawl/engine.h"
#include "enricher/fetch/file_budget.h"
#include "enricher/input/normalize.h"
#include "enricher/model/settings.h"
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

// Crawls the rows of start into folder and tally, with the progress line
// unless quiet. Every reference the batch holds to the journal is gone on return.
void crawl(const Options& opts, const enricher::Settings& cfg, const enricher::RunFolder& folder,
           const enricher::RunStart& start, const enricher::ParsedInput& parsed, RunTally& tally) {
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
    std::snprintf(line, sizeof line, "Resuming run: %zu of %zu domains left, %d workers, max %d pages/domain",
                  start.Domains.size(), start.Table.size(), ro.Workers, cfg.MaxPages);
  } else {
    std::snprintf(line, sizeof line,
                  "Starting enrich: %zu domains (%d duplicates skipped), %d workers, max %d pages/domain",
                  start.Table.size(), parsed.duplicates, ro.Workers, cfg.MaxPages);
  }
  runLog("INFO", line);

  auto controller = enricher::NewController();
  SetInterruptTarget(controller, folder.Exporter);
  ro.ConnectTo = opts.connectTo;
  ro.CAFile = opts.caFile;
  ro.DNSServer = opts.dns;
  enricher::ConnectBatch(
      &ro, folder, start.Rows, start.AlreadyDone(),
      [&tally](int row, const enricher::DomainResult& r) { tally.onResult(row, r); },
      [&tally](int64_t done, int64_t total) { tally.onProgress(done, total); });

  std::unique_ptr<ProgressReporter> reporter;
  if (!opts.quiet) reporter = std::make_unique<ProgressReporter>(tally, StderrIsTerminal());
  enricher::RunBatch(controller, start.Domains, ro);
  tally.settle();
  if (reporter) reporter->Finish();
}

}  // namespace

int Run(const Options& opts) {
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
  enricher::RunFolder folder;
  enricher::RunStart start;
  if (const enricher::RunFolderError err =
          resuming ? enricher::ResumeRunFolder(opts.resume, haveInput ? &parsed.domains : nullptr, fo, &cfg,
                                               &folder, &start)
                   : enricher::NewRunFolder(cfg.OutputDir, parsed.domains, cfg, fo, &folder, &start)) {
    reportError(err.Code, err.Detail, err.Action);
    return resuming ? kExitResume : kExitRunFolder;
  }

  // Only rows without a finished record are crawled.
  RunTally tally;
  tally.table = start.Table;
  tally.progress.total = static_cast<int64_t>(start.Table.size());
  for (size_t row = 0; row < start.Table.size(); ++row) {
    if (enricher::FinishedRecord(start.Table[row])) tally.onResult(static_cast<int>(row), start.Table[row]);
  }
  tally.progress.done = start.AlreadyDone();
  tally.jsonl = opts.jsonl;  // the records already made are not printed again
  crawl(opts, cfg, folder, start, parsed, tally);

  std::vector<enricher::DomainResult> snapshot;
  {
    std::lock_guard<std::mutex> lock(tally.mu);
    snapshot = tally.table;
  }
  // A stopped run stays open for --resume; a completed one is marked so.
  int status = kExitDone;
  if (std::string err = enricher::FinishRun(&folder, snapshot); !err.empty()) {
    reportError(apperr::kExportWrite, err, "export-final");
    status = kExitExport;
  } else {
    char line[200];
    std::snprintf(line, sizeof line, "Exports saved (%zu domains)", snapshot.size());
    runLog("INFO", line);
  }
  folder.Journal.reset();  // released before the folder is named: a script may resume it at once

  std::FILE* pathOut = opts.jsonl ? stderr : stdout;
  std::fprintf(pathOut, "%s\n", folder.Exporter->Dir().c_str());
  std::fflush(pathOut);
  // A run that a signal cut short is unfinished, and schedulers and `set -e`
  // scripts must see that; one whose every row was done before the signal
  // came has finished all the same.
  const bool cutShort = std::any_of(snapshot.begin(), snapshot.end(),
                                    [](const enricher::DomainResult& r) { return !enricher::FinishedRecord(r); });
  if (status == kExitDone && cutShort) status = InterruptExitStatus();
  return status;
}

}  // namespace gwcli
