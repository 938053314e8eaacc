#ifndef GLEANWRIGHT_PAGE_MISC_H_
#define GLEANWRIGHT_PAGE_MISC_H_

// The Settings page (edit, clamp and save the defaults) and the Logs page (the
// in-memory application log, its folder and a copy of it). The functions the
// main window calls are declared in pages.h. UI thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/model/settings.h"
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

// The number typed into a settings field as Save stores it: the default def for
// an empty text or one that is not a whole number, a number outside range
// moved to its nearest end. Each such change adds a line naming the field
// (name), what was typed and what is saved to *notes.
int64_t checkedNum(std::string_view typed, const char* name, int64_t def, enricher::SettingRange range,
                   std::vector<std::string>* notes);

// "Settings saved." alone, or followed by " Changed to fit:" and the notes,
// one a line.
std::string settingsSavedText(const std::vector<std::string>& notes);

#endif  // GLEANWRIGHT_PAGE_MISC_H_
