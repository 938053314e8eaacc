/*
 * Forwards to apperr: the application log is given exeDir itself, the error log the joined "logs"
 * path.
 */
#include "runlog.h"

#include "apperr/applog.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "apperr/codes.h"

namespace gwcli {

void initRunLogs(const std::string& exeDir) {
  apperr::initAppLog(exeDir);
  apperr::InitLog(platform::JoinPath(exeDir, "logs"));
}

void runLog(std::string_view level, std::string_view text) { apperr::appLog(level, text); }

}  // namespace gwcli
