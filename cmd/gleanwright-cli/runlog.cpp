#include "runlog.h"

#include "apperr/codes.h"

#ifdef GW_CLI_HAVE_APPLOG
#include "applog_windows.h"
#endif

namespace gwcli {

void initRunLogs(const std::string& exeDir) {
#ifdef GW_CLI_HAVE_APPLOG
  gleanwright::initAppLog(exeDir);
#endif
  apperr::InitLog(apperr::joinPath(exeDir, "logs"));
}

void runLog(std::string_view level, std::string_view text) {
#ifdef GW_CLI_HAVE_APPLOG
  gleanwright::appLog(level, text);
#else
  // TODO(lead): the application log is not in this tree yet; once
  // cmd/gleanwright/applog_windows.h is, the build defines GW_CLI_HAVE_APPLOG
  // and this becomes gleanwright::appLog(level, text).
  (void)level;
  (void)text;
#endif
}

}  // namespace gwcli
