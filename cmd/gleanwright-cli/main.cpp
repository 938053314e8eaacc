// gleanwright-cli: the desktop program's run from a terminal. It reads the
// input, crawls every domain with the engine, writes the same run folder and
// log lines, and reports progress on stderr. This file only dispatches.

#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "console.h"
#include "interrupts.h"
#include "merge.h"
#include "run.h"

int main(int argc, char** argv) {
  gwcli::InterruptHandling interrupts;
  const std::vector<std::string> args = gwcli::ArgsUTF8(argc, argv);
  if (!args.empty() && args[0] == "merge") return gwcli::RunMerge({args.begin() + 1, args.end()});
  gwcli::ParseResult parsed = gwcli::ParseArgs(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", gwcli::kProgramName,
                 parsed.error.c_str(), gwcli::kProgramName);
    return gwcli::kExitUsage;
  }
  if (parsed.options.help) {
    std::fputs(gwcli::UsageText().c_str(), stdout);
    return gwcli::kExitDone;
  }
  if (parsed.options.version) {
    std::printf("%s %s\n", gwcli::kProgramName, gwcli::kVersion);
    return gwcli::kExitDone;
  }
  for (const std::string& note : gwcli::ClampNotes(parsed.options)) std::fprintf(stderr, "%s\n", note.c_str());
  return gwcli::Run(parsed.options);
}
