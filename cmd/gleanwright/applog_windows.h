#ifndef GLEANWRIGHT_CMD_APPLOG_WINDOWS_H_
#define GLEANWRIGHT_CMD_APPLOG_WINDOWS_H_

// The desktop program's names for the application log, whose portable core
// (the memory list, the file, masking and scrubbing) is apperr/applog.h,
// shared with the headless runner.

#include "apperr/applog.h"

namespace gleanwright {

using apperr::appLog;
using apperr::initAppLog;
using apperr::logLines;
using apperr::logVersion;
using apperr::pathPattern;
using apperr::rotateLogFile;
using apperr::scrubUI;

}  // namespace gleanwright

#endif  // GLEANWRIGHT_CMD_APPLOG_WINDOWS_H_
