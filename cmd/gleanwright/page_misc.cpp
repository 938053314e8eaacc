#include "page_misc.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "applog_windows.h"
#include "appsettings_windows.h"
#include "clipboard_windows.h"
#include "platform/fs.h"
#include "enricher/model/settings.h"
#include "enricher/text/text.h"
#include "page_home.h"
#include "runstate_windows.h"
#include "ui_controls.h"

using namespace gleanwright;  // the application log

namespace {

// ES_NUMBER blocks typed non-digits but checks no range, so the limits are applied when the page
// is saved.
constexpr DWORD kNumberStyle = ES_NUMBER | WS_TABSTOP;
// With WS_HSCROLL a multiline edit box scrolls sideways instead of wrapping, so each log entry
// stays on one line.
constexpr DWORD kLogsStyle = ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL | WS_HSCROLL;

HWND workersField, pagesField, timeoutField, cpuField, retryBox, outputDirField;
std::vector<HWND> settingsCtrls;  // 14, in creation order
std::vector<HWND> logsCtrls;      // 3, in creation order
HWND logsEdit = nullptr;
// Log version that logsEdit was last filled from; refreshLogsView compares against it to skip
// needless rewrites.
uint64_t logsShownSeq = 0;

void browseOutputDir() {
  // Open where the box points, or at the folder in use when the box is blank.
  std::string start(enricher::trimASCIISpace(getText(outputDirField)));
  if (start.empty()) start = appSettings.OutputDir;
  std::string dir = chooseFolder(mainHwnd, "Choose results output folder", start);
  // An empty result leaves the box alone. A chosen folder only fills the box and takes effect when
  // the settings are saved.
  if (!dir.empty()) setText(outputDirField, dir);
}

// The page shows what is in use: a clamped number or a blank folder box
// would otherwise read as stored when it is not.
void showStoredSettings() {
  setNum(workersField, appSettings.Workers);
  setNum(pagesField, appSettings.MaxPages);
  setNum(timeoutField, appSettings.TimeoutSec);
  setNum(cpuField, appSettings.CPULimitPct);
  setCheck(retryBox, appSettings.RetryOn429);
  setText(outputDirField, appSettings.OutputDir);
}

constexpr const char* kSettingsNote = "Multi-instance safe: you can run multiple copies of this app at the same time.";
constexpr const char* kUnsavedNote = "Unsaved changes: Save Settings (or Enter) keeps them.";

// Edits made on the page since it last showed the stored values. filling is
// set while the page writes its own fields, whose change messages are no edit.
bool settingsDirty = false;
bool filling = false;
HWND noteLabel = nullptr;

void markSettingsDirty(bool dirty) {
  if (dirty == settingsDirty) return;
  settingsDirty = dirty;
  setText(noteLabel, dirty ? kUnsavedNote : kSettingsNote);
  setPageButtonLabel(2, dirty ? "&Settings *" : "&Settings");
}

void showStoredSettingsNow() {
  filling = true;
  showStoredSettings();
  filling = false;
  markSettingsDirty(false);
}

void saveSettingsPage() {
  std::vector<std::string> notes;
  appSettings.Workers = checkedNum(getText(workersField), "Default workers", 8, enricher::kWorkersRange, &notes);
  appSettings.MaxPages =
      static_cast<int>(checkedNum(getText(pagesField), "Max pages per domain", 4, enricher::kPagesRange, &notes));
  appSettings.TimeoutSec =
      static_cast<int>(checkedNum(getText(timeoutField), "HTTP timeout", 12, enricher::kTimeoutRange, &notes));
  appSettings.CPULimitPct =
      static_cast<int>(checkedNum(getText(cpuField), "CPU limit", 0, enricher::kCPULimitRange, &notes));
  appSettings.RetryOn429 = getCheck(retryBox);
  std::string dir(enricher::trimASCIISpace(getText(outputDirField)));
  if (!dir.empty()) {
    appSettings.OutputDir = dir;
  } else {
    notes.push_back("Results output folder: empty; kept " + appSettings.OutputDir + ".");
  }
  setNum(workersEdit, appSettings.Workers);
  setNum(pagesEdit, appSettings.MaxPages);
  showStoredSettingsNow();
  if (!saveAppSettings()) {
    msgBox(kAppName, "Could not save settings.");
    return;
  }
  appLog("INFO", "Settings saved");
  for (const std::string& n : notes) appLog("INFO", "Settings: " + n);
  msgBox(kAppName, settingsSavedText(notes));
}

// A Windows edit control breaks lines at CR LF, not at a bare LF; the clipboard copy uses the same
// text.
std::string joinedLog() {
  std::vector<std::string> lines = logLines();
  return joinList(lines, "\r\n");
}

}  // namespace

int64_t checkedNum(std::string_view typed, const char* name, int64_t def, enricher::SettingRange range,
                   std::vector<std::string>* notes) {
  const std::string text(enricher::trimASCIISpace(typed));
  constexpr int64_t kNotNumber = INT64_MIN;
  const int64_t raw = parseNum(text, kNotNumber, INT64_MIN + 1, INT64_MAX);
  const std::string d = std::to_string(def);
  if (text.empty()) {
    notes->push_back(std::string(name) + ": empty; saved the default " + d + ".");
    return def;
  }
  if (raw == kNotNumber) {
    notes->push_back(std::string(name) + ": \"" + text + "\" is not a whole number; saved the default " + d + ".");
    return def;
  }
  if (raw < range.min) {
    notes->push_back(std::string(name) + ": " + text + " is below the least, " + std::to_string(range.min) +
                     "; saved " + std::to_string(range.min) + ".");
    return range.min;
  }
  if (raw > range.max) {
    notes->push_back(std::string(name) + ": " + text + " is above the most, " + std::to_string(range.max) +
                     "; saved " + std::to_string(range.max) + ".");
    return range.max;
  }
  return raw;
}

std::string settingsSavedText(const std::vector<std::string>& notes) {
  if (notes.empty()) return "Settings saved.";
  std::string out = "Settings saved. Changed to fit:";
  for (const std::string& n : notes) out += "\n" + n;
  return out;
}

void createMiscPages(HWND parent, HINSTANCE inst) {
  auto label = [&](const char* text) {
    return createCtrl("STATIC", text, kLongLabelStyle, 0, 0, 0, 0, parent, 0, inst);
  };
  auto number = [&](int64_t value, int id) {
    return createCtrlEx(WS_EX_CLIENTEDGE, "EDIT", std::to_string(value), kNumberStyle, 0, 0, 0, 0, parent, id, inst);
  };
  HWND l1 = label("Default workers (any positive number >= 1, no cap):");
  workersField = number(appSettings.Workers, idSettingsWorkers);
  HWND l2 = label("Max pages per domain (1 - 12, default 4):");
  pagesField = number(appSettings.MaxPages, idSettingsPages);
  HWND l3 = label("Per-request HTTP timeout in seconds (3 - 60, default 12):");
  timeoutField = number(appSettings.TimeoutSec, idSettingsTimeout);
  HWND l4 = label("CPU Limit % (0 = unlimited, 10 - 95 = soft pacing):");
  cpuField = number(appSettings.CPULimitPct, idSettingsCPU);
  retryBox = createCtrl("BUTTON", "&Automatically retry temporary 429 / 502 / 503 / 504 responses",
                        BS_AUTOCHECKBOX | WS_TABSTOP, 0, 0, 0, 0, parent, idSettingsRetry, inst);
  setCheck(retryBox, appSettings.RetryOn429);
  HWND l5 = label("Results output folder (each run creates an isolated subfolder):");
  outputDirField = createCtrlEx(WS_EX_CLIENTEDGE, "EDIT", appSettings.OutputDir, ES_AUTOHSCROLL | WS_TABSTOP,
                                0, 0, 0, 0, parent, idSettingsOutputDir, inst);
  HWND browse = createCtrl("BUTTON", "&Browse...", BS_PUSHBUTTON | WS_TABSTOP, 0, 0, 0, 0, parent,
                           idSettingsBrowse, inst);
  HWND save = createCtrl("BUTTON", "Sa&ve Settings", BS_PUSHBUTTON | WS_TABSTOP, 0, 0, 0, 0, parent,
                         idSettingsSave, inst);
  HWND note = label(kSettingsNote);
  noteLabel = note;
  settingsCtrls = {l1, workersField, l2, pagesField, l3, timeoutField, l4, cpuField, retryBox,
                   l5, outputDirField, browse, save, note};

  HWND openLogs = createCtrl("BUTTON", "Open Logs &Folder", BS_PUSHBUTTON | WS_TABSTOP, 0, 0, 0, 0, parent,
                             idLogsOpenFolder, inst);
  HWND copyLogs = createCtrl("BUTTON", "&Copy Logs", BS_PUSHBUTTON | WS_TABSTOP, 0, 0, 0, 0, parent,
                             idLogsCopy, inst);
  logsEdit = createCtrlEx(WS_EX_CLIENTEDGE, "EDIT", "", kLogsStyle, 0, 0, 0, 0, parent, idLogsEdit, inst);
  logsCtrls = {openLogs, copyLogs, logsEdit};
}

void showSettingsPage(bool visible) {
  // Shown again without edits of its own, the page shows what is stored now
  // (a run from Home saves its workers and pages); edits stay, marked.
  if (visible && !settingsDirty) showStoredSettingsNow();
  for (HWND h : settingsCtrls) visible ? show(h) : hide(h);
}

void showLogsPage(bool visible) {
  for (HWND h : logsCtrls) visible ? show(h) : hide(h);
}

void layoutMiscPages(int x, int y, int w, int h) {
  // Rows are 26 high with a gap of 10. Unscaled, with y = 0, row(0) is 6 and row(5) is 186.
  auto row = [&](int k) { return y + scale(6) + k * (scale(26) + scale(10)); };
  for (int k = 0; k < 4; k++) {
    move(settingsCtrls[2 * k], x, row(k) + scale(3), scale(360), scale(26));
    move(settingsCtrls[2 * k + 1], x + scale(360) + scale(10), row(k), scale(100), scale(26));
  }
  move(retryBox, x, row(4), scale(460), scale(26));
  move(settingsCtrls[9], x, row(5), w, scale(20));
  const int t = row(5) + scale(22);
  move(outputDirField, x, t, w - scale(100), scale(26));
  // The box ends 100 before the right edge and the button is 92 wide, leaving a gap of 8. Starting
  // 1 higher and being 2 taller centres the button on the box.
  move(settingsCtrls[11], x + w - scale(92), t - scale(1), scale(92), scale(26) + scale(2));
  const int u = t + scale(26) + scale(10) + scale(10);
  move(settingsCtrls[12], x, u, scale(124), scale(30));
  move(settingsCtrls[13], x, u + scale(40), w, scale(24));

  move(logsCtrls[0], x, y, scale(130), scale(28));
  move(logsCtrls[1], x + scale(138), y, scale(100), scale(28));
  move(logsEdit, x, y + scale(28) + scale(8), w, h - scale(28) - scale(10));
}

// Repeats the arithmetic of layoutMiscPages without its origin, so a spacing change there must be
// made here too. Unscaled, u is 186 + 22 + 26 + 10 + 10 = 254, settingsH is 318 and logsH is 156,
// so the Settings page decides the height.
SIZE miscMinContent() {
  // Settings: a label and its edit box side by side, the check box, the
  // longest caption on a line of its own, and the folder box with room
  // beside Browse...; Logs: its two buttons above the log view.
  int w = scale(360) + scale(10) + scale(100);
  w = std::max(w, scale(460));
  for (HWND h : {settingsCtrls[9], settingsCtrls[13]}) w = std::max(w, textWidth(h, getText(h)));
  w = std::max(w, scale(100) + scale(200));
  const int row5 = scale(6) + 5 * (scale(26) + scale(10));
  const int u = row5 + scale(22) + scale(26) + scale(10) + scale(10);
  const int settingsH = u + scale(40) + scale(24);
  const int logsH = scale(28) + scale(8) + scale(120);
  return {w, std::max(settingsH, logsH)};
}

void refreshLogsView(bool force) {
  // The version is read before the text. A line logged in between may already be displayed, but
  // the next call sees a newer version and refreshes again; the reverse order could miss that
  // line.
  const uint64_t seq = logVersion();
  if (!force && seq == logsShownSeq) return;
  logsShownSeq = seq;
  setText(logsEdit, joinedLog());
}

bool handleMiscCommand(int id, int code) {
  switch (id) {
    case idSettingsWorkers:
    case idSettingsPages:
    case idSettingsTimeout:
    case idSettingsCPU:
    case idSettingsOutputDir:
      if (code == EN_CHANGE && !filling) markSettingsDirty(true);
      return true;
    case idSettingsRetry:
      if (code == BN_CLICKED && !filling) markSettingsDirty(true);
      return true;
    case idSettingsBrowse: browseOutputDir(); return true;
    case idSettingsSave: saveSettingsPage(); return true;
    case idLogsOpenFolder: shellOpen(platform::JoinPath(exeDir, "logs")); return true;
    case idLogsCopy: copyToClipboard(joinedLog()); return true;
  }
  return false;
}
