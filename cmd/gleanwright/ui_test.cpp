// The interface's frame and toolkit, exercised on the real main window in this
// process: the window is made once, as the program makes it, and driven
// through its own messages. Runs under Wine with an X server.
//
// GW_EXPECT_DPI, when set, is the system DPI the run expects (the test script
// runs this binary a second time in a Wine prefix set to 144 DPI).

#include <gtest/gtest.h>
#include <shobjidl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "applog_windows.h"
#include "appsettings_windows.h"
#include "clipboard_test_util.h"
#include "clipboard_windows.h"
#include "enricher/crawl/engine.h"
#include "enricher/run/journal_format.h"
#include "enricher/run/run_folder.h"
#include "enricher/model/settings.h"
#include "main_windows.h"
#include "mnemonic.h"
#include "page_home.h"
#include "page_misc.h"
#include "page_results.h"
#include "pages.h"
#include "runstate_windows.h"
#include "startup_windows.h"
#include "ui_controls.h"
#include "ui_theme.h"
#include "vlist_windows.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

fs::path dataDir() { return fs::temp_directory_path() / ("gw-ui-test-" + std::to_string(GetCurrentProcessId())); }

// The control that had the focus right after the window was made.
HWND focusAtStart = nullptr;

// Builds the main window the way start-up does, once per process.
class frameEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    fs::create_directories(dataDir());
    _putenv_s("GLEANWRIGHT_DATA_DIR", dataDir().string().c_str());
    _putenv_s("GLEANWRIGHT_TEST_HOOKS", "1");
    findExeDir();
    initCommonControls();
    initDPI();
    initFont();
    appSettings = enricher::LoadSettings(enricher::DataDir(), defaultResultsDir);
    appSettings.Theme = "dark";  // so the theme tests start from the dark theme
    appSettings.OutputDir = (dataDir() / "results").string();
    applyThemeName(appSettings.Theme);
    ASSERT_NE(createMainWindow(), nullptr);
    focusAtStart = GetFocus();
    pump();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dataDir(), ec);
  }

  // Delivers whatever the window has queued (paints, posted messages).
  static void pump() {
    msgT m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(m.wParam));
        break;
      }
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
};

RECT childRect(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  MapWindowPoints(HWND_DESKTOP, mainHwnd, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

void click(int id, int code = BN_CLICKED) {
  SendMessageW(mainHwnd, WM_COMMAND, MAKEWPARAM(id, code), 0);
}

void setClientSize(int w, int h) {
  RECT r{0, 0, w, h};
  AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
  SetWindowPos(mainHwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
}

// ---- text at the platform boundary -------------------------------------

TEST(Utf, PlatformBufferAtTheBoundary) {
  u16 empty("");
  ASSERT_NE(empty.get(), nullptr);
  EXPECT_EQ(empty.get()[0], L'\0');
  EXPECT_EQ(u16(std::string("x\0", 2)).get(), nullptr);
  u16 text("Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(std::wstring(text.get()), L"Grüße");
  EXPECT_EQ(text.size(), 5u);
  const wchar_t wide[] = L"ab\0cd";
  EXPECT_EQ(fromWide(wide, 5), "ab");
  EXPECT_EQ(fromWide(nullptr), "");
}

TEST(Toolkit, ParseNum) {
  struct c {
    const char* text;
    int64_t def, lo, hi, want;
  };
  const c cases[] = {
      {"  42  ", 8, 1, 100, 42},
      {"", 8, 1, 100, 8},
      {"abc", 8, 1, 100, 8},
      {"12x", 8, 1, 100, 8},
      {"99999999999999999999", 8, 1, 100, 8},
      {"", 500, 1, 100, 500},  // the default is not clamped
      {"-5", 8, 1, 100, 1},
      {"+7", 8, 1, 100, 7},
      {"+", 8, 1, 100, 8},
      {"+-3", 8, 1, 100, 8},
      {"250000", 8, 1, 100000, 100000},
      {"\t9\r\n", 8, 1, 100, 9},
  };
  for (const auto& t : cases) EXPECT_EQ(parseNum(t.text, t.def, t.lo, t.hi), t.want) << '"' << t.text << '"';
}

TEST(Toolkit, ScaleAndSystemDpi) {
  const int saved = uiDPI;
  const std::pair<int, int> cases[] = {{96, 10}, {120, 12}, {144, 15}};
  for (auto [dpi, want] : cases) {
    uiDPI = dpi;
    EXPECT_EQ(scale(10), want) << dpi;
  }
  uiDPI = saved;
  EXPECT_EQ(dpiFromSystem(72), 96);
  EXPECT_EQ(dpiFromSystem(600), 96);
  EXPECT_EQ(dpiFromSystem(96), 96);
  EXPECT_EQ(dpiFromSystem(480), 480);
  EXPECT_EQ(dpiFromSystem(144), 144);
}

TEST(Toolkit, SystemDpiAndFont) {
  const char* want = std::getenv("GW_EXPECT_DPI");
  EXPECT_EQ(uiDPI, want ? std::atoi(want) : 96);
  ASSERT_NE(uiFont, nullptr);
  LOGFONTW lf{};
  ASSERT_GT(GetObjectW(uiFont, sizeof(lf), &lf), 0);
  EXPECT_EQ(lf.lfHeight, -(uiDPI * 9 / 72));
  EXPECT_EQ(std::wstring(lf.lfFaceName), L"Segoe UI");
}

TEST(Toolkit, ControlTextAndGeometry) {
  HWND edit = createCtrlEx(WS_EX_CLIENTEDGE, "EDIT", "start", ES_AUTOHSCROLL, 0, 0, 50, 20, mainHwnd, 0, hInst);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(getText(edit), "start");
  setText(edit, "Stra\xC3\x9F" "e \xF0\x9F\x98\x80");
  EXPECT_EQ(getText(edit), "Stra\xC3\x9F" "e \xF0\x9F\x98\x80");
  setText(edit, std::string("a\0b", 3));
  EXPECT_EQ(getText(edit), "");
  setText(edit, "  42 ");
  EXPECT_EQ(getNum(edit, 8, 1, 100), 42);
  setNum(edit, -17);
  EXPECT_EQ(getText(edit), "-17");

  move(edit, 5, 6, -10, 30);
  RECT r = childRect(edit);
  EXPECT_EQ(r.right - r.left, 0);
  EXPECT_EQ(r.bottom - r.top, 30);
  move(edit, 5, 6, 40, -1);
  r = childRect(edit);
  EXPECT_EQ(r.right - r.left, 40);
  EXPECT_EQ(r.bottom - r.top, 0);
  EXPECT_EQ(SendMessageW(edit, WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(uiFont));

  // Null handles are accepted.
  setText(nullptr, "x");
  move(nullptr, 0, 0, 1, 1);
  EXPECT_EQ(getText(nullptr), "");
  DestroyWindow(edit);
}

TEST(Toolkit, ComboAndCheck) {
  HWND combo = createCtrl("COMBOBOX", "", CBS_DROPDOWNLIST, 0, 0, 100, 200, mainHwnd, 0, hInst);
  EXPECT_EQ(comboGet(combo), -1);
  comboAdd(combo, "All");
  comboAdd(combo, "Has Email");
  comboSet(combo, 1);
  EXPECT_EQ(comboGet(combo), 1);
  DestroyWindow(combo);

  HWND box = createCtrl("BUTTON", "check", BS_AUTO3STATE, 0, 0, 100, 20, mainHwnd, 0, hInst);
  EXPECT_FALSE(getCheck(box));
  setCheck(box, true);
  EXPECT_TRUE(getCheck(box));
  SendMessageW(box, BM_SETCHECK, BST_INDETERMINATE, 0);
  EXPECT_FALSE(getCheck(box));
  setCheck(box, false);
  EXPECT_FALSE(getCheck(box));
  DestroyWindow(box);
}

TEST(Clipboard, RoundTripAndRefusals) {
  const std::string text = "example.com\tinfo@example.com\t\xE2\x98\x8E +49 30 1234\t\xF0\x9F\x98\x80";
  ASSERT_TRUE(copyToClipboard(text));
  EXPECT_EQ(clipboardText(), text);

  // Neither the empty text nor one with a NUL byte touches the clipboard.
  EXPECT_FALSE(copyToClipboard(""));
  EXPECT_FALSE(copyToClipboard(std::string("a\0b", 3)));
  EXPECT_EQ(clipboardText(), text);
}

TEST(Toolkit, AppIconsFromResources) {
  const appIconPair icons = loadAppIcons(GetModuleHandleW(nullptr));
  ASSERT_NE(icons.large, nullptr);
  EXPECT_NE(icons.sm, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icons.large, &info));
  BITMAP bm{};
  GetObjectW(info.hbmColor, sizeof(bm), &bm);
  EXPECT_EQ(bm.bmWidth, GetSystemMetrics(SM_CXICON));
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  // Every image size of both groups is present.
  for (int id : {2, 32512}) {
    for (int size : {16, 32, 48, 256}) {
      HANDLE img = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, 0);
      EXPECT_NE(img, nullptr) << id << " " << size;
      if (img) DestroyIcon(static_cast<HICON>(img));
    }
  }
}

// While a file or folder dialog is open, a thread timer (its messages come
// through the dialog's own loop) notes modalDepth and the dialog's caption,
// then cancels the dialog.
struct dialogProbe {
  static inline int depth = -1;
  static inline std::string caption;
  static BOOL CALLBACK findDialog(HWND h, LPARAM out) {
    wchar_t cls[16] = {};
    GetClassNameW(h, cls, 16);
    if (h != mainHwnd && IsWindowVisible(h) && std::wstring(cls) == L"#32770") {
      *reinterpret_cast<HWND*>(out) = h;
      return FALSE;
    }
    return TRUE;
  }
  static void CALLBACK tick(HWND, UINT, UINT_PTR id, DWORD) {
    HWND dlg = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), findDialog, reinterpret_cast<LPARAM>(&dlg));
    if (dlg == nullptr) return;
    KillTimer(nullptr, id);
    timer = 0;
    depth = gleanwright::modalDepth.load();
    caption = getText(dlg);
    PostMessageW(dlg, WM_COMMAND, answer, 0);
  }
  static inline WPARAM answer = IDCANCEL;
  static inline UINT_PTR timer = 0;
  // The next dialog is answered with button (IDCANCEL, or IDOK to accept it).
  static void arm(WPARAM button = IDCANCEL) {
    depth = -1;
    caption.clear();
    answer = button;
    timer = SetTimer(nullptr, 0, 200, tick);
  }
  // No dialog came: the next one is not answered.
  static void disarm() {
    if (timer != 0) KillTimer(nullptr, timer);
    timer = 0;
  }
};

TEST(Toolkit, CancelledDialogsReturnNothingAndCloseTheirCount) {
  const int before = gleanwright::modalDepth.load();
  dialogProbe::arm();
  const std::string path = fileDialog(mainHwnd, "Select domain list (.txt / .csv)",
                                      "Text & CSV (*.txt;*.csv)\0*.txt;*.csv\0All files (*.*)\0*.*\0\0"sv,
                                      "list.txt", "txt");
  EXPECT_EQ(path, "");
  EXPECT_EQ(dialogProbe::depth, before + 1);
  EXPECT_EQ(dialogProbe::caption, "Select domain list (.txt / .csv)");
  EXPECT_EQ(gleanwright::modalDepth.load(), before);

  dialogProbe::arm();
  EXPECT_EQ(chooseFolder(mainHwnd, "Choose results output folder"), "");
  EXPECT_EQ(dialogProbe::depth, before + 1);
  EXPECT_EQ(gleanwright::modalDepth.load(), before);
}

// The folder browser opens at the folder it is given: accepted as it opens,
// it returns that folder.
TEST(Toolkit, FolderBrowserOpensAtTheStartFolder) {
  // Not below the profile's hidden AppData, which the browser's tree does not
  // descend into.
  const fs::path start = fs::path("C:\\") / ("gw-ui-test-" + std::to_string(GetCurrentProcessId())) / "start here";
  fs::create_directories(start);
  dialogProbe::arm(IDOK);
  const std::string got = chooseFolder(mainHwnd, "Choose results output folder", start.string());
  ASSERT_FALSE(got.empty());
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(fs::u8path(got), start, ec)) << got;
  fs::remove_all(start.parent_path(), ec);
}

// ---- virtual list --------------------------------------------------------

class VList : public ::testing::Test {
 protected:
  static vlist* list() {
    static vlist* l = [] {
      vlist* v = newVList(mainHwnd, hInst, 999,
                          {{"A", 300}, {"B", 300, true}, {"Fill", 100, false, true}},
                          [](int row, int col) { return "r" + std::to_string(row) + "c" + std::to_string(col); });
      hide(v->h);
      return v;
    }();
    return l;
  }
  void SetUp() override {
    list()->click = nullptr;
    list()->dbl = nullptr;
    list()->onCopy = nullptr;
    list()->setCount(5, true);
    select(-1);
    setCtrl(false);
  }
  void TearDown() override { setCtrl(false); }

  static void select(int row) {
    LVITEMW it{};
    it.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    it.state = row >= 0 ? LVIS_SELECTED | LVIS_FOCUSED : 0;
    SendMessageW(list()->h, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&it));
  }
  static void setCtrl(bool down) {
    BYTE keys[256];
    GetKeyboardState(keys);
    keys[VK_CONTROL] = down ? 0x80 : 0;
    SetKeyboardState(keys);
  }
  static std::wstring dispText(int row, int col, int cap) {
    std::vector<wchar_t> buf(static_cast<size_t>(cap) + 4, L'#');
    NMLVDISPINFOW info{};
    info.hdr.hwndFrom = list()->h;
    info.hdr.code = LVN_GETDISPINFOW;
    info.item.mask = LVIF_TEXT;
    info.item.iItem = row;
    info.item.iSubItem = col;
    info.item.pszText = buf.data();
    info.item.cchTextMax = cap;
    EXPECT_EQ(SendMessageW(mainHwnd, WM_NOTIFY, 999, reinterpret_cast<LPARAM>(&info)), 0);
    return std::wstring(buf.data());
  }
  static void notify(UINT code, int item = -1, int sub = 0, WORD vkey = 0) {
    if (code == static_cast<UINT>(LVN_KEYDOWN)) {
      NMLVKEYDOWN k{};
      k.hdr.hwndFrom = list()->h;
      k.hdr.code = code;
      k.wVKey = vkey;
      SendMessageW(mainHwnd, WM_NOTIFY, 999, reinterpret_cast<LPARAM>(&k));
      return;
    }
    NMITEMACTIVATE a{};
    a.hdr.hwndFrom = list()->h;
    a.hdr.code = code;
    a.iItem = item;
    a.iSubItem = sub;
    SendMessageW(mainHwnd, WM_NOTIFY, 999, reinterpret_cast<LPARAM>(&a));
  }
};

TEST_F(VList, CellTextThroughNotifications) {
  EXPECT_EQ(dispText(2, 1, 64), L"r2c1");
  EXPECT_EQ(dispText(5, 0, 64), L"");   // at count: the data shrank before setCount
  EXPECT_EQ(dispText(-1, 0, 64), L"");
  EXPECT_EQ(dispText(3, 2, 3), L"r3");  // cut to cchTextMax - 1 and terminated
}

TEST_F(VList, WriteDispText) {
  wchar_t buf[8];
  NMLVDISPINFOW info{};
  auto run = [&](std::string_view text, int cap) {
    std::fill(std::begin(buf), std::end(buf), L'#');
    info.item.pszText = buf;
    info.item.cchTextMax = cap;
    writeDispText(&info, text);
    return std::wstring(buf, 8);
  };
  EXPECT_EQ(run("abc", 8).substr(0, 4), std::wstring(L"abc\0", 4));
  EXPECT_EQ(run("abcdefgh", 4), std::wstring(L"abc\0####", 8));
  EXPECT_EQ(run("\xF0\x9F\x98\x80z", 2)[1], L'\0');  // a pair may be split
  EXPECT_EQ(run(std::string("a\0b", 3), 8), std::wstring(8, L'#'));
  EXPECT_EQ(run("abc", 0), std::wstring(8, L'#'));
  info.item.pszText = nullptr;
  info.item.cchTextMax = 8;
  writeDispText(&info, "abc");  // no buffer: nothing to do, no crash
}

TEST_F(VList, CopyClickAndDoubleClick) {
  std::vector<std::string> seen;
  list()->onCopy = [&](int r) { seen.push_back("copy " + std::to_string(r)); };
  list()->dbl = [&](int r) { seen.push_back("dbl " + std::to_string(r)); };
  list()->click = [&](int r, int c) { seen.push_back("click " + std::to_string(r) + "," + std::to_string(c)); };

  setCtrl(true);
  notify(LVN_KEYDOWN, -1, 0, 'C');  // Ctrl+C with no selection
  notify(NM_DBLCLK, 2);             // double click with no selection
  select(3);
  EXPECT_EQ(list()->selected(), 3);
  notify(LVN_KEYDOWN, -1, 0, 'C');  // Ctrl+C on row 3
  notify(LVN_KEYDOWN, -1, 0, 'X');
  setCtrl(false);
  notify(LVN_KEYDOWN, -1, 0, 'C');  // C alone
  notify(NM_DBLCLK, -1);            // below the rows: acts on the selected row
  notify(NM_CLICK, -1, 2);          // beside the rows
  notify(NM_CLICK, 5, 2);           // at count
  notify(NM_CLICK, 1, 2);
  const std::vector<std::string> want = {"copy 3", "dbl 3", "click 1,2"};
  EXPECT_EQ(seen, want);

  // A selected row beyond the count is no selection.
  list()->setCount(3, false);
  EXPECT_EQ(list()->selected(), -1);
}

TEST_F(VList, CountAndFillColumn) {
  SendMessageW(list()->h, LVM_SETITEMCOUNT, 9, 0);
  list()->setCount(5, false);  // equal to count: nothing is sent
  EXPECT_EQ(SendMessageW(list()->h, LVM_GETITEMCOUNT, 0, 0), 9);
  list()->setCount(5, true);
  EXPECT_EQ(SendMessageW(list()->h, LVM_GETITEMCOUNT, 0, 0), 5);

  list()->fitFill(500);  // the fixed columns alone are 600 wide
  EXPECT_EQ(SendMessageW(list()->h, LVM_GETCOLUMNWIDTH, 2, 0), scale(120));
  list()->fitFill(scale(600) + scale(26) + 400);
  EXPECT_EQ(SendMessageW(list()->h, LVM_GETCOLUMNWIDTH, 2, 0), 400);
  EXPECT_EQ(SendMessageW(list()->h, LVM_GETCOLUMNWIDTH, 0, 0), scale(300));

  LVCOLUMNW col{};
  col.mask = LVCF_FMT;
  SendMessageW(list()->h, LVM_GETCOLUMNW, 1, reinterpret_cast<LPARAM>(&col));
  EXPECT_EQ(col.fmt & LVCFMT_JUSTIFYMASK, LVCFMT_RIGHT);
  EXPECT_EQ(findVList(list()->h), list());
  EXPECT_EQ(findVList(mainHwnd), nullptr);
}

// ---- the frame -------------------------------------------------------------

TEST(Frame, WindowIdentityAndPlacement) {
  wchar_t cls[64] = {};
  GetClassNameW(mainHwnd, cls, 64);
  EXPECT_EQ(fromWide(cls), "OrrinvaleGleanwrightMain");
  EXPECT_EQ(getText(mainHwnd), "Orrinvale Gleanwright v1.0.0.0");

  const windowPlacement p = mainWindowPlacement(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(p.w, uiDPI == 144 ? 1710 : 1140);
  EXPECT_EQ(p.h, uiDPI == 144 ? 1110 : 740);

  const int saved = uiDPI;
  struct c {
    int dpi, sw, sh;
    windowPlacement want;
  };
  const c cases[] = {
      {96, 1920, 1080, {390, 170, 1140, 740}},
      {96, 1000, 1080, {20, 170, 1140, 740}},  // narrower than the window
      {96, 1920, 700, {390, 20, 1140, 740}},
      {144, 1920, 1200, {105, 45, 1710, 1110}},
      {120, 1141, 741, {20, 20, 1425, 925}},  // 1200/96 truncates; both halves negative
  };
  for (const auto& t : cases) {
    uiDPI = t.dpi;
    const windowPlacement got = mainWindowPlacement(t.sw, t.sh);
    EXPECT_EQ(got.x, t.want.x) << t.dpi << " " << t.sw;
    EXPECT_EQ(got.y, t.want.y) << t.dpi << " " << t.sh;
    EXPECT_EQ(got.w, t.want.w);
    EXPECT_EQ(got.h, t.want.h);
  }
  uiDPI = saved;

  // The system caps a new window at its largest tracking size (about the
  // screen), which a 144 DPI window exceeds on a small screen.
  RECT wr{};
  GetWindowRect(mainHwnd, &wr);
  EXPECT_EQ(wr.right - wr.left, std::min(scale(1140), GetSystemMetrics(SM_CXMAXTRACK)));
  EXPECT_EQ(wr.bottom - wr.top, std::min(scale(740), GetSystemMetrics(SM_CYMAXTRACK)));
  EXPECT_TRUE(IsWindowVisible(mainHwnd));
}

// Positions of the navigation bar at this process's DPI.
void expectNavBar(int clientW) {
  const int m = scale(10), w = scale(96), b = scale(30), g = scale(6);
  for (int i = 0; i < 4; ++i) {
    const RECT r = childRect(pageButtons[i]);
    EXPECT_EQ(r.left, m + i * (w + g)) << i;
    EXPECT_EQ(r.top, m) << i;
    EXPECT_EQ(r.right - r.left, w) << i;
    EXPECT_EQ(r.bottom - r.top, b) << i;
  }
  const RECT t = childRect(themeButton);
  EXPECT_EQ(t.left, clientW - m - scale(108));
  EXPECT_EQ(t.right - t.left, scale(108));
  EXPECT_EQ(t.top, m);
}

TEST(Frame, LayoutOfTheNavigationBar) {
  setClientSize(scale(1000), scale(600));
  RECT rc{};
  GetClientRect(mainHwnd, &rc);
  expectNavBar(rc.right);
  // The figures the layout is written with.
  const RECT home = childRect(pageButtons[0]), logs = childRect(pageButtons[3]);
  if (uiDPI == 96) {
    EXPECT_EQ(home.left, 10);
    EXPECT_EQ(logs.left, 316);
    EXPECT_EQ(logs.right - logs.left, 96);
  } else if (uiDPI == 144) {
    EXPECT_EQ(home.left, 15);
    EXPECT_EQ(logs.left, 474);
    EXPECT_EQ(logs.right - logs.left, 144);
    EXPECT_EQ(logs.bottom - logs.top, 45);
  }
  // The pages get the content rectangle below the bar: the Home prompt line
  // is 20 high and the input box follows 4 below it.
  const RECT input = childRect(GetDlgItem(mainHwnd, 201));
  EXPECT_EQ(input.left, scale(10));
  EXPECT_EQ(input.top, scale(10) + scale(30) + scale(8) + scale(20) + scale(4));
  EXPECT_EQ(input.right, rc.right - scale(10));
}

TEST(Frame, LayoutAt144DpiOnTheSameWindow) {
  const int saved = uiDPI;
  uiDPI = 144;
  layoutAll();
  RECT rc{};
  GetClientRect(mainHwnd, &rc);
  const RECT r = childRect(pageButtons[1]);
  EXPECT_EQ(r.left, 15 + 144 + 9);
  EXPECT_EQ(r.top, 15);
  EXPECT_EQ(r.right - r.left, 144);
  EXPECT_EQ(r.bottom - r.top, 45);
  expectNavBar(rc.right);
  uiDPI = saved;
  layoutAll();
  expectNavBar(rc.right);
}

// The scaled sum of 96-DPI lengths, each scaled on its own as the layouts do.
int sumScaled(std::initializer_list<int> lengths) {
  int sum = 0;
  for (int n : lengths) sum += scale(n);
  return sum;
}

// The controls of the main window in creation order (which is also their
// z-order among siblings): the navigation bar, then Home (17), Results (9),
// Settings (14) and Logs (3).
std::vector<HWND> childrenInCreationOrder() {
  std::vector<HWND> out;
  for (HWND c = GetWindow(mainHwnd, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) out.push_back(c);
  return out;
}

TEST(Frame, PageLayouts) {
  const int m = scale(10);
  const int top = m + scale(30) + scale(8);
  setClientSize(scale(1000), scale(500) + top + m);
  // Content heights below, at and above the Home page's switch to the tall
  // input box, the first one so short that the live list keeps its minimum.
  // The window has a minimum size above the first, so the pages are laid out
  // into each content rectangle directly.
  for (int wantH : {scale(300), scale(420), scale(500)}) {
    SCOPED_TRACE("content height " + std::to_string(wantH));
    RECT rc{};
    GetClientRect(mainHwnd, &rc);
    const int x0 = m, y0 = top, W = rc.right - 2 * m, H = wantH;
    layoutHomePage(x0, y0, W, H);
    layoutResultsPage(x0, y0, W, H);
    layoutMiscPages(x0, y0, W, H);
    const std::vector<HWND> all = childrenInCreationOrder();
    ASSERT_GE(all.size(), 5u + 17 + 9 + 14 + 3);
    struct box {
      int x, y, w, h;
    };
    auto check = [&](size_t index, box want, const char* what) {
      const RECT r = childRect(all[index]);
      EXPECT_EQ(r.left, want.x) << what;
      EXPECT_EQ(r.top, want.y) << what;
      EXPECT_EQ(r.right - r.left, want.w) << what;
      if (want.h >= 0) {
        EXPECT_EQ(r.bottom - r.top, want.h) << what;
      }
    };
    auto s = scale;

    // Home. A label is as wide as the table says, or as its text when the
    // font is wider.
    const size_t home = 5;
    const int inputH = H < s(420) ? s(110) : s(155);
    EXPECT_EQ(inputH, wantH < s(420) ? s(110) : s(155));
    const int y1 = y0 + sumScaled({20, 4});
    const int r1 = y1 + inputH + s(8);
    const int lw = labelWidth(all[home + 4], 56), lp = labelWidth(all[home + 6], 68);
    const int a = x0 + sumScaled({90, 6, 88, 12});
    const int b = a + lw + sumScaled({12, 56});
    const int c = b + lp + sumScaled({12, 44});
    const int r2 = r1 + sumScaled({28, 6});
    const int st = x0 + sumScaled({130, 6, 140, 6, 100, 6, 84, 12});
    const int l = r2 + sumScaled({28, 8});
    const std::pair<box, const char*> homeBoxes[17] = {
        {{x0, y0, W, s(20)}, "prompt"},
        {{x0, y1, W, inputH}, "input"},
        {{x0, r1, s(90), s(28)}, "Load File..."},
        {{x0 + sumScaled({90, 6}), r1, s(88), s(28)}, "Clear Input"},
        {{a, r1 + s(5), lw, s(20)}, "workers label"},
        {{a + lw, r1 + s(2), s(56), s(24)}, "workers"},
        {{b, r1 + s(5), lp, s(20)}, "pages label"},
        {{b + lp, r1 + s(2), s(44), s(24)}, "pages"},
        {{c, r1, s(104), s(28)}, "Start Enrich"},
        {{c + sumScaled({6, 104}), r1, s(74), s(28)}, "Pause"},
        {{c + sumScaled({6, 104, 6, 74}), r1, s(66), s(28)}, "Stop"},
        {{x0, r2, s(130), s(28)}, "Retry Unreachable"},
        {{x0 + sumScaled({130, 6}), r2, s(140), s(28)}, "Open Results Folder"},
        {{st, r2 + s(5), x0 + W - st, s(20)}, "status line"},
        {{x0 + sumScaled({130, 6, 140, 6}), r2, s(100), s(28)}, "Copy Selected"},
        {{x0 + sumScaled({130, 6, 140, 6, 100, 6}), r2, s(84), s(28)}, "Open URL"},
        {{x0, l, W, std::max(s(120), y0 + H - l)}, "live list"},
    };
    for (size_t i = 0; i < 17; ++i) check(home + i, homeBoxes[i].first, homeBoxes[i].second);
    if (wantH == scale(300)) {
      EXPECT_GT(l + s(120), y0 + H) << "the list keeps its minimum height";
    }
    EXPECT_EQ(getText(all[home + 6]), "Max pages:");
    EXPECT_EQ(GetDlgCtrlID(all[home + 16]), 211);

    // Results. The filter box's height includes its dropped-down list, which
    // its window rectangle does not show.
    const size_t results = home + 17;
    const int lf = labelWidth(all[results], 42), ls = labelWidth(all[results + 2], 52);
    const int f = x0 + lf;
    const int sx = f + sumScaled({126, 12});
    const int cx = sx + ls + sumScaled({12, 210});
    const int o = cx + sumScaled({6, 84, 6, 84});
    const int r = o + sumScaled({140, 6});
    const int n = r + sumScaled({90, 12});
    const std::pair<box, const char*> resultBoxes[10] = {
        {{x0, y0 + s(5), lf, s(20)}, "filter label"},
        {{f, y0 + s(1), s(126), -1}, "filter box"},
        {{sx, y0 + s(5), ls, s(20)}, "search label"},
        {{sx + ls, y0 + s(2), s(210), s(24)}, "search box"},
        {{cx, y0, s(84), s(28)}, "Copy Row"},
        {{cx + sumScaled({6, 84}), y0, s(84), s(28)}, "Open URL"},
        {{o, y0, s(140), s(28)}, "Open Results Folder"},
        {{r, y0, s(90), s(28)}, "Open Run..."},
        {{n, y0 + s(5), x0 + W - n, s(20)}, "count line"},
        {{x0, y0 + sumScaled({28, 8}), W, std::max(s(120), H - sumScaled({28, 10}))}, "results list"},
    };
    for (size_t i = 0; i < 10; ++i) check(results + i, resultBoxes[i].first, resultBoxes[i].second);
    EXPECT_EQ(GetDlgCtrlID(all[results + 9]), 306);

    // Settings: four label and edit rows, then the check box, the folder row,
    // Save and the note.
    const size_t settings = results + 10;
    auto row = [&](int k) { return y0 + s(6) + k * (s(26) + s(10)); };
    for (int k = 0; k < 4; ++k) {
      check(settings + 2 * k, {x0, row(k) + s(3), s(360), s(26)}, "setting label");
      check(settings + 2 * k + 1, {x0 + sumScaled({360, 10}), row(k), s(100), s(26)}, "setting edit");
    }
    const int t = row(5) + s(22);
    const int u = t + sumScaled({26, 10, 10});
    check(settings + 8, {x0, row(4), s(460), s(26)}, "retry box");
    check(settings + 9, {x0, row(5), W, s(20)}, "output folder label");
    check(settings + 10, {x0, t, W - s(100), s(26)}, "output folder");
    check(settings + 11, {x0 + W - s(92), t - s(1), s(92), sumScaled({26, 2})}, "Browse...");
    check(settings + 12, {x0, u, s(124), s(30)}, "Save Settings");
    check(settings + 13, {x0, u + s(40), W, s(24)}, "note");
    EXPECT_EQ(GetDlgCtrlID(all[settings + 12]), 408);

    // Logs.
    const size_t logs = settings + 14;
    check(logs, {x0, y0, s(130), s(28)}, "Open Logs Folder");
    check(logs + 1, {x0 + s(138), y0, s(100), s(28)}, "Copy Logs");
    check(logs + 2, {x0, y0 + sumScaled({28, 8}), W, H - sumScaled({28, 10})}, "log view");
    EXPECT_EQ(GetDlgCtrlID(all[logs + 2]), 501);

    // The figures the two button rows and the Results bar are written with.
    if (uiDPI == 96) {
      std::vector<int> got;
      for (size_t i : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15}) got.push_back(childRect(all[home + i]).left - x0);
      EXPECT_EQ(got, (std::vector<int>{0, 96, 196, 252, 320, 388, 444, 554, 634, 0, 136, 282, 388}));
      EXPECT_EQ(st - x0, 484);
      got.clear();
      for (size_t i = 0; i < 9; ++i) got.push_back(childRect(all[results + i]).left - x0);
      EXPECT_EQ(got, (std::vector<int>{0, 42, 180, 232, 454, 544, 634, 780, 882}));
    }
  }
  layoutAll();
}

// Class, id, style bits, client edge and caption of every control, in
// creation order (which is the Tab order).
TEST(Frame, ControlsOfThePages) {
  struct want {
    const char* cls;
    int id;
    DWORD style;  // bits that must be set; for buttons and statics also the type
    bool edge;
    const char* text;  // null: not fixed at creation
  };
  constexpr DWORD tab = WS_TABSTOP;
  const want controls[] = {
      {"Button", 101, tab, false, "Home"},
      {"Button", 102, tab, false, "Results"},
      {"Button", 103, tab, false, "Settings"},
      {"Button", 104, tab, false, "Logs"},
      {"Button", 105, tab, false, nullptr},
      // Home
      {"Static", 0, 0, false,
       "Paste domains, URLs, emails, or CSV lines (one or many per line \xE2\x80\x94 duplicates removed "
       "automatically):"},
      {"Edit", 201, 0x00211044, true, nullptr},
      {"Button", 202, tab, false, "Load File..."},
      {"Button", 203, tab, false, "Clear Input"},
      {"Static", 0, 0, false, "Workers:"},
      {"Edit", 209, 0x12000, true, nullptr},
      {"Static", 0, 0, false, "Max pages:"},
      {"Edit", 210, 0x12000, true, nullptr},
      {"Button", 204, tab, false, "Start Enrich"},
      {"Button", 205, tab, false, nullptr},
      {"Button", 206, tab, false, "Stop"},
      {"Button", 207, tab, false, "Retry Unreachable"},
      {"Button", 208, tab, false, "Open Results Folder"},
      {"Static", 0, 0, false, nullptr},
      {"Button", 212, tab, false, "Copy Selected"},
      {"Button", 213, tab, false, "Open URL"},
      {"SysListView32", 211, 0x0021100D, true, ""},
      // Results
      {"Static", 0, 0, false, "Filter:"},
      {"ComboBox", 301, 0x00210003, false, nullptr},
      {"Static", 0, 0, false, "Search:"},
      {"Edit", 302, 0x10080, true, nullptr},
      {"Button", 303, tab, false, "Copy Row"},
      {"Button", 304, tab, false, "Open URL"},
      {"Button", 305, tab, false, "Open Results Folder"},
      {"Button", 307, tab, false, "Open Run..."},
      {"Static", 0, 0, false, nullptr},
      {"SysListView32", 306, 0x0021100D, true, ""},
      // Settings
      {"Static", 0, 0, false, "Default workers (any positive number >= 1, no cap):"},
      {"Edit", 401, ES_NUMBER | tab, true, nullptr},
      {"Static", 0, 0, false, "Max pages per domain (1 - 12, default 4):"},
      {"Edit", 402, ES_NUMBER | tab, true, nullptr},
      {"Static", 0, 0, false, "Per-request HTTP timeout in seconds (3 - 60, default 12):"},
      {"Edit", 403, ES_NUMBER | tab, true, nullptr},
      {"Static", 0, 0, false, "CPU Limit % (0 = unlimited, 10 - 95 = soft pacing):"},
      {"Edit", 404, ES_NUMBER | tab, true, nullptr},
      {"Button", 405, BS_AUTOCHECKBOX | tab, false, "Automatically retry temporary 429 / 502 / 503 / 504 responses"},
      {"Static", 0, 0, false, "Results output folder (each run creates an isolated subfolder):"},
      {"Edit", 406, ES_AUTOHSCROLL | tab, true, nullptr},
      {"Button", 407, tab, false, "Browse..."},
      {"Button", 408, tab, false, "Save Settings"},
      {"Static", 0, 0, false, "Multi-instance safe: you can run multiple copies of this app at the same time."},
      // Logs
      {"Button", 502, tab, false, "Open Logs Folder"},
      {"Button", 503, tab, false, "Copy Logs"},
      {"Edit", 501, ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL | WS_HSCROLL, true, nullptr},
  };
  const std::vector<HWND> all = childrenInCreationOrder();
  ASSERT_GE(all.size(), std::size(controls));
  for (size_t i = 0; i < std::size(controls); ++i) {
    const want& w = controls[i];
    HWND h = all[i];
    SCOPED_TRACE("control " + std::to_string(i) + " id " + std::to_string(w.id));
    wchar_t cls[64] = {};
    GetClassNameW(h, cls, 64);
    EXPECT_EQ(lstrcmpiW(cls, u16(w.cls)), 0) << fromWide(cls);
    EXPECT_EQ(GetDlgCtrlID(h), w.id);
    const auto style = static_cast<DWORD>(GetWindowLongW(h, GWL_STYLE));
    // List views and combo boxes take WS_VSCROLL out of their own style and
    // show the bar as their content needs it.
    const std::string_view cn(w.cls);
    const DWORD kept = cn == "SysListView32" || cn == "ComboBox" ? w.style & ~static_cast<DWORD>(WS_VSCROLL) : w.style;
    EXPECT_EQ(style & kept, kept) << std::hex << style;
    EXPECT_TRUE(style & WS_CHILD);
    // Only the controls written with a tab stop have one.
    EXPECT_EQ((style & WS_TABSTOP) != 0, (w.style & WS_TABSTOP) != 0) << std::hex << style;
    if (cn == "Button") {
      EXPECT_EQ(style & BS_TYPEMASK, w.style & BS_TYPEMASK);
    } else if (cn == "Static") {
      // One line each: a label never wraps onto a line the layout has no room for.
      EXPECT_EQ(style & SS_TYPEMASK, static_cast<DWORD>(SS_LEFTNOWORDWRAP));
    }
    const auto ex = static_cast<DWORD>(GetWindowLongW(h, GWL_EXSTYLE));
    EXPECT_EQ((ex & WS_EX_CLIENTEDGE) != 0, w.edge);
    if (w.text != nullptr) {
      EXPECT_EQ(captionText(h), w.text);
    }
    EXPECT_EQ(SendMessageW(h, WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(uiFont));
  }

  // The filter names, "All" selected.
  HWND filter = GetDlgItem(mainHwnd, 301);
  std::vector<std::string> names;
  for (int i = 0; i < SendMessageW(filter, CB_GETCOUNT, 0, 0); ++i) {
    wchar_t buf[64] = {};
    SendMessageW(filter, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(buf));
    names.push_back(fromWide(buf));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"All", "Has Email", "Has Phone", "Has Form", "E-commerce", "Unreachable"}));
  EXPECT_EQ(comboGet(filter), 0);

  // Both lists' columns: titles in order, widths (the last one fills), all
  // left-aligned, and the list's extended styles.
  struct column {
    const char* title;
    int width;
  };
  const std::pair<int, std::vector<column>> lists[] = {
      {211, {{"Domain", 155}, {"Status", 72}, {"Emails", 200}, {"Phones", 135}, {"Contact Form / URL", 210}, {"Tech Stack", 0}}},
      {306,
       {{"Domain", 140}, {"Company", 125}, {"Business Emails", 170}, {"Role Emails", 150}, {"Phones", 125},
        {"WhatsApp / TG", 125}, {"Contact Form", 165}, {"Tech Stack", 0}}},
  };
  for (const auto& [id, cols] : lists) {
    SCOPED_TRACE("list " + std::to_string(id));
    HWND list = GetDlgItem(mainHwnd, id);
    EXPECT_EQ(SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0), 0x10021 | LVS_EX_INFOTIP);
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    EXPECT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), static_cast<LRESULT>(cols.size()));
    for (size_t c = 0; c < cols.size(); ++c) {
      wchar_t buf[64] = {};
      LVCOLUMNW col{};
      col.mask = LVCF_TEXT | LVCF_FMT;
      col.pszText = buf;
      col.cchTextMax = 64;
      ASSERT_TRUE(SendMessageW(list, LVM_GETCOLUMNW, c, reinterpret_cast<LPARAM>(&col)));
      EXPECT_EQ(fromWide(buf), cols[c].title);
      EXPECT_EQ(col.fmt & LVCFMT_JUSTIFYMASK, LVCFMT_LEFT);
      // The Home Status column is widened to show every failure note whole.
      if (id == 211 && c == 1) {
        EXPECT_GE(SendMessageW(list, LVM_GETCOLUMNWIDTH, c, 0), scale(cols[c].width));
      } else if (cols[c].width > 0) {
        EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, c, 0), scale(cols[c].width)) << cols[c].title;
      }
    }
  }
}

TEST(Frame, MinimisedClientAreaKeepsTheLayout) {
  const SIZE least = minClientSize();
  setClientSize(least.cx + 200, least.cy + 50);
  const RECT before = childRect(themeButton);
  // Minimised, the client area is 0 x 0: nothing is moved.
  ShowWindow(mainHwnd, SW_MINIMIZE);
  EXPECT_EQ(childRect(themeButton).left, before.left);
  ShowWindow(mainHwnd, SW_RESTORE);
  setClientSize(least.cx + 300, least.cy + 50);
  RECT rc{};
  GetClientRect(mainHwnd, &rc);
  expectNavBar(rc.right);
  EXPECT_NE(childRect(themeButton).left, before.left);
}

// Whether the system lets the window be as small as the layout asks (a 144
// DPI window on a small screen may not be).
bool screenHoldsTheMinimum() {
  RECT r{0, 0, minClientSize().cx, minClientSize().cy};
  AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongW(mainHwnd, GWL_STYLE)), FALSE, 0);
  return r.right - r.left <= GetSystemMetrics(SM_CXMAXTRACK) && r.bottom - r.top <= GetSystemMetrics(SM_CYMAXTRACK);
}

// At its smallest the window still shows every control of every page whole,
// and no one-line text is cut: Pause and Stop, the prompt, the status line
// with a run's figures, the count line, "Max pages:".
TEST(Frame, MinimumSizeKeepsEveryControlWhole) {
  if (!screenHoldsTheMinimum()) GTEST_SKIP() << "the screen is smaller than the window's minimum size";
  setClientSize(100, 100);
  RECT rc{};
  GetClientRect(mainHwnd, &rc);
  const SIZE least = minClientSize();
  EXPECT_EQ(rc.right, least.cx);
  EXPECT_EQ(rc.bottom, least.cy);
  const std::vector<HWND> all = childrenInCreationOrder();
  HWND status = all[5 + 13], count = all[5 + 17 + 7];
  const std::string statusText = getText(status), countText = getText(count);
  setText(status, "Running: 999/999 | OK: 999 | Emails: 999 | Phones: 999 | Forms: 999 | E-com: 999");
  setText(count, "99999 of 99999 domains");
  for (int tab = 0; tab < 4; ++tab) {
    click(101 + tab);
    for (HWND h : all) {
      if (!IsWindowVisible(h)) continue;
      const RECT r = childRect(h);
      const int id = GetDlgCtrlID(h);
      SCOPED_TRACE("tab " + std::to_string(tab) + " control " + std::to_string(id) + " " + getText(h));
      EXPECT_GE(r.left, 0);
      EXPECT_LE(r.right, rc.right);
      // The lists keep at least their minimum height inside the window.
      EXPECT_LE(id == 211 || id == 306 || id == 501 ? r.top + scale(120) : r.bottom, rc.bottom);
      wchar_t cls[16] = {};
      GetClassNameW(h, cls, 16);
      if (lstrcmpiW(cls, L"Static") == 0) {
        EXPECT_LE(textWidth(h, getText(h)), r.right - r.left);
      }
    }
  }
  click(101);
  setText(status, statusText);
  setText(count, countText);
  setClientSize(std::max<int>(least.cx, scale(1000)), std::max<int>(least.cy, scale(600)));
}

// After a resize, a maximise and a restore every control is painted at once:
// none is left with an update region to wait for a hover, and the
// background erase leaves the controls' rectangles alone.
TEST(Frame, ResizeRepaintsEveryControl) {
  EXPECT_TRUE(GetWindowLongW(mainHwnd, GWL_STYLE) & WS_CLIPCHILDREN);
  const SIZE least = minClientSize();
  auto expectAllPainted = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(GetUpdateRect(mainHwnd, nullptr, FALSE));
    HDC dc = GetDC(mainHwnd);
    int visible = 0;
    for (HWND h : childrenInCreationOrder()) {
      if (!IsWindowVisible(h)) continue;
      visible++;
      EXPECT_FALSE(GetUpdateRect(h, nullptr, FALSE)) << GetDlgCtrlID(h) << " " << getText(h);
      const RECT r = childRect(h);
      if (r.right > r.left && r.bottom > r.top) {
        EXPECT_FALSE(PtVisible(dc, (r.left + r.right) / 2, (r.top + r.bottom) / 2)) << GetDlgCtrlID(h);
      }
    }
    EXPECT_TRUE(PtVisible(dc, scale(10) / 2, scale(10) / 2)) << "the margin is the window's own";
    ReleaseDC(mainHwnd, dc);
    EXPECT_GE(visible, 14);
  };
  for (int tab : {0, 1}) {
    click(101 + tab);
    setClientSize(least.cx + 150, least.cy + 80);
    expectAllPainted("resized");
    setClientSize(least.cx + 40, least.cy + 10);
    expectAllPainted("resized smaller");
    ShowWindow(mainHwnd, SW_MAXIMIZE);
    expectAllPainted("maximised");
    ShowWindow(mainHwnd, SW_RESTORE);
    expectAllPainted("restored");
  }
  click(101);
  setClientSize(std::max<int>(least.cx, scale(1000)), std::max<int>(least.cy, scale(600)));
}

TEST(Frame, NavigationShowsExactlyOnePage) {
  // A representative control of each page, by its id.
  const int pageControl[4] = {201, 301, 401, 501};
  for (int tab : {1, 2, 3, 0}) {
    click(101 + tab, tab == 2 ? 0x1234 : BN_CLICKED);  // the code is not looked at
    EXPECT_EQ(activeTab, tab);
    for (int p = 0; p < 4; ++p) {
      HWND h = GetDlgItem(mainHwnd, pageControl[p]);
      ASSERT_NE(h, nullptr) << pageControl[p];
      EXPECT_EQ(IsWindowVisible(h) != FALSE, p == tab) << "tab " << tab << " control " << pageControl[p];
    }
  }
  for (HWND b : pageButtons) EXPECT_TRUE(IsWindowVisible(b));
  EXPECT_TRUE(IsWindowVisible(themeButton));
}

TEST(Frame, TabMovesBetweenTabStops) {
  SetForegroundWindow(mainHwnd);
  SetFocus(pageButtons[0]);
  ASSERT_EQ(GetFocus(), pageButtons[0]);
  msgT m{};
  m.hwnd = pageButtons[0];
  m.message = WM_KEYDOWN;
  m.wParam = VK_TAB;
  EXPECT_TRUE(IsDialogMessageW(mainHwnd, &m));
  EXPECT_EQ(GetFocus(), pageButtons[1]);
}

// ---- the keyboard ------------------------------------------------------------

void setModifiers(bool shift, bool ctrl) {
  BYTE keys[256];
  GetKeyboardState(keys);
  keys[VK_SHIFT] = shift ? 0x80 : 0;
  keys[VK_CONTROL] = ctrl ? 0x80 : 0;
  SetKeyboardState(keys);
}

int focusedId() { return GetFocus() ? GetDlgCtrlID(GetFocus()) : -1; }

// A key press as the message loop retrieves it, sent to the focused control.
void pressKey(WPARAM vk, bool shift = false, bool ctrl = false) {
  setModifiers(shift, ctrl);
  msgT down{};
  down.hwnd = GetFocus();
  down.message = WM_KEYDOWN;
  down.wParam = vk;
  routeMessage(down);
  msgT up = down;
  up.message = WM_KEYUP;
  routeMessage(up);
  setModifiers(false, false);
}

// Alt+letter as the message loop gets it: the key goes down with Alt held, its
// translation queues the system character, and the loop hands that to the
// dialog manager, which presses the button the letter marks.
void pressAlt(char letter) {
  BYTE keys[256];
  GetKeyboardState(keys);
  keys[VK_MENU] = 0x80;
  SetKeyboardState(keys);
  const auto vk = static_cast<WPARAM>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
  const auto scan = static_cast<LPARAM>(MapVirtualKeyW(static_cast<UINT>(vk), 0));
  msgT down{};
  down.hwnd = GetFocus() ? GetFocus() : mainHwnd;
  down.message = WM_SYSKEYDOWN;
  down.wParam = vk;
  down.lParam = 1 | (scan << 16) | (LPARAM{1} << 29);
  routeMessage(down);
  msgT m{};
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(m.wParam));
      break;
    }
    routeMessage(m);
  }
  msgT up = down;
  up.hwnd = GetFocus() ? GetFocus() : mainHwnd;
  up.message = WM_SYSKEYUP;
  up.lParam |= LPARAM{3} << 30;
  routeMessage(up);
  keys[VK_MENU] = 0;
  SetKeyboardState(keys);
}

// Every button of a page, the page bar's with them, has an Alt+letter key of
// its own, and so do the captions that change: Pause and Resume, either theme.
TEST(Keyboard, MnemonicsAreUniqueOnEveryPage) {
  for (int theme = 0; theme < 2; ++theme) {
    for (int tab = 0; tab < 4; ++tab) {
      click(idNavHome + tab);
      std::vector<std::string> captions;
      for (HWND c = GetWindow(mainHwnd, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        wchar_t cls[16] = {};
        GetClassNameW(c, cls, 16);
        if (IsWindowVisible(c) && lstrcmpiW(cls, L"Button") == 0) captions.push_back(getText(c));
        // Labels show an "&" of their text as such and take no key.
        if (lstrcmpiW(cls, L"Static") == 0) {
          EXPECT_TRUE(GetWindowLongW(c, GWL_STYLE) & SS_NOPREFIX) << getText(c);
        }
      }
      if (tab == 0) {
        const bool paused = getText(GetDlgItem(mainHwnd, idHomePause)) == pauseCaption(true);
        captions.push_back(pauseCaption(!paused));
      }
      EXPECT_GE(captions.size(), 7u) << "tab " << tab;
      std::vector<std::pair<char, std::string>> seen;
      for (const std::string& c : captions) {
        SCOPED_TRACE("tab " + std::to_string(tab) + " theme " + curTheme.name + " " + c);
        const char key = mnemonicOf(c);
        EXPECT_TRUE(key >= 'A' && key <= 'Z') << int(key);
        for (const auto& [k, other] : seen) EXPECT_NE(k, key) << "shared with " << other;
        seen.emplace_back(key, c);
      }
    }
    click(idThemeButton);
  }
  click(idNavHome);
}

// Alt+letter presses its button from wherever the focus is, the multi-line
// input box included; a disabled button's letter does nothing.
TEST(Keyboard, AltLetterPressesTheButton) {
  SetForegroundWindow(mainHwnd);
  HWND input = GetDlgItem(mainHwnd, idHomeInput);
  struct step {
    int tab;     // page the key is pressed on
    int focus;   // control focused first (0: the page's first field)
    char key;
    std::function<bool()> done;
    const char* what;
  };
  const std::string theme = curTheme.name;
  const step steps[] = {
      {0, 0, 'r', [] { return activeTab == 1; }, "Results"},
      {1, 0, 's', [] { return activeTab == 2; }, "Settings"},
      {2, 0, 'L', [] { return activeTab == 3; }, "Logs"},
      {3, 0, 'h', [] { return activeTab == 0; }, "Home"},
      {0, idHomeInput, 'i', [&] { return getText(input).empty(); }, "Clear Input from the input box"},
      {0, idHomeWorkers, 'o', [] { return GetFocus() == GetDlgItem(mainHwnd, idHomeWorkers); }, "Stop, disabled"},
      {3, 0, 'c', [] { return clipboardText().find("alt letter probe") != std::string::npos; }, "Copy Logs"},
      {0, 0, 't', [&] { return curTheme.name != theme; }, "Light Theme"},
      {0, 0, 't', [&] { return curTheme.name == theme; }, "Dark Theme"},
  };
  gleanwright::appLog("INFO", "alt letter probe");
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    click(idNavHome + s.tab);
    setText(input, "alpha.test\r\nbeta.test");
    copyToClipboard("before");
    frameEnvironment::pump();
    if (s.focus != 0) SetFocus(GetDlgItem(mainHwnd, s.focus));
    pressAlt(s.key);
    frameEnvironment::pump();
    EXPECT_TRUE(s.done());
  }
  setText(input, "");
  click(idNavHome);
}

// Ctrl+Tab and Ctrl+Shift+Tab go to the next and the previous page, wrapping,
// from any control; the page's first field takes the focus. Ctrl+O is Load
// File... from any page.
TEST(Keyboard, CtrlTabSwitchesPages) {
  SetForegroundWindow(mainHwnd);
  struct c {
    int tab, from;
    bool shift;
    int wantTab, wantFocus;
  } cases[] = {
      {0, 201, false, 1, 301}, {0, 204, true, 3, 501}, {3, 501, false, 0, 201},
      {2, 401, false, 3, 501}, {1, 302, true, 0, 201},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE("page " + std::to_string(t.tab) + " from " + std::to_string(t.from) + (t.shift ? " shift" : ""));
    click(101 + t.tab);
    SetFocus(GetDlgItem(mainHwnd, t.from));
    pressKey(VK_TAB, t.shift, true);
    EXPECT_EQ(activeTab, t.wantTab);
    EXPECT_EQ(focusedId(), t.wantFocus);
  }
  click(102);
  dialogProbe::arm(IDCANCEL);
  pressKey('O', false, true);
  EXPECT_EQ(dialogProbe::caption, "Select domain list (.txt / .csv)");
  EXPECT_EQ(activeTab, 0);
}

// Tab and Shift+Tab leave every control, the multi-line input box
// and the log view included, to the next or previous tab stop in creation
// order, wrapping at the ends; no tab character goes into the box.
TEST(Keyboard, TabLeavesEveryControl) {
  SetForegroundWindow(mainHwnd);
  struct c {
    int tab, from;
    bool shift, ctrl;
    int want;
  };
  const c cases[] = {
      {0, 201, false, false, 202}, {0, 201, true, false, 105}, {0, 202, true, false, 201},
      {0, 211, false, false, 101}, {3, 501, false, false, 101}, {3, 501, true, false, 503},
      {1, 302, false, false, 303}, {2, 401, true, false, 105},
  };
  HWND input = GetDlgItem(mainHwnd, 201);
  setText(input, "alpha.test");
  for (const auto& t : cases) {
    SCOPED_TRACE("page " + std::to_string(t.tab) + " from " + std::to_string(t.from) + (t.shift ? " shift" : "") +
                 (t.ctrl ? " ctrl" : ""));
    click(101 + t.tab);
    SetFocus(GetDlgItem(mainHwnd, t.from));
    ASSERT_EQ(focusedId(), t.from);
    pressKey(VK_TAB, t.shift, t.ctrl);
    EXPECT_EQ(focusedId(), t.want);
  }
  EXPECT_EQ(getText(input), "alpha.test");

  // The edit boxes' own request: a multi-line edit that sees Tab through the
  // dialog manager asks its parent to move the focus (WM_NEXTDLGCTL).
  for (const auto& [tab, from, shift, want] :
       {std::tuple{0, 201, false, 202}, std::tuple{0, 201, true, 105}, std::tuple{3, 501, true, 503}}) {
    SCOPED_TRACE("dialog manager, from " + std::to_string(from));
    click(101 + tab);
    SetFocus(GetDlgItem(mainHwnd, from));
    setModifiers(shift, false);
    msgT m{};
    m.hwnd = GetFocus();
    m.message = WM_KEYDOWN;
    m.wParam = VK_TAB;
    EXPECT_TRUE(IsDialogMessageW(mainHwnd, &m));
    setModifiers(false, false);
    EXPECT_EQ(focusedId(), want);
  }
  click(101);
  SetFocus(input);
  SendMessageW(mainHwnd, WM_NEXTDLGCTL, 0, 0);
  EXPECT_EQ(focusedId(), 202);
  SendMessageW(mainHwnd, WM_NEXTDLGCTL, 1, 0);
  EXPECT_EQ(focusedId(), 201);
  SendMessageW(mainHwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(mainHwnd, 204)), TRUE);
  EXPECT_EQ(focusedId(), 204);
  setText(input, "");
}

// The caret starts in the input box; each page puts it into its first field
// when shown, and the window gives it back when it is activated again.
TEST(Keyboard, FocusStartsInTheInputAndFollowsThePage) {
  ASSERT_NE(focusAtStart, nullptr);
  EXPECT_EQ(GetDlgCtrlID(focusAtStart), 201);
  const int first[4] = {201, 301, 401, 501};
  for (int tab : {1, 2, 3, 0}) {
    click(101 + tab);
    EXPECT_EQ(focusedId(), first[tab]) << "page " << tab;
  }
  SetFocus(GetDlgItem(mainHwnd, 203));
  SendMessageW(mainHwnd, WM_ACTIVATE, WA_INACTIVE, 0);
  SetFocus(nullptr);
  SendMessageW(mainHwnd, WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_EQ(focusedId(), 203);
  // Focus given to the window itself goes on to that control.
  SetFocus(mainHwnd);
  EXPECT_EQ(focusedId(), 203);
}

// A button left drawn as the default button loses that frame on a page
// switch, and Enter presses a focused button.
TEST(Keyboard, PageSwitchClearsDefaultButtonsAndEnterPresses) {
  for (int id : {101, 202, 204, 303}) SendMessageW(GetDlgItem(mainHwnd, id), BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
  click(102);
  click(101);
  for (int id : {101, 202, 204, 303}) {
    EXPECT_EQ(GetWindowLongW(GetDlgItem(mainHwnd, id), GWL_STYLE) & BS_TYPEMASK, BS_PUSHBUTTON) << id;
  }
  SetFocus(GetDlgItem(mainHwnd, 104));
  pressKey(VK_RETURN);
  EXPECT_EQ(activeTab, 3);
  click(101);
}

// A control that is disabled while it has the focus passes it on, so Tab
// still has somewhere to start from.
TEST(Keyboard, DisablingTheFocusedButtonPassesTheFocusOn) {
  SetFocus(GetDlgItem(mainHwnd, 204));
  updateHomeButtons(true, false);
  EXPECT_EQ(focusedId(), 205);
  updateHomeButtons(false, false);
  ASSERT_NE(GetFocus(), nullptr);
  EXPECT_TRUE(IsWindowEnabled(GetFocus()));
  EXPECT_TRUE(IsChild(mainHwnd, GetFocus()));
  click(101);
}

TEST(Frame, TimerTakesTheDirtyFlag) {
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.liveDirty = true;
  }
  SendMessageW(mainHwnd, WM_TIMER, 2, 0);  // not the UI timer
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    EXPECT_TRUE(runState.liveDirty);
  }
  SendMessageW(mainHwnd, WM_TIMER, kUITimer, 0);
  std::lock_guard<std::mutex> lock(runState.mu);
  EXPECT_FALSE(runState.liveDirty);
}

// A snapshot is one copy of the run's figures; only a read that asks for it
// takes the dirty flag, so no other reader can eat the tick's repaint.
TEST(Frame, RunSnapshotTakesTheDirtyFlagOnlyWhenAsked) {
  const RunSnapshot before = snapshotRun();
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.liveDirty = true;
    runState.progressDone = 3;
    runState.progressTotal = 7;
    runState.paused = !before.paused;
  }
  const RunSnapshot s = snapshotRun();
  EXPECT_TRUE(s.liveDirty);
  EXPECT_EQ(s.progressDone, 3);
  EXPECT_EQ(s.progressTotal, 7);
  EXPECT_EQ(s.paused, !before.paused);
  EXPECT_EQ(s.running, before.running);
  EXPECT_EQ(s.controller, before.controller);
  EXPECT_EQ(s.dir, before.dir);
  EXPECT_TRUE(snapshotRun().liveDirty);
  EXPECT_TRUE(snapshotRun(true).liveDirty);
  EXPECT_FALSE(snapshotRun().liveDirty);
  std::lock_guard<std::mutex> lock(runState.mu);
  runState.liveDirty = before.liveDirty;
  runState.progressDone = before.progressDone;
  runState.progressTotal = before.progressTotal;
  runState.paused = before.paused;
}

TEST(Frame, LogsPageFollowsTheLogOnEveryTick) {
  click(104);
  HWND logs = GetDlgItem(mainHwnd, 501);
  gleanwright::appLog("INFO", "tick probe one");
  SendMessageW(mainHwnd, WM_TIMER, 2, 0);
  EXPECT_EQ(getText(logs).find("tick probe one"), std::string::npos);
  SendMessageW(mainHwnd, WM_TIMER, kUITimer, 0);
  EXPECT_NE(getText(logs).find("tick probe one"), std::string::npos);
  // With no new line a tick leaves the text alone (a reset would drop the
  // selection).
  SendMessageW(logs, EM_SETSEL, 2, 5);
  SendMessageW(mainHwnd, WM_TIMER, kUITimer, 0);
  DWORD from = 0, to = 0;
  SendMessageW(logs, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
  EXPECT_EQ(from, 2u);
  EXPECT_EQ(to, 5u);
  click(101);
}

// ---- the two lists' cells and the Home status line ----------------------

// Reads a cell through the list view, which asks the page's cell callback.
std::string listCellText(int listId, int row, int col) {
  wchar_t buf[512] = {};
  LVITEMW item{};
  item.iSubItem = col;
  item.pszText = buf;
  item.cchTextMax = 512;
  SendMessageW(GetDlgItem(mainHwnd, listId), LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
  return fromWide(buf);
}

TEST(Pages, CellTextsAndStatusLine) {
  enricher::DomainResult ok = enricher::QueuedResult("acme.test");
  ok.Status = "OK";
  ok.HTTPStatus = 200;
  ok.Note = "OK";
  ok.FinalURL = "https://acme.test/";
  ok.CompanyName = "Acme";
  ok.BusinessEmails = {"jo@acme.test"};
  ok.RoleEmails = {"info@acme.test", "sales@acme.test"};
  ok.AllEmails = {"info@acme.test", "jo@acme.test", "sales@acme.test"};
  ok.Phones = {"+49 30 1234", "+49 30 5678"};
  ok.WhatsApp = {"https://wa.me/4930"};
  ok.Telegram = {"https://t.me/acme"};
  ok.ContactForms = {"https://acme.test/contact", "https://acme.test/quote"};
  ok.TechAll = {"Shopify", "jQuery"};
  ok.IsEcommerce = true;
  enricher::DomainResult plain = ok;  // reachable, no form: the final URL
  plain.Domain = "plain.test";
  plain.HTTPStatus = 404;
  plain.ContactForms.clear();
  plain.IsEcommerce = false;
  plain.FinalURL = "https://plain.test/home";
  enricher::DomainResult down = enricher::QueuedResult("down.test");
  down.Status = "Unreachable";
  down.Note = "Unreachable (DNS)";
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.setResults({ok, plain, enricher::QueuedResult("queued.test"), down});
  }
  refreshHomeLiveList();

  const std::vector<std::vector<std::string>> home = {
      {"acme.test", "OK (200)", "info@acme.test, jo@acme.test, sales@acme.test", "+49 30 1234, +49 30 5678",
       "https://acme.test/contact", "Shopify, jQuery"},
      {"plain.test", "OK (404)", "info@acme.test, jo@acme.test, sales@acme.test", "+49 30 1234, +49 30 5678",
       "https://plain.test/home", "Shopify, jQuery"},
      {"queued.test", "Queued", "", "", "", ""},
      {"down.test", "Unreachable (DNS)", "", "", "", ""},
  };
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 6; ++c) EXPECT_EQ(listCellText(211, r, c), home[r][c]) << r << "," << c;
  }

  click(102);  // the Results page refreshes when it is shown
  EXPECT_EQ(listCellText(306, 0, 1), "Acme");
  EXPECT_EQ(listCellText(306, 0, 2), "jo@acme.test");
  EXPECT_EQ(listCellText(306, 0, 3), "info@acme.test, sales@acme.test");
  EXPECT_EQ(listCellText(306, 0, 4), "+49 30 1234, +49 30 5678");
  EXPECT_EQ(listCellText(306, 0, 5), "https://wa.me/4930, https://t.me/acme");
  EXPECT_EQ(listCellText(306, 0, 6), "https://acme.test/contact, https://acme.test/quote");
  EXPECT_EQ(listCellText(306, 0, 7), "Shopify, jQuery");
  const std::vector<HWND> all = childrenInCreationOrder();
  HWND countLine = all[5 + 17 + 8];
  EXPECT_EQ(getText(countLine), "4 of 4 domains");
  // "Unreachable" lists the queued row too; the list rows map through the filter.
  HWND filter = GetDlgItem(mainHwnd, 301);
  comboSet(filter, 5);
  click(301, CBN_SELCHANGE);
  EXPECT_EQ(getText(countLine), "2 of 4 domains");
  EXPECT_EQ(listCellText(306, 0, 0), "queued.test");
  EXPECT_EQ(listCellText(306, 1, 0), "down.test");
  EXPECT_EQ(listCellText(306, 2, 0), "");
  comboSet(filter, 0);
  click(301, CBN_SELCHANGE);
  click(101);

  // The counters cover every row; the state word follows the flags.
  HWND status = all[5 + 13];
  const std::pair<std::pair<bool, bool>, const char*> states[] = {
      {{false, false}, "Done: 3/4 | OK: 2 | Emails: 6 | Phones: 4 | Forms: 1 | E-com: 1"},
      {{true, false}, "Running: 3/4 | OK: 2 | Emails: 6 | Phones: 4 | Forms: 1 | E-com: 1"},
      {{true, true}, "Paused: 3/4 | OK: 2 | Emails: 6 | Phones: 4 | Forms: 1 | E-com: 1"},
      {{false, true}, "Done: 3/4 | OK: 2 | Emails: 6 | Phones: 4 | Forms: 1 | E-com: 1"},
  };
  for (const auto& [flags, want] : states) {
    updateHomeStatus(3, 4, flags.first, flags.second);
    EXPECT_EQ(getText(status), want);
  }

  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.setResults({});
    runState.filteredRows.clear();
  }
  refreshHomeLiveList();
}

// The Status column shows every failure note whole, and both lists tell a
// row's status in its tooltip (the Results page has no status column).
TEST(Pages, StatusNotesWholeAndInTooltips) {
  HWND home = GetDlgItem(mainHwnd, 211);
  for (const wchar_t* note : {L"Unreachable (Timeout)", L"Unreachable (Redirect loop)", L"Unreachable (TLS)"}) {
    const auto need = SendMessageW(home, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(note));
    EXPECT_GE(SendMessageW(home, LVM_GETCOLUMNWIDTH, 1, 0), need + scale(12)) << fromWide(note);
  }
  enricher::DomainResult down = enricher::QueuedResult("down.test");
  down.Status = "Unreachable";
  down.Note = "Unreachable (Timeout)";
  enricher::DomainResult ok = enricher::QueuedResult("ok.test");
  ok.Status = "OK";
  ok.HTTPStatus = 200;
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.setResults({enricher::QueuedResult("queued.test"), down, ok});
  }
  refreshHomeLiveList();
  click(102);
  auto tip = [](int listId, int row) {
    wchar_t buf[80];
    std::fill(std::begin(buf), std::end(buf), L'#');
    NMLVGETINFOTIPW info{};
    info.hdr.hwndFrom = GetDlgItem(mainHwnd, listId);
    info.hdr.idFrom = static_cast<UINT_PTR>(listId);
    info.hdr.code = LVN_GETINFOTIPW;
    info.pszText = buf;
    info.cchTextMax = 80;
    info.iItem = row;
    SendMessageW(mainHwnd, WM_NOTIFY, listId, reinterpret_cast<LPARAM>(&info));
    return fromWide(buf, 80);
  };
  for (int id : {211, 306}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(tip(id, 0), "queued.test: Queued");
    EXPECT_EQ(tip(id, 1), "down.test: Unreachable (Timeout)");
    EXPECT_EQ(tip(id, 2), "ok.test: OK (200)");
    EXPECT_EQ(tip(id, 3).substr(0, 1), "#");  // beyond the rows: untouched
  }
  click(101);
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.setResults({});
    runState.filteredRows.clear();
  }
  refreshHomeLiveList();
}

// After a save the page shows what was stored: the clamped numbers and the
// folder in use, not what was typed.
TEST(Pages, SettingsShowTheStoredValuesAfterSaving) {
  const enricher::Settings before = appSettings;
  click(103);
  const std::pair<int, const char*> typed[] = {{401, "0"}, {402, "99"}, {403, "2"}, {404, "200"}, {406, "   "}};
  for (const auto& [id, text] : typed) setText(GetDlgItem(mainHwnd, id), text);
  dialogProbe::arm();  // answers the "Settings saved." box
  click(408);
  EXPECT_EQ(dialogProbe::caption, "Orrinvale Gleanwright");
  const std::pair<int, std::string> shown[] = {
      {401, "1"}, {402, "12"}, {403, "3"}, {404, "95"}, {406, before.OutputDir}, {209, "1"}, {210, "12"}};
  for (const auto& [id, text] : shown) EXPECT_EQ(getText(GetDlgItem(mainHwnd, id)), text) << id;
  EXPECT_EQ(appSettings.OutputDir, before.OutputDir);
  appSettings = before;
  const std::pair<int, int64_t> restore[] = {{401, before.Workers},    {402, before.MaxPages},
                                             {403, before.TimeoutSec}, {404, before.CPULimitPct},
                                             {209, before.Workers},    {210, before.MaxPages}};
  for (const auto& [id, v] : restore) setNum(GetDlgItem(mainHwnd, id), v);
  saveAppSettings();
  click(101);
}

// A click on a Results header sorts by that column, a second reverses, the
// arrow shows which; equal cells keep the input order and empty ones go last;
// rows a run adds later are sorted in.
TEST(Pages, ResultsSortByTheClickedColumn) {
  auto row = [](const char* domain, const char* company, const char* phone) {
    enricher::DomainResult r = enricher::QueuedResult(domain);
    r.CompanyName = company;
    if (*phone) r.Phones = {phone};
    return r;
  };
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.setResults({row("delta.test", "Beta", "+1 3"), row("alpha.test", "", "+1 1"),
                        row("charlie.test", "beta", ""), row("bravo.test", "Alpha", "+1 2")});
  }
  click(102);
  HWND list = GetDlgItem(mainHwnd, 306);
  auto clickHeader = [&](int col) {
    NMLISTVIEW nm{};
    nm.hdr.hwndFrom = list;
    nm.hdr.idFrom = 306;
    nm.hdr.code = LVN_COLUMNCLICK;
    nm.iItem = -1;
    nm.iSubItem = col;
    SendMessageW(mainHwnd, WM_NOTIFY, 306, reinterpret_cast<LPARAM>(&nm));
  };
  auto column0 = [] {
    std::string out;
    for (int r = 0; r < 8; ++r) {
      const std::string d = resultsCell(r, 0);
      if (d.empty()) break;
      out += (out.empty() ? "" : " ") + d.substr(0, d.find('.'));
    }
    return out;
  };
  vlist* v = findVList(list);
  ASSERT_NE(v, nullptr);
  struct Case {
    int col;
    int arrow;
    const char* order;
  } cases[] = {
      {0, 1, "alpha bravo charlie delta"},
      {0, -1, "delta charlie bravo alpha"},
      {1, 1, "bravo delta charlie alpha"},   // Alpha, Beta = beta in input order, empty last
      {1, -1, "delta charlie bravo alpha"},  // reversed, equal ones still in input order, empty last
      {4, 1, "alpha bravo delta charlie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    clickHeader(c.col);
    EXPECT_EQ(column0(), c.order);
    EXPECT_EQ(v->sortArrow(c.col), c.arrow);
    for (int other = 0; other < 8; ++other) {
      if (other != c.col) {
        EXPECT_EQ(v->sortArrow(other), 0) << other;
      }
    }
  }
  // A row that arrives during a run is sorted in at the next refresh.
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.results.push_back(row("echo.test", "", "+1 0"));
    runState.tally.add(runState.results.back());
  }
  refreshResultsView();
  EXPECT_EQ(column0(), "echo alpha bravo delta charlie");
  clickHeader(0);
  clickHeader(0);
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.setResults({});
  }
  click(101);
}

// When a run ends the focus stays where it was; on Pause or Stop, which the
// end disables, it goes to Start Enrich, not to Retry Unreachable.
TEST(Pages, FocusStaysWhenARunEnds) {
  const std::pair<int, int> cases[] = {{206, 204}, {205, 204}, {201, 201}};
  for (const auto& [from, want] : cases) {
    SCOPED_TRACE(from);
    {
      std::lock_guard<std::mutex> lock(runState.mu);
      runState.setResults({enricher::QueuedResult("x.test")});
      runState.running = true;
    }
    updateHomeButtons(true, false);
    SetFocus(GetDlgItem(mainHwnd, from));
    ASSERT_EQ(focusedId(), from);
    SendMessageW(mainHwnd, msgRunDone, 0, 0);
    EXPECT_EQ(focusedId(), want);
  }
  std::lock_guard<std::mutex> lock(runState.mu);
  runState.setResults({});
}

// The window's place is kept per user and comes back only on a monitor that
// shows it.
TEST(Frame, WindowPlacementIsKeptAndRestoredOnAVisibleMonitor) {
  const fs::path file = fs::path(enricher::DataDir()) / "window.txt";
  struct Case {
    const char* text;
    bool loads;
    windowPlacement want;
    bool maximised;
  } cases[] = {
      {"40 50 900 700 0\n", true, {40, 50, 900, 700}, false},
      {"10 20 1000 720 1\n", true, {10, 20, 1000, 720}, true},
      {"-30000 -30000 900 700 0\n", false, {}, false},  // the monitor is gone
      {"40 50 900\n", false, {}, false},
      {"40 50 90 70 0\n", false, {}, false},
      {"", false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(file, std::ios::binary) << c.text;
    windowPlacement p{1, 2, 3, 4};
    bool max = false;
    ASSERT_EQ(loadWindowPlacement(&p, &max), c.loads);
    if (c.loads) {
      EXPECT_EQ(std::tie(p.x, p.y, p.w, p.h), std::tie(c.want.x, c.want.y, c.want.w, c.want.h));
      EXPECT_EQ(max, c.maximised);
    }
  }
  RECT before{};
  GetWindowRect(mainHwnd, &before);
  saveWindowPlacement(mainHwnd);
  windowPlacement p{};
  bool max = true;
  ASSERT_TRUE(loadWindowPlacement(&p, &max));
  EXPECT_EQ(p.w, before.right - before.left);
  EXPECT_EQ(p.h, before.bottom - before.top);
  EXPECT_FALSE(max);
  fs::remove(file);

  // The taskbar button follows the run.
  EXPECT_EQ(taskbarState(true, false, false), TBPF_NORMAL);
  EXPECT_EQ(taskbarState(true, true, false), TBPF_PAUSED);
  EXPECT_EQ(taskbarState(false, false, true), TBPF_ERROR);
  EXPECT_EQ(taskbarState(false, false, false), TBPF_NOPROGRESS);
}

// The resume prompt at start: asked once, only about the newest run that
// died, naming its folder; No is kept in the folder. Each case adds a newer
// run (unfinished unless marked complete) and answers No.
TEST(Pages, ResumePromptIsAskedOnceAndOnlyForARunThatDied) {
  const fs::path base = dataDir() / "resume-cases";
  const std::string savedOut = appSettings.OutputDir;
  appSettings.OutputDir = base.string();
  auto journal = [](bool complete) {
    enricher::JournalHeader h;
    h.Version = kAppVersion;
    h.Domains = {"a.test", "b.test"};
    h.Pages = 4;
    h.TimeoutMs = 12000;
    enricher::DomainResult r = enricher::UnreachableResult("a.test", "Unreachable (DNS)", 5);
    std::string text = enricher::JournalHeaderLine(h) + enricher::JournalRecordLine(0, r);
    if (complete) text += enricher::JournalRecordLine(1, r) + enricher::JournalCompleteLine(2, 2);
    return text;
  };
  struct Case {
    const char* name;
    bool complete;
    enricher::ResumeMark mark;
    const char* askedAbout;  // the folder the question names; "" for none
  } cases[] = {
      {"run-20261201-100000-p1-1-aaaa", false, enricher::ResumeMark::kNone, "run-20261201-100000-p1-1-aaaa"},
      {"run-20261202-100000-p1-1-bbbb", true, enricher::ResumeMark::kNone, ""},  // the older one was declined
      {"run-20261203-100000-p1-1-cccc", false, enricher::ResumeMark::kStopped, ""},
      {"run-20261204-100000-p1-1-dddd", false, enricher::ResumeMark::kDeclined, ""},
      {"run-20261205-100000-p1-1-eeee", false, enricher::ResumeMark::kNone, "run-20261205-100000-p1-1-eeee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(base / c.name);
    std::ofstream(base / c.name / "journal.jsonl", std::ios::binary) << journal(c.complete);
    ASSERT_EQ(enricher::SetResumeMark((base / c.name).string(), c.mark), "");
    for (int start = 0; start < 2; ++start) {
      dialogProbe::arm(IDNO);
      offerUnfinishedRun();
      const bool asked = start == 0 && *c.askedAbout;
      dialogProbe::disarm();
      EXPECT_EQ(dialogProbe::caption.empty(), !asked) << "start " << start;
      dialogProbe::caption.clear();
    }
    if (*c.askedAbout) {
      EXPECT_EQ(enricher::GetResumeMark((base / c.askedAbout).string()), enricher::ResumeMark::kDeclined);
    }
    EXPECT_FALSE(snapshotRun().running);
  }
  enricher::UnfinishedRun u;
  u.Dir = "C:\\runs\\run-1";
  u.When = "2026-12-05 10:00:00";
  u.Done = 1;
  u.Total = 2;
  EXPECT_EQ(resumeQuestion(u),
            "An unfinished run from 2026-12-05 10:00:00 (1 of 2 domains) was found in C:\\runs\\run-1. Resume "
            "it?\n\nIf you answer No, you are not asked again; Open Run... on the Results page can still resume it.");
  appSettings.OutputDir = savedOut;
}

// Save names every value it had to change to fit; the message is the truth.
TEST(Pages, SettingsSaveNamesEveryValueItChanged) {
  struct Case {
    const char* typed;
    int64_t saved;
    const char* note;  // "" when the value is taken as typed
  } cases[] = {
      {"1", 1, ""},
      {" 42 ", 42, ""},
      {"0", 1, "Default workers: 0 is below the least, 1; saved 1."},
      {"-3", 1, "Default workers: -3 is below the least, 1; saved 1."},
      {"250000", 100000, "Default workers: 250000 is above the most, 100000; saved 100000."},
      {"x5y", 8, "Default workers: \"x5y\" is not a whole number; saved the default 8."},
      {"", 8, "Default workers: empty; saved the default 8."},
      {"99999999999999999999", 8,
       "Default workers: \"99999999999999999999\" is not a whole number; saved the default 8."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    std::vector<std::string> notes;
    EXPECT_EQ(checkedNum(c.typed, "Default workers", 8, enricher::kWorkersRange, &notes), c.saved);
    EXPECT_EQ(notes, *c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{});
  }
  std::vector<std::string> notes;
  EXPECT_EQ(checkedNum("10000", "Max pages per domain", 4, enricher::kPagesRange, &notes), 12);
  EXPECT_EQ(settingsSavedText({}), "Settings saved.");
  EXPECT_EQ(settingsSavedText(notes),
            "Settings saved. Changed to fit:\nMax pages per domain: 10000 is above the most, 12; saved 12.");

  // On the page: an edit is marked on the page and its button, Enter saves it,
  // and the page shows the stored values when it is shown again.
  const enricher::Settings before = appSettings;
  click(103);
  HWND workers = GetDlgItem(mainHwnd, 401);
  setText(workers, "0");
  EXPECT_EQ(captionText(pageButtons[2]), "Settings *");
  click(101);
  click(103);
  EXPECT_EQ(getText(workers), "0");  // kept, and marked
  EXPECT_EQ(captionText(pageButtons[2]), "Settings *");
  SetFocus(workers);
  dialogProbe::arm(IDOK);
  msgT enter{};
  enter.hwnd = workers;
  enter.message = WM_KEYDOWN;
  enter.wParam = VK_RETURN;
  routeMessage(enter);
  EXPECT_EQ(dialogProbe::caption, "Orrinvale Gleanwright");
  EXPECT_EQ(appSettings.Workers, 1);
  EXPECT_EQ(getText(workers), "1");
  EXPECT_EQ(captionText(pageButtons[2]), "Settings");
  // A value stored from elsewhere (a run from Home) shows when the page does.
  click(101);
  appSettings.Workers = 3;
  click(103);
  EXPECT_EQ(getText(workers), "3");
  appSettings = before;
  setNum(workers, before.Workers);
  setNum(GetDlgItem(mainHwnd, 209), before.Workers);
  setNum(GetDlgItem(mainHwnd, 210), before.MaxPages);
  saveAppSettings();
  click(101);
}

// ---- runs ---------------------------------------------------------------------

// Runs here go through the real orchestration and batch runner with the
// crawl replaced: names starting with "down" fail, the rest are OK. No
// request is made.
enricher::DomainResult fakeCrawl(std::stop_token, const std::string& domain, const enricher::EnrichOptions&) {
  enricher::DomainResult r = enricher::QueuedResult(domain);
  if (domain.rfind("down", 0) == 0) {
    r.Status = "Unreachable";
    r.Note = "Unreachable (Timeout)";
  } else {
    r.Status = "OK";
    r.Note = "OK";
    r.HTTPStatus = 200;
    r.AllEmails = {"info@" + domain};
  }
  return r;
}

bool runOver(int timeoutMs = 60000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    frameEnvironment::pump();
    {
      std::lock_guard<std::mutex> lock(runState.mu);
      if (!runState.running && liveRunThreads.load() == 0) break;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    Sleep(5);
  }
  frameEnvironment::pump();  // the completion message
  return true;
}

class Runs : public ::testing::Test {
 protected:
  static HWND status() { return childrenInCreationOrder()[5 + 13]; }
  void SetUp() override {
    progressHook = nullptr;
    homeRunOptionsHook = [](enricher::RunOptions& o) {
      o.Crawl = fakeCrawl;
      if (progressHook) progressHook(o);
    };
    click(101);
  }
  void TearDown() override {
    homeRunOptionsHook = nullptr;
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.setResults({});
    runState.filteredRows.clear();
  }
  static inline std::function<void(enricher::RunOptions&)> progressHook;
};

// A run or a retry shows its running state at once, with its own total, not
// the previous run's figures until the first report.
TEST_F(Runs, StatusShowsTheRunningStateAtOnce) {
  setText(GetDlgItem(mainHwnd, 201), "a.test b.test down1.test down2.test c.test");
  setText(GetDlgItem(mainHwnd, 209), "2");
  updateHomeStatus(28, 30, false, false);
  click(204);
  EXPECT_EQ(getText(status()).rfind("Running: 0/5 | ", 0), 0u) << getText(status());
  ASSERT_TRUE(runOver());
  EXPECT_EQ(getText(status()), "Done: 5/5 | OK: 3 | Emails: 3 | Phones: 0 | Forms: 0 | E-com: 0");

  click(207);
  EXPECT_EQ(getText(status()), "Running: 0/2 | OK: 3 | Emails: 3 | Phones: 0 | Forms: 0 | E-com: 0");
  ASSERT_TRUE(runOver());
  EXPECT_EQ(getText(status()), "Done: 2/2 | OK: 3 | Emails: 3 | Phones: 0 | Forms: 0 | E-com: 0");
}

// Two workers finishing together can report their done counts in either
// order, or a report can be lost to the end of the batch: the line never
// goes backwards and ends on the number of rows the run finished.
TEST_F(Runs, ProgressNeverRunsBackwards) {
  using progressFn = std::function<void(int64_t, int64_t)>;
  const std::pair<const char*, std::function<progressFn(progressFn)>> orders[] = {
      {"the last count overtaken by the one before",
       [](progressFn f) { return [f](int64_t d, int64_t t) { f(d, t); if (d == t) f(t - 1, t); }; }},
      {"every count reported late, after its successor",
       [](progressFn f) {
         auto held = std::make_shared<int64_t>(0);
         return [f, held](int64_t d, int64_t t) {
           if (*held > 0) f(*held, t);
           *held = d;
           if (d == t) f(d - 1, t);  // the last one arrives, then a stale one
         };
       }},
      {"the last report never made", [](progressFn f) { return [f](int64_t d, int64_t t) { if (d < t) f(d, t); }; }},
  };
  std::string input;
  for (int i = 0; i < 40; ++i) input += "host" + std::to_string(i) + ".test\r\n";
  for (const auto& [name, wrap] : orders) {
    SCOPED_TRACE(name);
    progressHook = [wrap = wrap](enricher::RunOptions& o) { o.OnProgress = wrap(o.OnProgress); };
    setText(GetDlgItem(mainHwnd, 201), input);
    setText(GetDlgItem(mainHwnd, 209), "4");
    click(204);
    int highest = 0;
    bool backwards = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      // Ticks as fast as they come, and the completion once the batch is back.
      SendMessageW(mainHwnd, WM_TIMER, kUITimer, 0);
      frameEnvironment::pump();
      const std::string line = getText(status());
      int done = -1;
      if (std::sscanf(line.c_str(), "%*[A-Za-z]: %d/", &done) == 1) {
        backwards |= done < highest;
        highest = std::max(highest, done);
      }
      std::lock_guard<std::mutex> lock(runState.mu);
      if (!runState.running || std::chrono::steady_clock::now() > until) break;
    }
    ASSERT_TRUE(runOver());
    EXPECT_FALSE(backwards);
    EXPECT_EQ(getText(status()), "Done: 40/40 | OK: 40 | Emails: 40 | Phones: 0 | Forms: 0 | E-com: 0");
  }
}

// ---- themes ------------------------------------------------------------

std::string savedTheme() {
  std::ifstream in(fs::path(enricher::DataDir()) / "settings.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  const size_t k = s.find("\"theme\": \"");
  if (k == std::string::npos) return "<none>";
  const size_t b = k + 10;
  return s.substr(b, s.find('"', b) - b);
}

TEST(Theme, ToggleRelabelsRecoloursAndSaves) {
  applyThemeName("dark");
  setText(themeButton, themeButtonLabel());
  EXPECT_EQ(captionText(themeButton), "Light Theme");
  EXPECT_EQ(SendMessageW(GetDlgItem(mainHwnd, 211), LVM_GETBKCOLOR, 0, 0), static_cast<LRESULT>(RGB(26, 26, 26)));

  const HBRUSH gen0[2] = {bgBrush, editBrush};
  click(105, 0x77);  // whatever the notification code
  EXPECT_EQ(curTheme.name, "light");
  EXPECT_EQ(appSettings.Theme, "light");
  EXPECT_EQ(captionText(themeButton), "Dark Theme");
  EXPECT_EQ(savedTheme(), "light");
  EXPECT_EQ(SendMessageW(GetDlgItem(mainHwnd, 211), LVM_GETBKCOLOR, 0, 0), static_cast<LRESULT>(RGB(255, 255, 255)));

  const HBRUSH gen1[2] = {bgBrush, editBrush};
  click(105);
  EXPECT_EQ(curTheme.name, "dark");
  EXPECT_EQ(captionText(themeButton), "Light Theme");
  EXPECT_EQ(savedTheme(), "dark");
  // Two generations of brushes are gone and only the current two live. The
  // system may hand a freed handle value out again, so an old handle is
  // either dead or one of the current brushes.
  for (HBRUSH old : {gen0[0], gen0[1], gen1[0], gen1[1]}) {
    if (old != bgBrush && old != editBrush) {
      EXPECT_EQ(GetObjectType(old), 0u);
    }
  }
  LOGBRUSH lb{};
  ASSERT_EQ(GetObjectW(bgBrush, sizeof(lb), &lb), static_cast<int>(sizeof(lb)));
  EXPECT_EQ(lb.lbColor, RGB(32, 32, 32));
  ASSERT_EQ(GetObjectW(editBrush, sizeof(lb), &lb), static_cast<int>(sizeof(lb)));
  EXPECT_EQ(lb.lbColor, RGB(26, 26, 26));
}

// In the dark theme a selected row of a list without the focus is drawn on a
// dark grey, not on the light bar the control picks, which the theme's light
// text cannot be read on.
TEST(Theme, UnfocusedSelectionStaysLegibleInTheDark) {
  applyThemeName("dark");
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.setResults({enricher::QueuedResult("a.test"), enricher::QueuedResult("b.test")});
  }
  refreshHomeLiveList();
  HWND list = GetDlgItem(mainHwnd, 211);
  LVITEMW it{};
  it.stateMask = LVIS_SELECTED;
  it.state = LVIS_SELECTED;
  SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&it));
  SetFocus(GetDlgItem(mainHwnd, 201));
  RedrawWindow(list, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  RECT row{};
  row.left = LVIR_BOUNDS;
  SendMessageW(list, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&row));
  // A point in the empty Phones cell of the selected row, and one of the row below.
  const int x = static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0) +
                                 SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0) +
                                 SendMessageW(list, LVM_GETCOLUMNWIDTH, 2, 0)) + scale(20);
  HDC dc = GetDC(list);
  const COLORREF selected = GetPixel(dc, x, (row.top + row.bottom) / 2);
  const COLORREF plain = GetPixel(dc, x, row.bottom + (row.bottom - row.top) / 2);
  ReleaseDC(list, dc);
  EXPECT_EQ(selected, RGB(72, 72, 72));
  EXPECT_EQ(plain, RGB(26, 26, 26));
  COLORREF text = 0, back = 0;
  EXPECT_TRUE(inactiveSelectionColors(&text, &back));
  EXPECT_EQ(text, RGB(240, 240, 240));
  applyThemeName("light");
  EXPECT_FALSE(inactiveSelectionColors(&text, &back));
  applyThemeName(appSettings.Theme);
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.setResults({});
  }
  refreshHomeLiveList();
}

TEST(Theme, NamesAreCaseSensitive) {
  applyThemeName("Dark");
  EXPECT_EQ(curTheme.name, "light");
  EXPECT_EQ(curTheme.bg, RGB(243, 243, 243));
  applyThemeName("");
  EXPECT_EQ(curTheme.name, "light");
  applyThemeName("dark");
  EXPECT_EQ(curTheme.bg, RGB(32, 32, 32));
  EXPECT_EQ(curTheme.accent, lightTheme.accent);
  EXPECT_EQ(withoutMnemonic(themeButtonLabel()), "Light Theme");
}

TEST(Theme, ControlColourAnswers) {
  applyThemeName("dark");
  HDC dc = CreateCompatibleDC(nullptr);
  struct c {
    UINT msg;
    bool handled;
    HBRUSH brush;
    COLORREF bk;
    int mode;
  };
  const c cases[] = {
      {WM_CTLCOLOREDIT, true, editBrush, RGB(26, 26, 26), OPAQUE},
      {WM_CTLCOLORLISTBOX, true, editBrush, RGB(26, 26, 26), OPAQUE},
      {WM_CTLCOLORBTN, true, bgBrush, RGB(32, 32, 32), TRANSPARENT},
      {WM_CTLCOLORSTATIC, true, bgBrush, RGB(32, 32, 32), TRANSPARENT},
      {WM_CTLCOLORDLG, false, nullptr, 0, 0},
      {WM_CTLCOLORSCROLLBAR, false, nullptr, 0, 0},
  };
  for (const auto& t : cases) {
    SetTextColor(dc, RGB(1, 2, 3));
    const ctlColorAnswer a = handleCtlColor(t.msg, dc);
    EXPECT_EQ(a.handled, t.handled) << t.msg;
    if (!t.handled) continue;
    EXPECT_EQ(a.brush, t.brush);
    EXPECT_EQ(GetTextColor(dc), RGB(240, 240, 240));
    EXPECT_EQ(GetBkColor(dc), t.bk);
    EXPECT_EQ(GetBkMode(dc), t.mode);
    // The window answers the message with the same brush.
    EXPECT_EQ(SendMessageW(mainHwnd, t.msg, reinterpret_cast<WPARAM>(dc), 0), reinterpret_cast<LRESULT>(t.brush));
  }
  DeleteDC(dc);
}

TEST(Theme, EraseBeforeAnyThemePaintsLight) {
  DeleteObject(bgBrush);
  DeleteObject(editBrush);
  bgBrush = editBrush = nullptr;
  curTheme = lightTheme;

  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, 64, 64);
  ReleaseDC(nullptr, screen);
  HGDIOBJ old = SelectObject(dc, bmp);
  EXPECT_EQ(SendMessageW(mainHwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0), 1);
  EXPECT_NE(bgBrush, nullptr);
  EXPECT_EQ(GetPixel(dc, 5, 5), RGB(243, 243, 243));
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
  applyThemeName(appSettings.Theme);
}

std::string slurpFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The real watchdog with its real limits: the UI thread frozen past 8 seconds by
// the test-only command is reported with the stacks of every thread (under Wine
// its dbghelp symbolises them), and the process lives on to note the recovery.
TEST(Watchdog, AFrozenWindowIsReportedAndSurvived) {
  const fs::path logs = dataDir() / "watchdog";
  gleanwright::initStartupLog(logs.string(), "");
  gleanwright::stage("running");
  gleanwright::startWatchdog();
  const fs::path trace = logs / "logs" / "startup.log";
  SendMessageW(mainHwnd, msgTestFreeze, 12000, 0);
  std::string t;
  for (int i = 0; i < 100; ++i) {
    gleanwright::beat();
    frameEnvironment::pump();
    t = slurpFile(trace);
    if (t.find("WATCHDOG ui-thread recovered at stage=running") != std::string::npos) break;
    Sleep(100);
  }
  EXPECT_NE(t.find("WATCHDOG ui-thread not pumping for "), std::string::npos) << t;
  EXPECT_NE(t.find("; stacks:\nthread "), std::string::npos) << t;
  EXPECT_NE(t.find(" (ui)\n  #0 0x"), std::string::npos) << t;
  EXPECT_NE(t.find("WATCHDOG ui-thread recovered at stage=running"), std::string::npos) << t;
  EXPECT_TRUE(IsWindow(mainHwnd));
}

// Last: closing during a paused run stops the run, ends the window and the
// loop, and the unfinished run writes no exports.
TEST(Shutdown, CloseDuringAPausedRunStopsItWithoutExports) {
  auto made = enricher::NewRunExporter((dataDir() / "results").string());
  ASSERT_TRUE(made.exporter) << made.error;
  const fs::path runFolder = made.exporter->Dir();
  auto controller = enricher::NewController();
  controller->Pause();
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.setResults({enricher::QueuedResult("example.com")});
    runState.folder = {made.exporter, nullptr, false};
    runState.dir = made.exporter->Dir();
    runState.controller = controller;
    runState.running = true;
    runState.paused = true;
  }
  // A run thread whose worker waits out the pause, then reports the end of
  // its batch as the program's run thread does.
  HWND window = mainHwnd;
  bool stoppedWhileWaiting = false;
  auto exportLines = [] {
    int n = 0;
    for (const auto& line : gleanwright::logLines()) n += line.find("Exports saved") != std::string::npos;
    return n;
  };
  const int exportsBefore = exportLines();
  std::thread runThread([&] {
    stoppedWhileWaiting = !controller->waitIfPaused();
    PostMessageW(window, msgRunDone, 0, 0);
  });

  // The question comes first: No keeps the window and the run.
  dialogProbe::arm(IDNO);
  SendMessageW(mainHwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_FALSE(controller->IsStopped());
  EXPECT_EQ(dialogProbe::caption, "Orrinvale Gleanwright");
  dialogProbe::arm(IDYES);
  SendMessageW(mainHwnd, WM_CLOSE, 0, 0);
  const bool stopped = controller->IsStopped();
  if (!stopped) controller->Stop();  // never leave the run thread waiting
  runThread.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(stoppedWhileWaiting);
  EXPECT_FALSE(IsWindow(window));

  msgT m{};
  bool quit = false;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      quit = true;
    } else {
      DispatchMessageW(&m);
    }
  }
  EXPECT_TRUE(quit);
  // An unfinished run writes no exports, and its empty folder goes too.
  EXPECT_FALSE(fs::exists(runFolder)) << "an unfinished run left its folder";
  EXPECT_EQ(exportLines(), exportsBefore);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new frameEnvironment);
  return RUN_ALL_TESTS();
}
