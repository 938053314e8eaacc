#ifndef GLEANWRIGHT_CMD_CLI_RUNLOG_H_
#define GLEANWRIGHT_CMD_CLI_RUNLOG_H_

// The runner's share of the program's logs: the application log lines a run
// writes and the error log, both in "logs" beside the executable, the same
// file the desktop program writes. Safe to call from any thread.

#include <string>
#include <string_view>

namespace gwcli {

// Opens the application log and the error log in exeDir's "logs" folder.
void initRunLogs(const std::string& exeDir);

// One application log line at level ("INFO" or "ERROR").
void runLog(std::string_view level, std::string_view text);

}  // namespace gwcli

#endif  // GLEANWRIGHT_CMD_CLI_RUNLOG_H_
