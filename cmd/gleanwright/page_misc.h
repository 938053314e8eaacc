#ifndef GLEANWRIGHT_PAGE_MISC_H_
#define GLEANWRIGHT_PAGE_MISC_H_

// The Settings page (edit, clamp and save the defaults) and the Logs page (the
// in-memory application log, its folder and a copy of it). UI thread only.

#include <windows.h>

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

// Creates both pages' controls as visible, zero-sized children of parent, the
// Settings fields filled from appSettings.
void createMiscPages(HWND parent, HINSTANCE instance);
void showSettingsPage(bool visible);
void showLogsPage(bool visible);
void layoutMiscPages(int x, int y, int width, int height);

// Refills the log view when the log has grown since it was last shown, or
// always when force is set.
void refreshLogsView(bool force);

// Acts on a WM_COMMAND of either page; returns false for ids that are not theirs.
bool handleMiscCommand(int id, int code);

#endif  // GLEANWRIGHT_PAGE_MISC_H_
