#include "runlog.h"

#include "applog_windows.h"
#include "apperr/codes.h"

namespace gwcli {

void initRunLogs(const std::string& exeDir) {
  gleanwright::initAppLog(exeDir);
  apperr::InitLog(apperr::joinPath(exeDir, "logs"));
}

void runLog(std::string_view level, std::string_view text) { gleanwright::appLog(level, text); }

}  // namespace gwcli
