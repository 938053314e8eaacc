#include "main_windows.h"

#include <objbase.h>

#include <cstdio>
#include <string>
#include <vector>

#include "applog_windows.h"
#include "apperr/codes.h"
#include "enricher/engine.h"
#include "enricher/settings.h"
#include "pages.h"
#include "startup_windows.h"
#include "ui_controls.h"
#include "ui_theme.h"
#include "vlist_windows.h"

using gleanwright::appLog;
using gleanwright::beat;
using gleanwright::slog;
using gleanwright::stage;

enricher::Settings appSettings;
HWND pageButtons[4] = {};
HWND themeButton = nullptr;

namespace {

constexpr UINT kRepaintAll = RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW;
constexpr DWORD kMainStyle = WS_OVERLAPPEDWINDOW | WS_VISIBLE;

// Set once every page exists. Until then the window's own creation messages
// (WM_SIZE, and WM_COMMAND from controls whose text a page sets while it is
// still building) must not reach pages whose controls are half made.
bool pagesReady = false;

std::string formatText(const char* fmt, auto... args) {
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

bool saveAppSettings() {
  return enricher::SaveSettings(enricher::DataDir(), appSettings).empty();
}

void findExeDir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      buf[0] = L'\0';
      break;
    }
    if (n < buf.size()) break;
    buf.resize(buf.size() * 2);
  }
  const std::string path = fromWide(buf.data(), buf.size());
  const size_t cut = path.find_last_of("\\/");
  std::string dir(1, '.');
  if (!path.empty() && cut != std::string::npos) {
    // Keep the separator of a drive root ("C:\") so the folder stays absolute.
    dir = path.substr(0, cut == 2 && path[1] == ':' ? cut + 1 : cut);
  }
  exeDir = std::move(dir);
  defaultResultsDir = joinPath(exeDir, "results");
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

void createNavBar(HWND parent, HINSTANCE instance) {
  static const char* const kPages[4] = {"Home", "Results", "Settings", "Logs"};
  for (int i = 0; i < 4; ++i) {
    pageButtons[i] = createCtrl("BUTTON", kPages[i], WS_TABSTOP, 0, 0, 0, 0, parent, idNavHome + i, instance);
  }
  themeButton = createCtrl("BUTTON", themeButtonLabel(), WS_TABSTOP, 0, 0, 0, 0, parent, idThemeButton, instance);
}

void switchTab(int index) {
  activeTab = index;
  showHomePage(index == 0);
  showResultsPage(index == 1);
  showSettingsPage(index == 2);
  showLogsPage(index == 3);
  if (index == 1) refreshResultsView();
  if (index == 3) refreshLogsView(true);
  layoutAll();
  RedrawWindow(mainHwnd, nullptr, nullptr, kRepaintAll);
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
}

void onUITick() {
  beat();
  bool dirty, run, pause;
  int done, total;
  {
    std::lock_guard<std::mutex> lock(runMu);
    dirty = liveDirty;
    liveDirty = false;
    done = progressDone;
    total = progressTotal;
    run = running;
    pause = paused;
  }
  if (dirty) {
    updateHomeStatus(done, total, run, pause);
    refreshHomeLiveList();
    if (activeTab == 1) refreshResultsView();
  }
  if (activeTab == 3) refreshLogsView(false);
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
  std::shared_ptr<enricher::Controller> controller;
  {
    std::lock_guard<std::mutex> lock(runMu);
    controller = runController;
  }
  if (controller) controller->Stop();
  releaseRunJournal();
  KillTimer(window, kUITimer);
  DestroyWindow(window);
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
    case WM_NOTIFY:
      handleListViewNotify(lParam);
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

  const windowPlacement p =
      mainWindowPlacement(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  HWND window = CreateWindowExW(0, className, u16(kMainTitle), kMainStyle, p.x, p.y, p.w, p.h,
                                nullptr, nullptr, hInst, nullptr);
  if (window == nullptr) return nullptr;
  mainHwnd = window;

  createNavBar(mainHwnd, hInst);
  createHomePage(mainHwnd, hInst);
  createResultsPage(mainHwnd, hInst);
  createMiscPages(mainHwnd, hInst);
  pagesReady = true;

  switchTab(0);
  layoutAll();
  ShowWindow(mainHwnd, SW_SHOW);
  UpdateWindow(mainHwnd);
  SetTimer(mainHwnd, kUITimer, kUITickMs, nullptr);
  return mainHwnd;
}

int runMessageLoop() {
  msgT msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    beat();
    if (IsDialogMessageW(mainHwnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

int appMain() {
  findExeDir();
  gleanwright::initStartupLog(exeDir, enricher::DataDir());
  gleanwright::initAppLog(exeDir);
  apperr::InitLog(joinPath(exeDir, "logs"));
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
    msgBox(kAppName, apperr::UserText("GW-E101"));
    return 1;
  }

  gleanwright::startWatchdog();
  stage("running");
  appLog("INFO", formatText("Ready (%s v%s, %d workers default)", kAppName, kAppVersion,
                            static_cast<int>(appSettings.Workers)));
  offerUnfinishedRun();
  return runMessageLoop();
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Run threads are not waited for. Ending the process here, rather than
  // returning into the runtime's exit, keeps static destructors from tearing
  // the run state down under worker threads that are still going.
  ExitProcess(static_cast<UINT>(appMain()));
}
