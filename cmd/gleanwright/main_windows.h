#ifndef GLEANWRIGHT_MAIN_WINDOWS_H_
#define GLEANWRIGHT_MAIN_WINDOWS_H_

// The frame of the interface: start-up, the main window with its navigation
// bar, page switching, layout, message routing, the 250 ms refresh and the
// message loop. Split so that a test can build the real window in its own
// process without entering the loop.
//
// Thread-safety: UI thread only.

#include "gleanwright/version.h"
#include "ui_controls.h"
#include "winapi_windows.h"

inline constexpr const char* kMainClass = "OrrinvaleGleanwrightMain";
inline constexpr const char* kMainTitle = "Orrinvale Gleanwright v" GW_VERSION_STRING;
inline constexpr UINT_PTR kUITimer = 1;
inline constexpr UINT kUITickMs = 250;

// Page buttons (Home, Results, Settings, Logs) and the theme button.
extern HWND pageButtons[4];
extern HWND themeButton;

// The whole program: diagnostics, settings, theme, window, loop. Returns the
// process exit status (1 when the window cannot be made).
int appMain();

// Sets exeDir and defaultResultsDir from the executable's path.
void findExeDir();

struct windowPlacement {
  int x, y, w, h;
};
// The main window's rectangle on a screen of the given size at uiDPI: the
// scaled 1140 x 740, centred, with 20 in place of a negative x or y.
windowPlacement mainWindowPlacement(int screenW, int screenH);

// The window's place as the user left it, kept per user in the data folder
// ("window.txt": x, y, width, height of the restored window, 1 when it was
// maximised). load returns false when there is none, it is unreadable, or no
// monitor shows any of it; save ignores a failure.
bool loadWindowPlacement(windowPlacement* p, bool* maximised);
void saveWindowPlacement(HWND window);

// Registers the class and creates the main window with its navigation bar
// and pages at its saved place (loadWindowPlacement), shows page 0 and starts
// the UI timer. Sets mainHwnd. Returns
// the window, or null when it could not be created (nothing is reported;
// appMain tells the user).
HWND createMainWindow();

// Runs the message loop until WM_QUIT or a GetMessageW error. Returns 0.
int runMessageLoop();
// What the loop does with one retrieved message: the keyboard navigation a
// dialog would have (Tab and Shift+Tab move between tab stops from any
// control, the multi-line edits included; Ctrl+Tab and Ctrl+Shift+Tab switch
// pages; Ctrl+O is Load File...; Enter presses a focused push button, and in a
// Settings field saves), then IsDialogMessageW, then translation and dispatch.
void routeMessage(msgT& msg);

// Moves the keyboard focus to the next (or previous) tab stop of the main
// window after the control that has it, wrapping around; a focused window
// outside the main window's controls starts from the first one.
void focusNextTabStop(bool previous);
// Gives the focus to the first field of the page shown (the input box on
// Home), as a page switch and start-up do.
void focusActivePage();
// The smallest client area at which every control of every page is whole.
SIZE minClientSize();

void createNavBar(HWND parent, HINSTANCE instance);
// The theme button's action: switches theme, relabels the button and saves
// the choice in the settings (a failed save is ignored).
void toggleTheme();
void switchTab(int index);
void layoutAll();
LRESULT CALLBACK mainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void onUITick();

// The taskbar button's progress state (a TBPFLAG) for a run: normal while it
// runs, paused while paused, error after a run whose exports failed, none
// otherwise. The 250 ms tick shows it with the run's figures.
int taskbarState(bool running, bool paused, bool failed);

#endif  // GLEANWRIGHT_MAIN_WINDOWS_H_
