#ifndef GLEANWRIGHT_UI_THEME_H_
#define GLEANWRIGHT_UI_THEME_H_

// The light and dark colour themes. Standard controls are coloured through
// the WM_CTLCOLOR* answers of the main window, its background on
// WM_ERASEBKGND, and the list views through their own colour messages, which
// each list sends again when told of a change (onThemeApplied).
//
// Thread-safety: UI thread only.

#include <functional>
#include <string>
#include <string_view>

#include "winapi_windows.h"

struct themeColors {
  std::string name;  // "light" or "dark"
  COLORREF bg;       // window, statics, check boxes, buttons
  COLORREF editBg;   // edit fields and list boxes
  COLORREF text;     // text of everything coloured through WM_CTLCOLOR*
  COLORREF dimText;  // carried, not drawn
  COLORREF accent;   // carried, not drawn
  COLORREF listBg;   // list view background and text background
  COLORREF listText;
};

extern const themeColors lightTheme;
extern const themeColors darkTheme;

// The active theme; a copy of lightTheme until applyThemeName runs.
extern themeColors curTheme;
// Solid brushes of curTheme.bg and curTheme.editBg; null until first made.
extern HBRUSH bgBrush;
extern HBRUSH editBrush;

// Makes "dark" (exactly) the dark theme and any other name the light one,
// remakes the brushes, and once the main window exists calls every listener
// of onThemeApplied and repaints the window.
void applyThemeName(std::string_view name);
// Adds a listener that applyThemeName calls, in the order added, after each
// change of colours once the main window exists: whatever takes the theme's
// colours other than through WM_CTLCOLOR* (a list view) takes them again
// there. A listener stays for the life of the process.
void onThemeApplied(std::function<void()> listener);
// Replaces bgBrush and editBrush with brushes of the current colours.
void ensureThemeBrushes();

struct ctlColorAnswer {
  HBRUSH brush = nullptr;
  bool handled = false;
};
// Answer to WM_CTLCOLOREDIT/LISTBOX (edit colours, opaque) and
// WM_CTLCOLORBTN/STATIC (window colours, transparent); any other message is
// not handled.
ctlColorAnswer handleCtlColor(UINT message, HDC dc);
// Paints the main window's client area with bgBrush (made first if needed).
// Returns 1: the background is erased.
LRESULT handleEraseBkgnd(HDC dc);
// Colours of a selected list row while its list does not have the focus.
// Returns false when the control's own colours serve (the light theme).
bool inactiveSelectionColors(COLORREF* text, COLORREF* back);
// Sends the current list colours to a list view (no repaint).
void applyListViewColors(HWND listView);

// Label of the theme button: the theme a click switches to (its Alt+letter
// key is T in both).
std::string themeButtonLabel();

#endif  // GLEANWRIGHT_UI_THEME_H_
