#ifndef GLEANWRIGHT_CMD_CLI_RUN_H_
#define GLEANWRIGHT_CMD_CLI_RUN_H_

// A run from the command line: a new run of INPUT, or --resume of a run
// folder, crawled with the engine into the run folder both programs write.

#include "cli.h"

namespace gwcli {

// Runs opts to its end (or its stop) and returns the exit status; the run
// folder's path goes to stdout (stderr with --jsonl). Call once, from main.
int Run(const Options& opts);

}  // namespace gwcli

#endif  // GLEANWRIGHT_CMD_CLI_RUN_H_
