#ifndef GLEANWRIGHT_PAGES_H_
#define GLEANWRIGHT_PAGES_H_

// What the main window (main_windows.cpp) and the four pages expect of each
// other, and the state they share.
//
// The frame creates the pages once, shows exactly one of them, lays all of
// them out on every size change, routes WM_COMMAND to them in the order Home,
// Results, Misc, and refreshes them from its 250 ms timer. Pages create their
// controls as visible zero-sized children of the main window and never move
// anything outside the content rectangle they are given.
//
// Thread-safety: every function here runs on the UI thread. The run state
// below is shared with the engine's worker threads and is guarded by runMu;
// lock order is the batch's callback lock, then runMu, then the controller's
// own lock. Never call a page, a window or the controller's Stop while
// holding runMu.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "enricher/record.h"
#include "winapi_windows.h"

namespace enricher {
struct Settings;
class Controller;
class RunExporter;
}  // namespace enricher

// --- Settings (main_windows.cpp) ----------------------------------------------

// The one in-memory copy of the settings, loaded during start-up. UI thread
// only; no lock.
extern enricher::Settings appSettings;
// Saves appSettings to the data folder. Returns false when the file could not
// be written (the caller decides whether the user hears of it).
bool saveAppSettings();

// --- Pages (page_home.cpp, page_results.cpp, page_misc.cpp) ------------------

// Control ids, by page.
enum : int {
  idNavHome = 101,
  idNavResults = 102,
  idNavSettings = 103,
  idNavLogs = 104,
  idThemeButton = 105,
};

void createHomePage(HWND parent, HINSTANCE instance);
void createResultsPage(HWND parent, HINSTANCE instance);
// Creates the Settings and the Logs page.
void createMiscPages(HWND parent, HINSTANCE instance);

void showHomePage(bool visible);
void showResultsPage(bool visible);
void showSettingsPage(bool visible);
void showLogsPage(bool visible);

// Place the page's controls inside the content rectangle, shown or not.
void layoutHomePage(int x, int y, int width, int height);
void layoutResultsPage(int x, int y, int width, int height);
void layoutMiscPages(int x, int y, int width, int height);

// The smallest content rectangle (width, height) at which every control of
// the page is whole and its one-line texts are not cut. The main window's
// minimum size is made from them.
SIZE homeMinContent();
SIZE resultsMinContent();
SIZE miscMinContent();

// Act on a WM_COMMAND (id = low word, code = high word of wParam). Return
// true when the id belongs to the page.
bool handleHomeCommand(int id, int code);
bool handleResultsCommand(int id, int code);
bool handleMiscCommand(int id, int code);

// Rebuilds filteredRows, the count line and the Results list.
void refreshResultsView();
// Refills the log view; with force false only when the log changed.
void refreshLogsView(bool force);
// Rewrites the Home status line and repaints the live list.
void updateHomeStatus(int done, int total, bool running, bool paused);
void refreshHomeLiveList();
// Finishes a run on the UI thread when msgRunDone arrives: exports, log line,
// buttons, final refresh.
void onRunCompleted();
// At start-up: when the output folder holds a run whose journal has no
// completion mark, asks once whether to resume the most recent one; yes loads
// it into the Home list and crawls the domains it has no record for.
void offerUnfinishedRun();
// When the window closes: writes out what the run's journal holds and lets
// go of it (the batch's own reference closes it once the batch has ended).
void releaseRunJournal();

// --- Run state (page_home.cpp) ------------------------------------------------
// Everything below except msgRunDone is guarded by runMu.

extern std::mutex runMu;
extern std::vector<enricher::DomainResult> runResults;  // one row per domain, input order
extern std::vector<int> filteredRows;  // Results page rows -> runResults indexes
extern bool running;
extern bool paused;
extern bool liveDirty;  // results or progress changed since the last tick
extern int progressDone;
extern int progressTotal;
extern std::shared_ptr<enricher::Controller> runController;  // current or last run
extern std::shared_ptr<enricher::RunExporter> runExporter;   // last new run
extern std::string runDir;

// Posted (wParam 0, lParam 0) by the background run thread to mainHwnd when
// its batch has returned.
inline constexpr UINT msgRunDone = WM_APP + 2;

#endif  // GLEANWRIGHT_PAGES_H_
