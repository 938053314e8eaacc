#include "main_windows.h"

#include <objbase.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <filesystem>
#include <string>
#include <vector>

#include "applog_windows.h"
#include "apperr/codes.h"
#include "appsettings_windows.h"
#include "enricher/crawl/engine.h"
#include "enricher/model/settings.h"
#include "input_load.h"
#include "page_home.h"
#include "page_misc.h"
#include "page_results.h"
#include "pages.h"
#include "runstate_windows.h"
#include "startup_windows.h"
#include "ui_controls.h"
#include "ui_theme.h"
#include "vlist_windows.h"
#include "platform/fs.h"
#include "platform/process.h"

using gleanwright::appLog;
using gleanwright::beat;
using gleanwright::slog;
using gleanwright::stage;

HWND pageButtons[4] = {};
HWND themeButton = nullptr;

namespace {

constexpr UINT kRepaintAll = RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW;
// WS_CLIPCHILDREN: the background erase must not paint over the controls,
// which left rows of buttons blank and stale copies of them in the list after
// a resize.
constexpr DWORD kMainStyle = WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPCHILDREN;

// The field that takes the focus when a page is shown, by page.
constexpr int kPageFirstField[4] = {idHomeInput, idResultsFilter, idSettingsWorkers, idLogsEdit};

// Set once every page exists. Until then the window's own creation messages
// (WM_SIZE, and WM_COMMAND from controls whose text a page sets while it is
// still building) must not reach pages whose controls are half made.
bool pagesReady = false;

// The control that had the focus when the window was last deactivated; the
// window is not a dialog, so nothing else gives it back on reactivation.
HWND savedFocus = nullptr;

bool isClass(HWND h, const wchar_t* cls) {
  wchar_t name[32] = {};
  GetClassNameW(h, name, 32);
  return lstrcmpiW(name, cls) == 0;
}

bool isPushButton(HWND h) {
  if (!isClass(h, L"Button")) return false;
  const auto type = static_cast<DWORD>(GetWindowLongW(h, GWL_STYLE)) & BS_TYPEMASK;
  return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
}

// A button that had the focus can be left drawn as the default button; on a
// page that is hidden and shown again it keeps that frame. No button of this
// window is a default button.
void clearDefaultButtons() {
  for (HWND c = GetWindow(mainHwnd, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    if (isClass(c, L"Button") && (static_cast<DWORD>(GetWindowLongW(c, GWL_STYLE)) & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
      SendMessageW(c, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    }
  }
}

// Focuses a control as the dialog manager would: a one-line edit box gets its
// text selected, so typing replaces it.
void focusControl(HWND h) {
  if (isClass(h, L"Edit") && (GetWindowLongW(h, GWL_STYLE) & ES_MULTILINE) == 0) SendMessageW(h, EM_SETSEL, 0, -1);
  SetFocus(h);
  clearDefaultButtons();
}

bool canTakeFocus(HWND h) {
  return h != nullptr && IsWindow(h) && IsChild(mainHwnd, h) && IsWindowVisible(h) && IsWindowEnabled(h);
}

void restoreFocus() {
  if (canTakeFocus(savedFocus)) {
    SetFocus(savedFocus);
  } else {
    focusActivePage();
  }
}

// Tab and Shift+Tab move between tab stops whatever control has the focus:
// the multi-line edits want every key and would otherwise keep Tab to
// themselves. Ctrl+Tab and Ctrl+Shift+Tab go to the next and the previous
// page, Ctrl+O is Load File... Enter presses a focused push button.
bool handleNavigationKey(const msgT& msg) {
  if (msg.message != WM_KEYDOWN) return false;
  HWND focus = GetFocus();
  if (focus == nullptr || (focus != mainHwnd && !IsChild(mainHwnd, focus))) return false;
  const bool ctrl = GetKeyState(VK_CONTROL) < 0, shift = GetKeyState(VK_SHIFT) < 0;
  if (msg.wParam == VK_TAB && ctrl) {
    switchTab((activeTab + (shift ? 3 : 1)) % 4);
    return true;
  }
  if (msg.wParam == VK_TAB) {
    focusNextTabStop(shift);
    return true;
  }
  if (msg.wParam == 'O' && ctrl && !shift) {
    if (activeTab != 0) switchTab(0);
    SendMessageW(mainHwnd, WM_COMMAND, MAKEWPARAM(idHomeLoadFile, BN_CLICKED), 0);
    return true;
  }
  if (msg.wParam == VK_RETURN && isPushButton(focus)) {
    SendMessageW(focus, BM_CLICK, 0, 0);
    return true;
  }
  // Enter in a field of the Settings page saves, as in a dialog with a
  // default button.
  if (msg.wParam == VK_RETURN && activeTab == 2 && isClass(focus, L"Edit")) {
    SendMessageW(mainHwnd, WM_COMMAND, MAKEWPARAM(idSettingsSave, BN_CLICKED), 0);
    return true;
  }
  return false;
}

bool testHooksOn() {
  static const bool on = [] {
    const char* v = std::getenv("GLEANWRIGHT_TEST_HOOKS");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

std::string formatText(const char* fmt, auto... args) {
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

void findExeDir() {
  exeDir = platform::ProgramFolder();
  defaultResultsDir = platform::JoinPath(exeDir, "results");
}

std::string placementPath() { return platform::JoinPath(enricher::DataDir(), "window.txt"); }

bool loadWindowPlacement(windowPlacement* p, bool* maximised) {
  std::string text;
  if (!platform::ReadWholeFile(placementPath(), &text, 256).empty()) return false;
  int x, y, w, h, max;
  if (std::sscanf(text.c_str(), "%d %d %d %d %d", &x, &y, &w, &h, &max) != 5 || w < 200 || h < 200) return false;
  // A monitor that has gone since (a laptop off its dock) would leave the
  // window off every screen: then it opens where a first start puts it.
  RECT r{x, y, x + w, y + h};
  if (MonitorFromRect(&r, MONITOR_DEFAULTTONULL) == nullptr) return false;
  *p = {x, y, w, h};
  *maximised = max != 0;
  return true;
}

void saveWindowPlacement(HWND window) {
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  if (!GetWindowPlacement(window, &wp)) return;
  const RECT& r = wp.rcNormalPosition;
  char line[96];
  std::snprintf(line, sizeof line, "%ld %ld %ld %ld %d\n", r.left, r.top, r.right - r.left, r.bottom - r.top,
                wp.showCmd == SW_SHOWMAXIMIZED ? 1 : 0);
  platform::AtomicWriteFile(placementPath(), line);  // a failure only costs the next start its place
}

windowPlacement mainWindowPlacement(int screenW, int screenH) {
  windowPlacement p{};
  p.w = scale(1140);
  p.h = scale(740);
  p.x = (screenW - p.w) / 2;
  p.y = (screenH - p.h) / 2;
  if (p.x < 0) p.x = 20;
  if (p.y < 0) p.y = 20;
  return p;
}

void toggleTheme() {
  const std::string next = curTheme.name == "dark" ? "light" : "dark";
  appSettings.Theme = next;
  applyThemeName(next);
  setText(themeButton, themeButtonLabel());
  saveAppSettings();
}

void createNavBar(HWND parent, HINSTANCE instance) {
  static const char* const kPages[4] = {"&Home", "&Results", "&Settings", "&Logs"};
  for (int i = 0; i < 4; ++i) {
    pageButtons[i] = createCtrl("BUTTON", kPages[i], WS_TABSTOP, 0, 0, 0, 0, parent, idNavHome + i, instance);
  }
  themeButton = createCtrl("BUTTON", themeButtonLabel(), WS_TABSTOP, 0, 0, 0, 0, parent, idThemeButton, instance);
}

void focusNextTabStop(bool previous) {
  HWND from = GetFocus();
  if (from == nullptr || !IsChild(mainHwnd, from)) {
    from = nullptr;
  } else {
    while (GetParent(from) != mainHwnd) from = GetParent(from);
  }
  if (HWND next = GetNextDlgTabItem(mainHwnd, from, previous ? TRUE : FALSE)) focusControl(next);
}

void focusActivePage() {
  if (!pagesReady || activeTab < 0 || activeTab > 3) return;
  if (HWND h = GetDlgItem(mainHwnd, kPageFirstField[activeTab])) focusControl(h);
}

SIZE minClientSize() {
  const int m = scale(10);
  const int top = m + scale(30) + scale(8);
  // The navigation bar: four page buttons and the theme button at the right.
  int w = 4 * (scale(96) + scale(6)) + scale(108);
  int h = 0;
  for (SIZE page : {homeMinContent(), resultsMinContent(), miscMinContent()}) {
    w = std::max(w, static_cast<int>(page.cx));
    h = std::max(h, static_cast<int>(page.cy));
  }
  return {2 * m + w, top + h + m};
}

void switchTab(int index) {
  activeTab = index;
  showHomePage(index == 0);
  showResultsPage(index == 1);
  showSettingsPage(index == 2);
  showLogsPage(index == 3);
  if (index == 1) refreshResultsView();
  if (index == 3) refreshLogsView(true);
  savedFocus = nullptr;
  focusActivePage();
  layoutAll();  // repaints the window and every control
}

void setPageButtonLabel(int index, std::string_view label) {
  if (index >= 0 && index < 4) setText(pageButtons[index], label);
}

void layoutAll() {
  if (!pagesReady) return;
  RECT rc{};
  if (!GetClientRect(mainHwnd, &rc)) return;
  const int W = rc.right - rc.left, H = rc.bottom - rc.top;
  if (W < 200 || H < 200) return;
  const int m = scale(10), b = scale(30), w = scale(96), g = scale(6);
  for (int i = 0; i < 4; ++i) move(pageButtons[i], m + i * (w + g), m, w, b);
  const int t = scale(108);
  move(themeButton, W - m - t, m, t, b);
  const int x = m, y = m + b + scale(8);
  const int cw = W - 2 * m, ch = H - y - m;
  layoutHomePage(x, y, cw, ch);
  layoutResultsPage(x, y, cw, ch);
  layoutMiscPages(x, y, cw, ch);
  // Moving the controls invalidates them piecemeal; paint everything now, as
  // a page switch does, so no control is left blank or stale until hovered.
  RedrawWindow(mainHwnd, nullptr, nullptr, kRepaintAll);
}

namespace {

ITaskbarList3* taskbar() {
  static ITaskbarList3* list = [] {
    void* p = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3, &p))) {
      return static_cast<ITaskbarList3*>(nullptr);
    }
    auto* t = static_cast<ITaskbarList3*>(p);
    if (FAILED(t->HrInit())) {
      t->Release();
      return static_cast<ITaskbarList3*>(nullptr);
    }
    return t;
  }();
  return list;
}

// What the taskbar button shows last, so that each tick sends only changes.
int shownTaskbarState = -1;
int shownDone = -1, shownTotal = -1;

void updateTaskbar(const RunSnapshot& run) {
  ITaskbarList3* t = taskbar();
  if (t == nullptr) return;
  const int state = taskbarState(run.running, run.paused, lastRunFailed);
  if (state != shownTaskbarState) {
    t->SetProgressState(mainHwnd, static_cast<TBPFLAG>(state));
    shownTaskbarState = state;
    shownDone = shownTotal = -1;
  }
  const int total = state == TBPF_ERROR ? 1 : run.progressTotal;
  const int done = state == TBPF_ERROR ? 1 : run.progressDone;
  if (state != TBPF_NOPROGRESS && total > 0 && (done != shownDone || total != shownTotal)) {
    t->SetProgressValue(mainHwnd, static_cast<ULONGLONG>(done), static_cast<ULONGLONG>(total));
    shownDone = done;
    shownTotal = total;
  }
}

}  // namespace

int taskbarState(bool running, bool paused, bool failed) {
  if (running) return paused ? TBPF_PAUSED : TBPF_NORMAL;
  return failed ? TBPF_ERROR : TBPF_NOPROGRESS;
}

void onUITick() {
  beat();
  const RunSnapshot run = snapshotRun(true);
  updateTaskbar(run);
  if (run.liveDirty) {
    updateHomeStatus(run.progressDone, run.progressTotal, run.running, run.paused);
    refreshHomeLiveList();
    if (activeTab == 1) refreshResultsView();
  }
  if (activeTab == 3) refreshLogsView(false);
  homeTick();
}

namespace {

LRESULT onCommand(HWND window, WPARAM wParam, LPARAM lParam) {
  const int id = LOWORD(wParam), code = HIWORD(wParam);
  if (id >= idNavHome && id <= idNavLogs) {
    switchTab(id - idNavHome);
    return 0;
  }
  if (id == idThemeButton) {
    toggleTheme();
    return 0;
  }
  if (pagesReady &&
      (handleHomeCommand(id, code) || handleResultsCommand(id, code) || handleMiscCommand(id, code))) {
    return 0;
  }
  return DefWindowProcW(window, WM_COMMAND, wParam, lParam);
}

void onClose(HWND window) {
  // The run has ended but for its exports, which are let go of only whole:
  // there is nothing to stop, and the window leaves the screen while they
  // are finished.
  const bool placed = exportsWriting();
  if (placed) {
    saveWindowPlacement(window);
    ShowWindow(window, SW_HIDE);
    awaitRunEnd();
  }
  const RunSnapshot run = snapshotRun();
  if (run.running) {
    if (!askYesNo("A run is in progress. Stop it and close?")) return;
    noteUserStop();
  }
  if (run.controller) run.controller->Stop();
  releaseRunJournal();
  // An unfinished run writes no exports; its folder, made at the start, would
  // stay behind empty when it holds no journal either. A retry's folder holds
  // the first run's exports and is kept: only an empty folder is removed.
  if (run.running && !run.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove(platform::PathFromUTF8(run.dir), ec);
    // Stopped on purpose: the next start does not offer it.
    if (std::filesystem::exists(platform::PathFromUTF8(run.dir), ec)) {
      enricher::SetResumeMark(run.dir, enricher::ResumeMark::kStopped);
    }
  }
  KillTimer(window, kUITimer);
  if (!placed) saveWindowPlacement(window);
  if (runPreparing()) {
    // The run being made ready cannot be let go half written; the window is
    // gone from the screen while it is finished.
    ShowWindow(window, SW_HIDE);
    abandonRunPreparation();
  }
  DestroyWindow(window);
}

void onMinMaxInfo(HWND window, MINMAXINFO* info) {
  if (!pagesReady) return;
  const SIZE client = minClientSize();
  RECT r{0, 0, client.cx, client.cy};
  AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongW(window, GWL_EXSTYLE)));
  // Never more than the largest size the system allows (a 144 DPI window on a
  // small screen).
  info->ptMinTrackSize.x = std::min(r.right - r.left, info->ptMaxTrackSize.x);
  info->ptMinTrackSize.y = std::min(r.bottom - r.top, info->ptMaxTrackSize.y);
}

}  // namespace

LRESULT CALLBACK mainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      layoutAll();
      return 0;
    case WM_CLOSE:
      onClose(window);
      return 0;
    case WM_ERASEBKGND:
      return handleEraseBkgnd(reinterpret_cast<HDC>(wParam));
    case WM_GETMINMAXINFO:
      onMinMaxInfo(window, reinterpret_cast<MINMAXINFO*>(lParam));
      return 0;
    case WM_NEXTDLGCTL:
      // A multi-line edit asks its parent to move the focus on Tab; a window
      // that is not a dialog would drop the request.
      if (!pagesReady) return 0;
      if (LOWORD(lParam) != 0) {
        if (canTakeFocus(reinterpret_cast<HWND>(wParam))) focusControl(reinterpret_cast<HWND>(wParam));
      } else {
        focusNextTabStop(wParam != 0);
      }
      return 0;
    case WM_ACTIVATE:
      if (!pagesReady) break;
      if (LOWORD(wParam) == WA_INACTIVE) {
        HWND f = GetFocus();
        if (f != nullptr && IsChild(window, f)) savedFocus = f;
        return 0;
      }
      if (HIWORD(wParam) != 0) break;  // minimised
      restoreFocus();
      return 0;
    case WM_SETFOCUS:
      if (!pagesReady) break;
      restoreFocus();
      return 0;
    case WM_NOTIFY:
      if (const LRESULT r = handleListViewNotify(lParam); r != 0) return r;
      break;
    case WM_COMMAND:
      return onCommand(window, wParam, lParam);
    case WM_TIMER:
      if (wParam == kUITimer) {
        onUITick();
        return 0;
      }
      break;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC: {
      const ctlColorAnswer a = handleCtlColor(message, reinterpret_cast<HDC>(wParam));
      if (a.handled) return reinterpret_cast<LRESULT>(a.brush);
      break;
    }
    case msgRunDone:
      onRunCompleted();
      return 0;
    case WM_DROPFILES: {
      auto drop = reinterpret_cast<HDROP>(wParam);
      wchar_t path[MAX_PATH * 4] = {};
      const UINT n = DragQueryFileW(drop, 0, path, static_cast<UINT>(std::size(path)));
      DragFinish(drop);
      if (n > 0 && n < std::size(path)) {
        if (activeTab != 0) switchTab(0);
        loadInputPath(fromWide(path, n));
      }
      return 0;
    }
    case msgInputLoaded:
      onInputLoaded(lParam);
      return 0;
    case msgRunToOffer:
      onRunToOffer(lParam);
      return 0;
    case msgRunPrepared:
      onRunPrepared(lParam);
      return 0;
    case msgRunEndWritten:
      onRunEndWritten(lParam);
      return 0;
    case WM_SETCURSOR:
      // Still usable while a run is made ready or its exports are written:
      // the arrow with the hourglass.
      if ((runPreparing() || exportsWriting()) && LOWORD(lParam) == HTCLIENT) {
        SetCursor(LoadCursorW(nullptr, MAKEINTRESOURCEW(32650)));  // IDC_APPSTARTING
        return TRUE;
      }
      break;
    case msgTestFreeze:
      if (testHooksOn()) Sleep(static_cast<DWORD>(wParam));
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND createMainWindow() {
  hInst = GetModuleHandleW(nullptr);
  const appIconPair icons = loadAppIcons(hInst);
  appIcon = icons.large;
  appIconSmall = icons.sm;
  u16 className(kMainClass);

  wndClassEx wc{};
  wc.cbSize = sizeof(wc);
  wc.style = 0;
  wc.lpfnWndProc = mainWndProc;
  wc.hInstance = hInst;
  wc.hIcon = appIcon;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = nullptr;  // painted on WM_ERASEBKGND in the theme's colour
  wc.lpszClassName = className;
  wc.hIconSm = appIconSmall;
  RegisterClassExW(&wc);

  windowPlacement p = mainWindowPlacement(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  bool maximised = false;
  loadWindowPlacement(&p, &maximised);
  HWND window = CreateWindowExW(0, className, u16(kMainTitle), kMainStyle, p.x, p.y, p.w, p.h,
                                nullptr, nullptr, hInst, nullptr);
  if (window == nullptr) return nullptr;
  mainHwnd = window;

  createNavBar(mainHwnd, hInst);
  createHomePage(mainHwnd, hInst);
  createResultsPage(mainHwnd, hInst);
  createMiscPages(mainHwnd, hInst);
  pagesReady = true;

  DragAcceptFiles(mainHwnd, TRUE);
  switchTab(0);
  layoutAll();
  ShowWindow(mainHwnd, maximised ? SW_MAXIMIZE : SW_SHOW);
  UpdateWindow(mainHwnd);
  focusActivePage();
  SetTimer(mainHwnd, kUITimer, kUITickMs, nullptr);
  return mainHwnd;
}

void routeMessage(msgT& msg) {
  if (handleNavigationKey(msg)) return;
  if (IsDialogMessageW(mainHwnd, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

int runMessageLoop() {
  msgT msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    beat();
    routeMessage(msg);
  }
  return 0;
}

int appMain() {
  findExeDir();
  gleanwright::initStartupLog(exeDir, enricher::DataDir());
  gleanwright::initAppLog(exeDir);
  apperr::InitLog(platform::JoinPath(exeDir, "logs"));
  slog("starting %s v%s pid=%d", kAppName, kAppVersion, static_cast<int>(GetCurrentProcessId()));

  // The shell's folder dialog (Settings, Browse...) needs COM in a
  // single-threaded apartment on the thread that shows it.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  initCommonControls();
  initDPI();
  initFont();

  stage("load-settings");
  appSettings = enricher::LoadSettings(enricher::DataDir(), defaultResultsDir);
  applyThemeName(appSettings.Theme);

  stage("create-window");
  if (createMainWindow() == nullptr) {
    msgBox(kAppName, apperr::UserText(apperr::kAppStart));
    return 1;
  }

  gleanwright::startWatchdog();
  stage("running");
  appLog("INFO", formatText("Ready (%s v%s, %d workers default)", kAppName, kAppVersion,
                            static_cast<int>(appSettings.Workers)));
  offerUnfinishedRunLater();
  return runMessageLoop();
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Run threads are not waited for. Ending the process here, rather than
  // returning into the runtime's exit, keeps static destructors from tearing
  // the run state down under worker threads that are still going.
  ExitProcess(static_cast<UINT>(appMain()));
}
