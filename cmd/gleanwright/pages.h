#ifndef GLEANWRIGHT_PAGES_H_
#define GLEANWRIGHT_PAGES_H_

// What the main window (main_windows.cpp) and the four pages expect of each
// other.
//
// The frame creates the pages once, shows exactly one of them, lays all of
// them out on every size change, routes WM_COMMAND to them in the order Home,
// Results, Misc, and refreshes them from its 250 ms timer. Pages create their
// controls as visible zero-sized children of the main window and never move
// anything outside the content rectangle they are given.
//
// Thread-safety: every function here runs on the UI thread. The run state
// the pages show is in runstate_windows.h, the settings they edit in
// appsettings_windows.h.

#include <string>
#include <string_view>

#include "winapi_windows.h"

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

// Rebuilds the Results rows (runState.filteredRows), the count line and the
// Results list.
void refreshResultsView();
// Refills the log view; with force false only when the log changed.
void refreshLogsView(bool force);
// Rewrites the Home status line and repaints the live list.
void updateHomeStatus(int done, int total, bool running, bool paused);
void refreshHomeLiveList();
// Finishes a run when msgRunDone arrives: exports, log line, buttons, final
// refresh. A large table's exports are written on a thread meanwhile, the
// page showing it, and the run ends when msgRunEndWritten arrives
// (onRunEndWritten).
void onRunCompleted();
void onRunEndWritten(LPARAM lParam);
// When the window closes while the exports are written: waits for them and
// ends the run as their message would have.
void awaitRunEnd();
// The Home page's part of the 250 ms tick: the progress of a list being loaded.
void homeTick();
// A list has been read and parsed off the UI thread (msgInputLoaded): it goes
// into the input box, or the box names it when it is too large to show.
void onInputLoaded(LPARAM lParam);
// A new run has been made ready off the UI thread (msgRunPrepared): it goes
// into the Home list and starts, or the user is told why it cannot.
void onRunPrepared(LPARAM lParam);
// At start-up: when the output folder holds a run whose journal has no
// completion mark, asks once whether to resume the most recent one; yes loads
// it into the Home list and crawls the domains it has no record for.
void offerUnfinishedRun();
// The same with the search on a thread of its own, which may read the journals
// of many large runs: the question is asked when msgRunToOffer brings the run
// (onRunToOffer), unless a run or a load has been started meanwhile.
void offerUnfinishedRunLater();
void onRunToOffer(LPARAM lParam);

// The frame's: shows page index (0 Home, 1 Results, 2 Settings, 3 Logs) as a
// click on its button does, and relabels a page's button (the Settings page
// marks unsaved edits on it).
void switchTab(int index);
void setPageButtonLabel(int index, std::string_view label);

// Home's: enables the run buttons for the given run state and names the Pause
// button.
void updateHomeButtons(bool running, bool paused);
// Home's: takes up the run in dir again (Open Run... on the Results page):
// loads it into the Home list and crawls the domains its journal has no
// record for.
void resumeRunFolder(const std::string& dir);

// Posted (wParam 0, lParam 0) by the background run thread to mainHwnd when
// its batch has returned.
inline constexpr UINT msgRunDone = WM_APP + 2;

// Posted by the search of offerUnfinishedRunLater; lParam is an
// enricher::UnfinishedRun* that onRunToOffer owns.
inline constexpr UINT msgRunToOffer = WM_APP + 5;

// A test-only command: the UI thread sleeps wParam milliseconds, as a window that
// freezes would. Acted on only when the environment variable GLEANWRIGHT_TEST_HOOKS
// is "1" at start-up; ignored otherwise.
inline constexpr UINT msgTestFreeze = WM_APP + 40;

#endif  // GLEANWRIGHT_PAGES_H_
