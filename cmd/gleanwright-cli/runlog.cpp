#include "runlog.h"

#include <cstdio>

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

void reportError(std::string_view code, const std::string& detail, std::string_view action) {
  apperr::Report(code, detail, action);
  const std::string text = apperr::UserText(code);
  runLog("ERROR", text);
  if (detail.empty()) {
    std::fprintf(stderr, "%s\n", text.c_str());
  } else {
    std::fprintf(stderr, "%s\n%s\n", text.c_str(), detail.c_str());
  }
}

}  // namespace gwcli
