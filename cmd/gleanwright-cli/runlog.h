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

// Reports a runtime error: the error log gets code, detail and action, the
// application log the catalogue's text, and stderr the catalogue's text with
// the detail (the path and the system's reason) on the line below it.
void reportError(std::string_view code, const std::string& detail, std::string_view action);

}  // namespace gwcli

#endif  // GLEANWRIGHT_CMD_CLI_RUNLOG_H_
