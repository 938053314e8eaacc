#ifndef GLEANWRIGHT_UI_CONTROLS_H_
#define GLEANWRIGHT_UI_CONTROLS_H_

// The control toolkit every page builds on, and the process-wide UI values.
//
// Thread-safety: everything here belongs to the UI thread (the process's main
// thread) except threadID, which any thread may call, and modalDepth, which
// the watchdog reads (it lives with the watchdog in startup_windows.h).
//
// Layout lengths are written as 96-DPI values and passed through scale()
// exactly once. Texts are UTF-8; the conversion happens inside these calls.

#include <cstdint>
#include <string>
#include <string_view>

#include "gleanwright/version.h"
#include "winapi_windows.h"

// The program's name: every message box's caption, and the start of the title.
inline constexpr const char* kAppName = "Orrinvale Gleanwright";
// The program's version, as run journals and the log record it.
inline constexpr const char* kAppVersion = GW_VERSION_STRING;

// --- Process-wide UI values -------------------------------------------------
// Written during start-up (main_windows.cpp, and initDPI/initFont below),
// read everywhere afterwards.

extern HWND mainHwnd;        // the main window; null until it exists
extern HINSTANCE hInst;      // module instance passed to every creation
extern int uiDPI;            // DPI that layout lengths scale by; 96 by default
extern HFONT uiFont;         // font of every control; null keeps class fonts
extern int activeTab;        // page shown: 0 Home, 1 Results, 2 Settings, 3 Logs
extern HICON appIcon;        // large and small window-class icons (may be null)
extern HICON appIconSmall;
extern std::string exeDir;             // folder of the executable ("." if unknown)
extern std::string defaultResultsDir;  // exeDir joined with "results"

// --- Geometry and numbers ------------------------------------------------------

// n * uiDPI / 96, truncating toward zero.
int scale(int n);

// Parses text as getNum does: surrounding white space dropped, an optional
// sign, decimal digits only, 64-bit range. Returns def when the text is empty
// or not such a number (def is not clamped); otherwise the value clamped
// into [lo, hi]. Plain C++, independent of any window.
int64_t parseNum(std::string_view text, int64_t def, int64_t lo, int64_t hi);

// --- Controls -------------------------------------------------------------------

// Styles of static texts that hold one line: never wrapped onto a second line
// that the layout has no room for; a text that can outgrow its place (long
// captions, the status and count lines) ends in "..." instead of being cut.
// An "&" in a label is shown as such (a file named "R&D.csv" in the status
// line) and never takes an Alt+letter key from the buttons.
inline constexpr DWORD kLabelStyle = SS_LEFTNOWORDWRAP | SS_NOPREFIX;
inline constexpr DWORD kLongLabelStyle = SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_ENDELLIPSIS;

// Handles may be null where stated; a null handle then makes the call a no-op.

// Creates a child control (WS_CHILD | WS_VISIBLE added to style) with the
// control id in the menu argument, then applies uiFont. Returns the handle,
// or null when the platform refuses.
HWND createCtrl(std::string_view cls, std::string_view text, DWORD style, int x, int y, int w,
                int h, HWND parent, int id, HINSTANCE instance);
// The same with an extended style (WS_EX_CLIENTEDGE for edits and lists).
HWND createCtrlEx(DWORD exStyle, std::string_view cls, std::string_view text, DWORD style, int x,
                  int y, int w, int h, HWND parent, int id, HINSTANCE instance);

void applyFont(HWND h);

// The control's whole text; the empty text for a null handle or no text.
std::string getText(HWND h);
// The text as the control shows it: a button's caption without the "&" that
// marks its Alt+letter key (mnemonic.h); any other control's text unchanged.
std::string captionText(HWND h);
// Replaces the text. A text holding a NUL byte cannot be converted and
// clears the control instead.
void setText(HWND h, std::string_view text);
// MoveWindow with repaint; negative sizes become 0. Null handle: no-op.
void move(HWND h, int x, int y, int w, int hgt);
void show(HWND h);
void hide(HWND h);
// EnableWindow. Disabling the control that has the keyboard focus first hands
// the focus to the next tab stop after it, since a disabled control drops the
// focus and leaves nothing for Tab to move from.
void enable(HWND h, bool on);

// Width in pixels of text in the control's font (one line, no wrapping).
int textWidth(HWND h, std::string_view text);
// The width a one-line label needs: scale(design), or the width of its text
// when the font is wider than the design assumed.
int labelWidth(HWND h, int design);

// The control's text parsed with parseNum.
int64_t getNum(HWND h, int64_t def, int64_t lo, int64_t hi);
void setNum(HWND h, int64_t value);

void comboAdd(HWND h, std::string_view text);
// Selected index, or -1 (CB_ERR) when nothing is selected.
int comboGet(HWND h);
void comboSet(HWND h, int index);
void setCheck(HWND h, bool on);
// True exactly when the box is checked (not for the indeterminate state).
bool getCheck(HWND h);
bool isCtrlDown();
// Safe from any thread.
DWORD threadID();

// --- Dialogs, clipboard, shell -------------------------------------------------

// Information message box owned by mainHwnd. The program always passes the
// caption "Orrinvale Gleanwright", for errors too.
void msgBox(std::string_view caption, std::string_view text);

// A Yes/No question box owned by mainHwnd with the caption "Orrinvale
// Gleanwright"; true for Yes. modalDepth is raised while it is open.
bool askYesNo(std::string_view text);

// The standard open-file dialog. filter is the platform's list of
// display/pattern pairs, each ended by NUL and the list by a second NUL; pass
// it as a std::string_view literal (""sv) so the NULs survive. Returns the
// chosen path, or the empty text on cancel or failure. modalDepth is raised
// while the dialog is open.
std::string fileDialog(HWND owner, std::string_view title, std::string_view filter,
                       std::string_view initialName, std::string_view defaultExt);
// The folder browser, opened at startDir when that names an existing folder.
// Returns the chosen folder, or the empty text.
std::string chooseFolder(HWND owner, std::string_view title, std::string_view startDir = {});
// Opens a folder or a web address with the shell's "open" verb. Returns
// whether the shell accepted it; callers may ignore the answer.
bool shellOpen(std::string_view target);

// (copyToClipboard is in clipboard_windows.h.)

// --- Start-up measurements, in this order ---------------------------------------

// Registers the standard, progress and list-view control classes.
void initCommonControls();
// The system DPI if it lies in [96, 480], else 96. Plain C++.
int dpiFromSystem(int logPixels);
// Sets uiDPI from the screen's LOGPIXELSX.
void initDPI();
// Sets uiFont: 9-point Segoe UI at uiDPI, or the stock GUI font.
void initFont();

struct appIconPair {
  HICON large = nullptr;
  HICON sm = nullptr;
};
// The icon of the first of the resource ids 1, 2, 32512 that loads, at the
// system's large and small icon sizes; both null when none loads.
appIconPair loadAppIcons(HINSTANCE instance);

#endif  // GLEANWRIGHT_UI_CONTROLS_H_
