#ifndef GLEANWRIGHT_PAGE_MISC_H_
#define GLEANWRIGHT_PAGE_MISC_H_

// The Settings page (edit, clamp and save the defaults) and the Logs page (the
// in-memory application log, its folder and a copy of it). The functions the
// main window calls are declared in pages.h. UI thread only.

#include "pages.h"

enum : int {
  idSettingsWorkers = 401,
  idSettingsPages = 402,
  idSettingsTimeout = 403,
  idSettingsCPU = 404,
  idSettingsRetry = 405,
  idSettingsOutputDir = 406,
  idSettingsBrowse = 407,
  idSettingsSave = 408,
  idLogsEdit = 501,
  idLogsOpenFolder = 502,
  idLogsCopy = 503,
};

#endif  // GLEANWRIGHT_PAGE_MISC_H_
