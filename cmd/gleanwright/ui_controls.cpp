/*
 * Wraps Win32 controls, dialogs and start-up measurements in calls that take UTF-8 and convert it
 * to and from UTF-16 at the platform boundary. Controls are created through createCtrlEx, which
 * gives them uiFont, and number fields are read through getText and then parseNum. The start-up
 * order matters: initDPI runs before initFont, because the font height is computed from uiDPI, and
 * both run before the first control is made. The file and folder dialogs and askYesNo raise
 * modalDepth while open, so the watchdog beats for a UI thread held in their loops.
 */
#include "ui_controls.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "mnemonic.h"
#include "startup_windows.h"
#include "platform/fs.h"

HWND mainHwnd = nullptr;
HINSTANCE hInst = nullptr;
int uiDPI = 96;
HFONT uiFont = nullptr;
int activeTab = 0;
HICON appIcon = nullptr;
HICON appIconSmall = nullptr;
std::string exeDir = ".";
std::string defaultResultsDir = "results";


// Multiplies before dividing, so the fraction is lost only once: 10 at 120 DPI is 1200 / 96 = 12.
// Lengths scaled one by one can therefore add up to less than their scaled sum.
int scale(int n) { return n * uiDPI / 96; }

int64_t parseNum(std::string_view text, int64_t def, int64_t lo, int64_t hi) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return def;
  // The search from the end cannot fail here, since b has already found a character that is not
  // white space.
  text = text.substr(b, text.find_last_not_of(kSpace) - b + 1);
  // from_chars takes a leading '-' but not '+', and nothing else before the
  // digits; a lone sign has no digits and fails below.
  if (text.front() == '+') {
    text.remove_prefix(1);
    // Without this check "+-3" would lose its plus and be read as -3.
    if (!text.empty() && text.front() == '-') return def;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The end check turns down "12x", where parsing stops at the x. A number beyond 64 bits also
  // gives def, while one that fits is clamped: with a range of 1 to 100000, 250000 gives 100000.
  if (ec != std::errc() || end != text.data() + text.size()) return def;
  return std::clamp(v, lo, hi);
}

HWND createCtrlEx(DWORD exStyle, std::string_view cls, std::string_view text, DWORD style, int x,
                  int y, int w, int h, HWND parent, int id, HINSTANCE instance) {
  // The u16 temporaries live until the end of this full expression, so their pointers stay valid
  // throughout the call.
  HWND hwnd = CreateWindowExW(exStyle, u16(cls), u16(text), style | WS_CHILD | WS_VISIBLE, x, y, w,
                              h, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                              instance, nullptr);
  // Needs no check of hwnd: applyFont ignores a null handle, so a failed creation simply returns
  // null.
  applyFont(hwnd);
  return hwnd;
}

HWND createCtrl(std::string_view cls, std::string_view text, DWORD style, int x, int y, int w,
                int h, HWND parent, int id, HINSTANCE instance) {
  return createCtrlEx(0, cls, text, style, x, y, w, h, parent, id, instance);
}

void applyFont(HWND h) {
  if (h != nullptr && uiFont != nullptr) {
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(uiFont), TRUE);
  }
}

std::string getText(HWND h) {
  if (h == nullptr) return {};
  const int n = GetWindowTextLengthW(h);
  if (n <= 0) return {};
  std::vector<wchar_t> buf(static_cast<size_t>(n) + 1, L'\0');
  const int got = GetWindowTextW(h, buf.data(), n + 1);
  // Uses the count actually copied, because the length reported beforehand may be larger than the
  // text; the clamp keeps it inside the buffer.
  return fromWide(buf.data(), static_cast<size_t>(std::clamp(got, 0, n)));
}

std::string captionText(HWND h) {
  wchar_t cls[16] = {};
  GetClassNameW(h, cls, 16);
  // Compares without regard to case. A class name too long for the buffer is cut to 15 characters
  // and so cannot match "Button".
  return lstrcmpiW(cls, L"Button") == 0 ? withoutMnemonic(getText(h)) : getText(h);
}

void setText(HWND h, std::string_view text) {
  if (h == nullptr) return;
  SetWindowTextW(h, u16(text));
}

void move(HWND h, int x, int y, int w, int hgt) {
  if (h == nullptr) return;
  MoveWindow(h, x, y, std::max(w, 0), std::max(hgt, 0), TRUE);
}

void show(HWND h) { ShowWindow(h, SW_SHOW); }
void hide(HWND h) { ShowWindow(h, SW_HIDE); }
void enable(HWND h, bool on) {
  if (h == nullptr) return;
  // Read before EnableWindow, because disabling the control can take the focus away and the
  // comparison would then miss it.
  const bool hadFocus = !on && GetFocus() == h;
  EnableWindow(h, on ? TRUE : FALSE);
  if (!hadFocus) return;
  // The search starts from the now disabled control and skips it.
  if (HWND next = GetNextDlgTabItem(GetParent(h), h, FALSE); next != nullptr && next != h) SetFocus(next);
}

int textWidth(HWND h, std::string_view text) {
  u16 wide(text);
  if (h == nullptr || !wide.ok()) return 0;
  HDC dc = GetDC(h);
  if (dc == nullptr) return 0;
  // A new DC starts with the system font, so the control's own font is selected for measuring. A
  // null answer means the control uses the system font already.
  auto font = reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0));
  HGDIOBJ old = font != nullptr ? SelectObject(dc, font) : nullptr;
  SIZE size{};
  GetTextExtentPoint32W(dc, wide.get(), static_cast<int>(wide.size()), &size);
  // The old font goes back before the DC is released, so the control's font does not stay selected
  // in it.
  if (old != nullptr) SelectObject(dc, old);
  ReleaseDC(h, dc);
  return size.cx;
}

// At 144 DPI a design width of 56 gives 84 pixels; a text measuring 90 makes the label 90 wide.
int labelWidth(HWND h, int design) { return std::max(scale(design), textWidth(h, getText(h))); }

int64_t getNum(HWND h, int64_t def, int64_t lo, int64_t hi) {
  return parseNum(getText(h), def, lo, hi);
}

void setNum(HWND h, int64_t value) { setText(h, std::to_string(value)); }

void comboAdd(HWND h, std::string_view text) {
  u16 item(text);
  // A text the conversion refuses is not added: the control would read
  // through a null string.
  if (item.ok()) SendMessageW(h, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.get()));
}

int comboGet(HWND h) { return static_cast<int>(SendMessageW(h, CB_GETCURSEL, 0, 0)); }

// An index of -1 clears the selection.
void comboSet(HWND h, int index) { SendMessageW(h, CB_SETCURSEL, static_cast<WPARAM>(index), 0); }

void setCheck(HWND h, bool on) {
  SendMessageW(h, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool getCheck(HWND h) { return SendMessageW(h, BM_GETCHECK, 0, 0) == BST_CHECKED; }

// The high bit of the key state marks a held key, which makes the signed result negative.
bool isCtrlDown() { return GetKeyState(VK_CONTROL) < 0; }

DWORD threadID() { return GetCurrentThreadId(); }

void msgBox(std::string_view caption, std::string_view text) {
  MessageBoxW(mainHwnd, u16(text), u16(caption), MB_OK | MB_ICONINFORMATION);
}

bool askYesNo(std::string_view text) {
  gleanwright::modalDepth.fetch_add(1);
  const int answer = MessageBoxW(mainHwnd, u16(text), u16(kAppName), MB_YESNO | MB_ICONQUESTION);
  gleanwright::modalDepth.fetch_sub(1);
  return answer == IDYES;
}

namespace {

// Counts an open modal dialog for the watchdog, on every way out.
class modalScope {
 public:
  modalScope() { gleanwright::modalDepth.fetch_add(1); }
  ~modalScope() { gleanwright::modalDepth.fetch_sub(1); }
  // A copy would lower the count a second time for a single raise.
  modalScope(const modalScope&) = delete;
  modalScope& operator=(const modalScope&) = delete;
};

}  // namespace

std::string fileDialog(HWND owner, std::string_view title, std::string_view filter,
                       std::string_view initialName, std::string_view defaultExt) {
  // Declared first, so the count is lowered on the cancel return as well as on success.
  modalScope modal;
  constexpr size_t kFileUnits = 4096;
  std::vector<wchar_t> file(kFileUnits, L'\0');
  if (auto name = utf8ToUtf16(initialName)) {
    // Keep the last unit for the terminator the dialog relies on.
    const size_t n = std::min(name->size(), kFileUnits - 1);
    // At most 4095 units are copied into the zeroed buffer, so a terminator always follows. A name
    // that cannot be converted leaves the buffer empty.
    std::copy_n(reinterpret_cast<const wchar_t*>(name->data()), n, file.begin());
  }
  // The list must end with two NULs whatever the caller passed: c_str() adds
  // one after the last unit, and one more is appended when missing.
  std::u16string filterW = utf8ToUtf16KeepNul(filter);
  if (filterW.empty() || filterW.back() != u'\0') filterW.push_back(u'\0');
  u16 titleW(title);
  u16 extW(defaultExt);

  openFileNameW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = owner;
  // The structure holds only pointers, so filterW, titleW, extW and file must outlive the
  // GetOpenFileNameW call.
  ofn.lpstrFilter = filter.empty() ? nullptr : reinterpret_cast<const wchar_t*>(filterW.c_str());
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(kFileUnits);
  ofn.lpstrTitle = titleW;
  ofn.lpstrDefExt = defaultExt.empty() ? nullptr : extW.get();
  ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  if (!GetOpenFileNameW(&ofn)) return {};
  // The size is only an upper bound; fromWide stops at the first NUL.
  return fromWide(file.data(), kFileUnits);
}

namespace {

// Selects the start folder (lParam: its UTF-16 path) once the browser is up;
// without it the browser opens at the Desktop.
int CALLBACK browseStartAt(HWND dialog, UINT message, LPARAM, LPARAM data) {
  // TRUE tells the browser that data is a path string and not an item id list.
  if (message == BFFM_INITIALIZED && data != 0) SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, data);
  return 0;
}

}  // namespace

std::string chooseFolder(HWND owner, std::string_view title, std::string_view startDir) {
  modalScope modal;
  wchar_t display[MAX_PATH] = {};
  u16 titleW(title);
  u16 startW(startDir);
  const DWORD attrs = startW.ok() && !startDir.empty() ? GetFileAttributesW(startW) : INVALID_FILE_ATTRIBUTES;
  // The first test is needed because INVALID_FILE_ATTRIBUTES has every bit set, so a missing path
  // would otherwise pass as a directory.
  const bool startHere = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  browseInfoW bi{};
  bi.hwndOwner = owner;
  bi.pidlRoot = nullptr;
  bi.pszDisplayName = display;
  bi.lpszTitle = titleW;
  bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  if (startHere) {
    bi.lpfn = browseStartAt;
    // The callback receives this raw pointer while the browser is open, so startW must live until
    // SHBrowseForFolderW returns.
    bi.lParam = reinterpret_cast<LPARAM>(startW.get());
  }
  PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&bi);
  if (item == nullptr) return {};
  std::vector<wchar_t> path(1024, L'\0');
  std::string out;
  // SHGetPathFromIDListW assumes MAX_PATH units; the larger buffer only adds
  // margin.
  if (SHGetPathFromIDListW(item, path.data())) out = fromWide(path.data(), path.size());
  // The shell allocates the item list and the caller frees it, whether or not it yielded a path.
  CoTaskMemFree(item);
  return out;
}

bool shellOpen(std::string_view target) {
  const HINSTANCE r = ShellExecuteW(nullptr, L"open", u16(target), nullptr, nullptr, SW_SHOW);
  // The returned handle is really a number: values up to 32 are error codes.
  return reinterpret_cast<INT_PTR>(r) > 32;
}

void initCommonControls() {
  initCCEx icc{};
  icc.dwSize = sizeof(icc);
  icc.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_LISTVIEW_CLASSES;
  InitCommonControlsEx(&icc);
}

// A value out of range is replaced, not clamped: 600 gives 96, not 480.
int dpiFromSystem(int logPixels) { return logPixels >= 96 && logPixels <= 480 ? logPixels : 96; }

void initDPI() {
  HDC dc = GetDC(nullptr);
  if (dc == nullptr) return;
  uiDPI = dpiFromSystem(GetDeviceCaps(dc, LOGPIXELSX));
  ReleaseDC(nullptr, dc);
}

void initFont() {
  // A negative height asks for the character height without internal leading. Nine points are 12
  // pixels at 96 DPI and 18 at 144.
  uiFont = CreateFontW(-(uiDPI * 9 / 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
  if (uiFont == nullptr) uiFont = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

appIconPair loadAppIcons(HINSTANCE instance) {
  const int bigW = GetSystemMetrics(SM_CXICON), bigH = GetSystemMetrics(SM_CYICON);
  const int smW = GetSystemMetrics(SM_CXSMICON), smH = GetSystemMetrics(SM_CYSMICON);
  for (int id : {1, 2, 32512}) {
    auto big = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(id), IMAGE_ICON, bigW, bigH, 0));
    // The large icon decides: an id without one is skipped, while a missing small icon still ends
    // the search with sm null.
    if (big == nullptr) continue;
    auto sm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(id), IMAGE_ICON, smW, smH, 0));
    return {big, sm};
  }
  return {};
}
