#ifndef GLEANWRIGHT_CMD_CLI_RUNLOG_H_
#define GLEANWRIGHT_CMD_CLI_RUNLOG_H_

// The runner's share of the program's logs: the application log lines a run
// writes and the error log, in the "logs" folder of LogHome(). Safe to call
// from any thread.

#include <string>
#include <string_view>

namespace gwcli {

// The folder whose "logs" folder holds the runner's logs. On Windows the
// executable's folder, as for the desktop program; elsewhere the XDG state
// folder ($XDG_STATE_HOME, else ~/.local/state) joined with the product
// folder, since a runner installed in a system folder cannot write beside
// itself (the executable's folder when no home folder is known).
std::string LogHome();

// The output folder when the settings name none: "results" beside the
// executable on Windows, in the current folder elsewhere.
std::string DefaultOutputFolder();

// Opens the application log and the error log in LogHome()'s "logs" folder.
void initRunLogs();

// One application log line at level ("INFO" or "ERROR").
void runLog(std::string_view level, std::string_view text);

// Reports a runtime error: the error log gets code, detail and action, the
// application log the catalogue's text, and stderr the catalogue's text with
// the detail (the path and the system's reason) on the line below it.
void reportError(std::string_view code, const std::string& detail, std::string_view action);

}  // namespace gwcli

#endif  // GLEANWRIGHT_CMD_CLI_RUNLOG_H_
