/*
 * Turns the arguments after "merge" into a MergeRequest, runs it and maps each outcome to an exit
 * status. Argument errors and help return before the logs are opened. The stop source goes to the
 * interrupt code before the merge starts, so the request's token can end a merge already under
 * way.
 */
#include "merge.h"

#include <cstdio>
#include <utility>

#include "apperr/codes.h"
#include "cli.h"
#include "console.h"
#include "interrupts.h"
#include "enricher/run/run_folder.h"
#include "enricher/run/shard_merge.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "runlog.h"

namespace gwcli {

int RunMerge(const std::vector<std::string>& args) {
  MergeParseResult parsed = ParseMergeArgs(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgramName, parsed.error.c_str(),
                 kProgramName);
    return kExitUsage;
  }
  if (parsed.options.help) {
    std::fputs(MergeUsageText().c_str(), stdout);
    return kExitDone;
  }
  initRunLogs();
  platform::RaiseOpenFileLimit();  // one open journal per shard
  enricher::MergeRequest req;
  req.Sources = parsed.options.sources;
  req.Out = parsed.options.out;
  if (!parsed.options.input.empty()) {
    enricher::ParsedInput input;
    if (!ReadInput(parsed.options.input, &input)) return kExitUsage;
    req.InputOrder = std::move(input.domains);
  }
  std::stop_source stop;
  req.Stop = stop.get_token();
  // req.Stop shares its state with this source, so a stop requested through it is seen by the
  // merge; MergeRuns blocks, so this comes first.
  SetInterruptMerge(stop);
  const enricher::MergeResult r = enricher::MergeRuns(req);
  if (r.kind == enricher::MergeResult::Kind::kStopped) {
    runLog("INFO", "Merge stopped; its unfinished output was removed");
    return InterruptExitStatus();
  }
  // A result that converts to true is a failure. The stopped kind has already returned above, so
  // it is not reported as an error.
  if (r) {
    const std::string_view code = enricher::ErrorCode(r);
    reportError(code, r.detail, "merge");
    return kExitMerge;
  }
  char line[200];
  std::snprintf(line, sizeof line, "Merged %zu run folders into %zu rows", req.Sources.size(), r.rows);
  runLog("INFO", line);
  std::printf("%s\n", req.Out.c_str());
  return kExitDone;
}

}  // namespace gwcli
