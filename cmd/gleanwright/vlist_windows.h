#ifndef GLEANWRIGHT_VLIST_WINDOWS_H_
#define GLEANWRIGHT_VLIST_WINDOWS_H_

// A report-style list view in virtual mode: the control holds no rows, only a
// count, and asks the cell callback for each visible cell when it paints. The
// registry of all lists lets the main window route WM_NOTIFY to the right
// list; every list follows the theme by itself (onThemeApplied in ui_theme.h).
//
// Thread-safety: UI thread only. The cell callbacks take whatever lock their
// data needs themselves.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "winapi_windows.h"

struct vcol {
  std::string title;
  int width = 0;       // 96-DPI units; scaled when the column is made
  bool right = false;  // right-aligned
  bool fill = false;   // takes the width the other columns leave over
};

struct vlist {
  HWND h = nullptr;
  std::vector<vcol> cols;  // column i is sub-item i
  std::function<std::string(int row, int col)> cell;
  std::function<void(int row, int col)> click;  // single click on a row's cell
  std::function<void(int row)> dbl;             // double click (selected row)
  std::function<void(int row)> onCopy;          // Ctrl+C with the list focused
  std::function<std::string(int row, int col)> tip;  // a row's tooltip; may be empty
  std::function<void(int col)> headerClick;     // a click on column col's header
  int count = 0;                                // rows last given to the control
  std::vector<int> widths;                      // pixel width of each column as set

  // Applies the current theme's list colours and repaints.
  void applyColors();
  // Gives the control n rows and repaints every visible cell; with force
  // false, a count equal to the current one sends nothing.
  void setCount(int n, bool force);
  // The selected row, or -1 when none is selected (or it lies beyond count).
  int selected() const;
  // Sizes the last fill column to what width leaves over, at least scale(120).
  void fitFill(int width);
  // Widens column col, when needed, so that text fits it whole in the list's
  // font (which on some systems is wider than the design assumed).
  void fitColumn(int col, std::string_view text);
  // Shows the sort arrow on column col's header (up when ascending) and on no
  // other; col -1 clears them all.
  void setSortArrow(int col, bool ascending);
  // The arrow column col's header shows: 1 up, -1 down, 0 none.
  int sortArrow(int col) const;
};

// Creates the list view (id, zero position, size fixed later by the page's
// layout), its columns and its registry entry, coloured in the current theme
// and recoloured on every change of theme.
// The returned list is owned by the registry and lives as long as the
// process; the page sets click, dbl and onCopy afterwards. Never null; when
// the control cannot be created, h is null and the list does nothing.
vlist* newVList(HWND parent, HINSTANCE instance, int id, std::vector<vcol> columns,
                std::function<std::string(int row, int col)> cell);

// Every list made by newVList, by its control handle.
std::map<HWND, std::unique_ptr<vlist>>& vlistRegistry();
// The registered list of a control, or null.
vlist* findVList(HWND h);

// WM_NOTIFY handler of the main window: answers text and tooltip requests of
// the lists, runs their click, double-click and Ctrl+C callbacks and keeps an
// unfocused selection legible in the theme (custom draw). lParam is the
// NMHDR address. Returns the custom-draw answer for NM_CUSTOMDRAW and 0 for
// everything else; notifications of other windows are left alone.
LRESULT handleListViewNotify(LPARAM lParam);

// Answers an LVN_GETDISPINFOW text request with text, cut to the control's
// buffer (cchTextMax - 1 units and a NUL). Writes nothing when the buffer is
// missing or the text holds a NUL byte.
void writeDispText(NMLVDISPINFOW* info, std::string_view text);

#endif  // GLEANWRIGHT_VLIST_WINDOWS_H_
