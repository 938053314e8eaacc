#include "ui_theme.h"

#include <utility>
#include <vector>

#include "ui_controls.h"

const themeColors lightTheme = {
    "light",
    RGB(243, 243, 243),  // bg
    RGB(255, 255, 255),  // editBg
    RGB(26, 26, 26),     // text
    RGB(85, 85, 85),     // dimText
    RGB(184, 240, 0),    // accent
    RGB(255, 255, 255),  // listBg
    RGB(26, 26, 26),     // listText
};

const themeColors darkTheme = {
    "dark",
    RGB(32, 32, 32),
    RGB(26, 26, 26),
    RGB(240, 240, 240),
    RGB(170, 170, 170),
    RGB(184, 240, 0),
    RGB(26, 26, 26),
    RGB(240, 240, 240),
};

themeColors curTheme = lightTheme;
HBRUSH bgBrush = nullptr;
HBRUSH editBrush = nullptr;

// Deletes the old brushes before making new ones, since a GDI brush lives until DeleteObject and
// each theme change would otherwise leave two behind. Handles returned earlier by handleCtlColor
// become invalid here.
void ensureThemeBrushes() {
  if (bgBrush != nullptr) DeleteObject(bgBrush);
  if (editBrush != nullptr) DeleteObject(editBrush);
  bgBrush = CreateSolidBrush(curTheme.bg);
  editBrush = CreateSolidBrush(curTheme.editBg);
}

namespace {

// Built on the first call, so a listener can be added even during the static initialisation of
// another source file.
std::vector<std::function<void()>>& themeListeners() {
  static std::vector<std::function<void()>> listeners;
  return listeners;
}

}  // namespace

void onThemeApplied(std::function<void()> listener) { themeListeners().push_back(std::move(listener)); }

void applyThemeName(std::string_view name) {
  curTheme = name == "dark" ? darkTheme : lightTheme;
  ensureThemeBrushes();
  // Before the main window exists the colours and brushes are already set, so controls made later
  // start in the right theme.
  if (mainHwnd == nullptr) return;
  for (const auto& listener : themeListeners()) listener();
  RedrawWindow(mainHwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

ctlColorAnswer handleCtlColor(UINT message, HDC dc) {
  switch (message) {
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
      SetTextColor(dc, curTheme.text);
      SetBkColor(dc, curTheme.editBg);
      SetBkMode(dc, OPAQUE);
      return {editBrush, true};
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      SetTextColor(dc, curTheme.text);
      SetBkColor(dc, curTheme.bg);
      SetBkMode(dc, TRANSPARENT);
      return {bgBrush, true};
    default:
      return {};
  }
}

LRESULT handleEraseBkgnd(HDC dc) {
  if (bgBrush == nullptr) ensureThemeBrushes();
  RECT rc{};
  GetClientRect(mainHwnd, &rc);
  FillRect(dc, &rc, bgBrush);
  return 1;
}

bool inactiveSelectionColors(COLORREF* text, COLORREF* back) {
  if (curTheme.name != "dark") return false;
  // A grey a step above the window's background: plainly a selection, and
  // the list's light text stays readable on it.
  *text = curTheme.listText;
  *back = RGB(72, 72, 72);
  return true;
}

void applyListViewColors(HWND listView) {
  SendMessageW(listView, LVM_SETBKCOLOR, 0, static_cast<LPARAM>(curTheme.listBg));
  SendMessageW(listView, LVM_SETTEXTBKCOLOR, 0, static_cast<LPARAM>(curTheme.listBg));
  SendMessageW(listView, LVM_SETTEXTCOLOR, 0, static_cast<LPARAM>(curTheme.listText));
}

std::string themeButtonLabel() { return curTheme.name == "dark" ? "Light &Theme" : "Dark &Theme"; }
