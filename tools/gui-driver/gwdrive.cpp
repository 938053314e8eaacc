// gwdrive: drives the desktop program from the outside, the way a user would,
// through its window and controls alone.
//
//   gwdrive.exe SCRIPT
//
// SCRIPT holds one step per line (blank lines and lines starting with # are
// skipped). Controls are found by their id under the main window, labels by
// their text. Each step prints "ok" or "FAIL" with what it saw; the first
// failing step ends the script with exit status 1.
//
//   window SECONDS                 wait for the main window
//   title REGEX                    the main window's title matches
//   click ID                       press a button (it must become visible and enabled)
//   settext ID FILE                put a UTF-8 file's text into an edit box
//   paste ID FILE                  the same through the clipboard and Ctrl+V's message
//   type ID TEXT                   put TEXT into an edit box
//   clip FILE                      put a UTF-8 file's text on the clipboard (for key ctrl+v)
//   combo ID INDEX                 select an entry of a drop-down list
//   enabled ID 0|1                 the control is disabled / enabled
//   text ID REGEX                  the control's text matches
//   wait-text ID SECONDS REGEX     wait until it does
//   label REGEX                    a visible label's text matches
//   wait-label SECONDS REGEX       wait until one does
//   steady-label MS REGEX          a visible label matches and stays the same for MS
//   count ID N                     the list shows N rows
//   cell ID ROW COLUMN REGEX       the list cell's text matches
//   save-text ID FILE              write the control's text to a UTF-8 file
//   key KEY [COUNT]                press a key COUNT times (default 1) on the keyboard:
//                                  tab, shift+tab, ctrl+tab, space, enter, ctrl+v,
//                                  alt+LETTER (a button's Alt+letter key)
//   focus ID                       the control with the keyboard focus has this id
//   size W H                       give the main window a client area of W x H (the
//                                  window may refuse to be smaller than its minimum)
//   show max|restore               maximise or restore the main window
//   sleep MS
//   close SECONDS                  close the main window and wait until it is gone
//   header ID COLUMN               click a list's column header with the mouse
//   closing                        ask the main window to close, without waiting
//   gone SECONDS                   wait until the main window is gone
//   dialog SECONDS BUTTON [REGEX]  wait for a message box of the program (its text,
//                                  line feeds as blanks, matches REGEX) and press
//                                  BUTTON: yes, no, ok or cancel
//   filedialog SECONDS PATH        wait for the open-file dialog, type PATH, press OK
//
// Regular expressions use ECMAScript syntax and must match the whole text.
#include <windows.h>
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/utf16.h"
#include "mnemonic.h"

namespace {

const wchar_t kMainClass[] = L"OrrinvaleGleanwrightMain";

std::wstring widen(const std::string& s) { return platform::Widen(s); }

std::string narrow(const std::wstring& w) { return platform::Narrow(std::wstring_view(w)); }

void say(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

HWND mainWindow() { return FindWindowW(kMainClass, nullptr); }

// WM_GETTEXT is marshalled across processes; GetWindowTextW is not for controls.
std::wstring textOf(HWND h) {
  DWORD_PTR len = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &len)) return {};
  std::wstring buf(len + 1, L'\0');
  DWORD_PTR got = 0;
  SendMessageTimeoutW(h, WM_GETTEXT, len + 1, reinterpret_cast<LPARAM>(buf.data()), SMTO_ABORTIFHUNG, 5000, &got);
  buf.resize(got);
  return buf;
}

std::wstring classOf(HWND h) {
  wchar_t name[64] = {};
  GetClassNameW(h, name, 64);
  return name;
}

// A control's text as the user reads it: a button's caption without the "&"
// of its Alt+letter key.
std::wstring captionOf(HWND h) {
  return _wcsicmp(classOf(h).c_str(), L"Button") == 0 ? withoutMnemonic(textOf(h)) : textOf(h);
}

std::vector<std::wstring> visibleLabels(HWND main) {
  std::vector<HWND> kids;
  EnumChildWindows(
      main,
      [](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&kids));
  std::vector<std::wstring> out;
  for (HWND h : kids) {
    if (_wcsicmp(classOf(h).c_str(), L"Static") == 0 && IsWindowVisible(h)) out.push_back(textOf(h));
  }
  return out;
}

// Reads a cell of a list view that lives in another process: the item record
// and its text buffer have to be in that process's memory.
bool listCell(HWND list, int row, int col, std::wstring* out) {
  DWORD pid = 0;
  GetWindowThreadProcessId(list, &pid);
  HANDLE proc = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (!proc) return false;
  const size_t chars = 4096;
  auto* remote = static_cast<char*>(
      VirtualAllocEx(proc, nullptr, sizeof(LVITEMW) + chars * sizeof(wchar_t), MEM_COMMIT, PAGE_READWRITE));
  bool ok = false;
  if (remote) {
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.iSubItem = col;
    item.pszText = reinterpret_cast<wchar_t*>(remote + sizeof(LVITEMW));
    item.cchTextMax = chars;
    std::vector<wchar_t> text(chars, L'\0');
    if (WriteProcessMemory(proc, remote, &item, sizeof(item), nullptr)) {
      DWORD_PTR n = 0;
      SendMessageTimeoutW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(remote), SMTO_ABORTIFHUNG, 5000, &n);
      if (ReadProcessMemory(proc, remote + sizeof(LVITEMW), text.data(), chars * sizeof(wchar_t), nullptr)) {
        text[chars - 1] = L'\0';
        *out = text.data();
        ok = true;
      }
    }
    VirtualFreeEx(proc, remote, 0, MEM_RELEASE);
  }
  CloseHandle(proc);
  return ok;
}

bool matches(const std::wstring& text, const std::string& pattern) {
  try {
    return std::regex_match(text, std::wregex(widen(pattern)));
  } catch (const std::regex_error&) {
    return false;
  }
}

template <typename F>
bool waitFor(double seconds, F done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string readFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::wstring withCRLF(const std::wstring& t) {
  std::wstring out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == L'\n' && (i == 0 || t[i - 1] != L'\r')) out += L'\r';
    out += t[i];
  }
  return out;
}

bool putOnClipboard(const std::wstring& text) {
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  bool ok = false;
  if (mem) {
    std::copy(text.c_str(), text.c_str() + text.size() + 1, static_cast<wchar_t*>(GlobalLock(mem)));
    GlobalUnlock(mem);
    ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
    if (!ok) GlobalFree(mem);
  }
  CloseClipboard();
  return ok;
}

// The control of the main window's thread that has the keyboard focus.
HWND focusOf(HWND main) {
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

// Presses a key, with its modifiers, through the system's keyboard input, as
// a user would: the keys go to the window in the foreground and reach the
// program through its message loop.
bool pressKey(HWND main, const std::string& name) {
  WORD vk = 0;
  std::vector<WORD> mods;
  std::string key = name;
  for (;;) {
    const size_t plus = key.find('+');
    if (plus == std::string::npos) break;
    const std::string mod = key.substr(0, plus);
    if (mod == "shift") mods.push_back(VK_SHIFT);
    else if (mod == "ctrl") mods.push_back(VK_CONTROL);
    else if (mod == "alt") mods.push_back(VK_MENU);
    else return false;
    key = key.substr(plus + 1);
  }
  if (key == "tab") vk = VK_TAB;
  else if (key == "space") vk = VK_SPACE;
  else if (key == "enter") vk = VK_RETURN;
  else if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) vk = static_cast<WORD>(std::toupper(key[0]));
  else return false;
  if (GetForegroundWindow() != main) SetForegroundWindow(main);
  std::vector<INPUT> in;
  auto add = [&](WORD k, bool up) {
    INPUT i{};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = k;
    i.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    in.push_back(i);
  };
  for (WORD m : mods) add(m, false);
  add(vk, false);
  add(vk, true);
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) add(*it, true);
  return SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT)) == in.size();
}

// The text of a line after its first n words, leading blanks dropped.
std::string wordsAfter(const std::string& line, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) return "";
    pos = line.find_first_of(" \t", pos);
    if (pos == std::string::npos) return "";
  }
  pos = line.find_first_not_of(" \t", pos);
  return pos == std::string::npos ? "" : line.substr(pos);
}

// One step of the script. Returns "" on success, else what went wrong; *seen
// gets what the step observed, for the log.
std::string step(const std::vector<std::string>& a, const std::string& rest, std::string* seen) {
  const std::string& cmd = a[0];
  auto arg = [&](size_t i) -> std::string { return i < a.size() ? a[i] : ""; };
  auto num = [&](size_t i) { return std::atof(arg(i).c_str()); };

  if (cmd == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(num(1))));
    return "";
  }
  if (cmd == "window") {
    if (!waitFor(num(1), [] { return mainWindow() && IsWindowVisible(mainWindow()); })) return "no main window";
    *seen = narrow(textOf(mainWindow()));
    return "";
  }
  HWND main = mainWindow();
  if (!main) return "the main window is gone";
  auto control = [&](size_t i) { return GetDlgItem(main, std::atoi(arg(i).c_str())); };

  if (cmd == "title") {
    *seen = narrow(textOf(main));
    return matches(textOf(main), rest) ? "" : "title does not match";
  }
  if (cmd == "click") {
    HWND h = control(1);
    if (!h) return "no such control";
    // An earlier click is posted and may still be on its way (a page switch,
    // a run that ends), so give the button a moment to become usable.
    waitFor(10, [h] { return IsWindowVisible(h) && IsWindowEnabled(h); });
    if (!IsWindowVisible(h)) return "the button is not visible";
    if (!IsWindowEnabled(h)) return "the button is disabled";
    *seen = narrow(captionOf(h));
    // What the button itself sends when clicked; posted, so that a message box
    // the click opens does not block the driver.
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(h), BN_CLICKED), reinterpret_cast<LPARAM>(h));
    return "";
  }
  if (cmd == "settext" || cmd == "type" || cmd == "paste") {
    HWND h = control(1);
    if (!h) return "no such control";
    std::wstring text;
    if (cmd != "type") {
      bool ok = false;
      text = withCRLF(widen(readFile(arg(2), &ok)));
      if (!ok) return "cannot read " + arg(2);
    } else {
      text = widen(rest);
    }
    DWORD_PTR r = 0;
    if (cmd == "paste") {
      if (!putOnClipboard(text)) return "cannot use the clipboard";
      SendMessageTimeoutW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""), SMTO_ABORTIFHUNG, 10000, &r);
      SendMessageTimeoutW(h, WM_PASTE, 0, 0, SMTO_ABORTIFHUNG, 10000, &r);
    } else {
      SendMessageTimeoutW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG, 10000, &r);
      // Typing tells the parent that the text changed; WM_SETTEXT alone does
      // not for every kind of edit box.
      if (cmd == "type") {
        SendMessageTimeoutW(main, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(h), EN_CHANGE), reinterpret_cast<LPARAM>(h),
                            SMTO_ABORTIFHUNG, 10000, &r);
      }
    }
    *seen = std::to_string(textOf(h).size()) + " characters";
    return textOf(h) == text ? "" : "the text did not arrive";
  }
  if (cmd == "clip") {
    bool ok = false;
    std::wstring text = withCRLF(widen(readFile(arg(1), &ok)));
    if (!ok) return "cannot read " + arg(1);
    if (!putOnClipboard(text)) return "cannot use the clipboard";
    *seen = std::to_string(text.size()) + " characters";
    return "";
  }
  if (cmd == "combo") {
    HWND h = control(1);
    if (!h) return "no such control";
    int index = std::atoi(arg(2).c_str());
    SendMessageW(h, CB_SETCURSEL, index, 0);
    SendMessageW(main, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(h), CBN_SELCHANGE), reinterpret_cast<LPARAM>(h));
    *seen = narrow(textOf(h));
    return static_cast<int>(SendMessageW(h, CB_GETCURSEL, 0, 0)) == index ? "" : "selection did not change";
  }
  if (cmd == "enabled") {
    HWND h = control(1);
    if (!h) return "no such control";
    bool want = arg(2) == "1";
    *seen = IsWindowEnabled(h) ? "enabled" : "disabled";
    return (IsWindowEnabled(h) != 0) == want ? "" : "wrong state";
  }
  if (cmd == "text" || cmd == "wait-text") {
    HWND h = control(1);
    if (!h) return "no such control";
    double secs = cmd == "text" ? 0 : num(2);
    bool ok = waitFor(secs, [&] { return matches(captionOf(h), rest); });
    *seen = narrow(captionOf(h));
    return ok ? "" : "text does not match";
  }
  if (cmd == "label" || cmd == "wait-label") {
    double secs = cmd == "label" ? 0 : num(1);
    std::wstring found;
    bool ok = waitFor(secs, [&] {
      for (const auto& t : visibleLabels(main)) {
        if (matches(t, rest)) return found = t, true;
      }
      return false;
    });
    if (!ok) {
      for (const auto& t : visibleLabels(main)) *seen += (seen->empty() ? "" : " / ") + narrow(t);
      return "no label matches";
    }
    *seen = narrow(found);
    return "";
  }
  if (cmd == "steady-label") {
    auto find = [&]() -> std::wstring {
      for (const auto& t : visibleLabels(main)) {
        if (matches(t, rest)) return t;
      }
      return L"";
    };
    std::wstring before = find();
    if (before.empty()) return "no label matches";
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(num(1))));
    std::wstring after = find();
    *seen = narrow(before) + " -> " + narrow(after);
    return before == after ? "" : "the label changed";
  }
  if (cmd == "count") {
    HWND h = control(1);
    if (!h) return "no such control";
    LRESULT n = SendMessageW(h, LVM_GETITEMCOUNT, 0, 0);
    *seen = std::to_string(n) + " rows";
    return n == std::atoi(arg(2).c_str()) ? "" : "wrong number of rows";
  }
  if (cmd == "cell") {
    HWND h = control(1);
    if (!h) return "no such control";
    std::wstring text;
    if (!listCell(h, std::atoi(arg(2).c_str()), std::atoi(arg(3).c_str()), &text)) return "cannot read the cell";
    *seen = narrow(text);
    return matches(text, rest) ? "" : "cell does not match";
  }
  if (cmd == "save-text") {
    HWND h = control(1);
    if (!h) return "no such control";
    std::string text = narrow(textOf(h));
    std::ofstream(arg(2), std::ios::binary) << text;
    *seen = std::to_string(text.size()) + " bytes";
    return "";
  }
  if (cmd == "key") {
    const int times = a.size() > 2 ? std::atoi(arg(2).c_str()) : 1;
    for (int i = 0; i < times; ++i) {
      if (!pressKey(main, arg(1))) return "cannot press " + arg(1);
      // Let the program take each key before the next.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    HWND f = focusOf(main);
    *seen = f ? "focus on " + std::to_string(GetDlgCtrlID(f)) : "no focus";
    return "";
  }
  if (cmd == "focus") {
    const int want = std::atoi(arg(1).c_str());
    HWND f = nullptr;
    bool ok = waitFor(3, [&] {
      f = focusOf(main);
      return f != nullptr && GetDlgCtrlID(f) == want;
    });
    *seen = f ? std::to_string(GetDlgCtrlID(f)) + " " + narrow(textOf(f)).substr(0, 40) : "no focus";
    return ok ? "" : "the focus is elsewhere";
  }
  if (cmd == "size") {
    RECT r{0, 0, std::atoi(arg(1).c_str()), std::atoi(arg(2).c_str())};
    AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongW(main, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongW(main, GWL_EXSTYLE)));
    SetWindowPos(main, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RECT c{};
    GetClientRect(main, &c);
    *seen = std::to_string(c.right) + "x" + std::to_string(c.bottom);
    return "";
  }
  if (cmd == "show") {
    if (arg(1) != "max" && arg(1) != "restore") return "show max or show restore";
    ShowWindow(main, arg(1) == "max" ? SW_MAXIMIZE : SW_RESTORE);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RECT c{};
    GetClientRect(main, &c);
    *seen = std::to_string(c.right) + "x" + std::to_string(c.bottom);
    return "";
  }
  if (cmd == "close") {
    PostMessageW(main, WM_CLOSE, 0, 0);
    return waitFor(num(1), [] { return mainWindow() == nullptr; }) ? "" : "the window is still there";
  }
  if (cmd == "header") {
    // A real mouse click on a list's column header, as a user sorts it.
    HWND list = control(1);
    if (!list) return "no such control";
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    if (!header) return "the list has no header";
    const int col = std::atoi(arg(2).c_str());
    RECT r{};
    GetWindowRect(header, &r);
    int x = r.left;
    for (int i = 0; i < col; ++i) x += static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, i, 0));
    x += static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, col, 0)) / 2;
    if (GetForegroundWindow() != main) SetForegroundWindow(main);
    SetCursorPos(x, (r.top + r.bottom) / 2);
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_MOUSE;
    in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, in, sizeof(INPUT));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    *seen = std::to_string(x) + "," + std::to_string((r.top + r.bottom) / 2);
    return "";
  }
  if (cmd == "closing") {
    PostMessageW(main, WM_CLOSE, 0, 0);
    return "";
  }
  if (cmd == "gone") {
    return waitFor(num(1), [] { return mainWindow() == nullptr; }) ? "" : "the window is still there";
  }
  if (cmd == "dialog" || cmd == "filedialog") {
    // A dialog of the program's own: a message box, or the open-file dialog.
    HWND dlg = nullptr;
    DWORD pid = 0;
    GetWindowThreadProcessId(main, &pid);
    struct find {
      DWORD pid;
      HWND found;
    } f{pid, nullptr};
    waitFor(num(1), [&] {
      f.found = nullptr;
      EnumWindows(
          [](HWND h, LPARAM p) -> BOOL {
            auto* f = reinterpret_cast<find*>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(h, &owner);
            if (owner == f->pid && IsWindowVisible(h) && classOf(h) == L"#32770") {
              f->found = h;
              return FALSE;
            }
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&f));
      return f.found != nullptr;
    });
    dlg = f.found;
    if (dlg == nullptr) return "no dialog";
    if (cmd == "filedialog") {
      HWND name = GetDlgItem(dlg, 0x47C);
      if (name == nullptr) name = GetDlgItem(dlg, 0x480);
      if (name == nullptr) return "the dialog has no file name box";
      SendMessageTimeoutW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(widen(rest).c_str()), SMTO_ABORTIFHUNG, 5000,
                          nullptr);
      PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      *seen = rest;
    } else {
      HWND text = GetDlgItem(dlg, 0xFFFF);
      *seen = text ? narrow(textOf(text)) : "";
      for (char& c : *seen) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      if (!rest.empty() && !matches(widen(*seen), rest)) return "the dialog says something else";
      const std::string b = arg(2);
      const int id = b == "yes" ? IDYES : b == "no" ? IDNO : b == "cancel" ? IDCANCEL : IDOK;
      PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
    }
    waitFor(10, [dlg] { return !IsWindow(dlg) || !IsWindowVisible(dlg); });
    return "";
  }
  return "unknown step";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc != 2) {
    say("usage: gwdrive SCRIPT");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    say("gwdrive: cannot read the script");
    return 2;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first);
    std::istringstream words(line);
    std::vector<std::string> a;
    for (std::string w; words >> w;) a.push_back(w);
    // Text arguments (patterns, typed text) are the rest of the line after the
    // fixed arguments each step takes.
    static const std::pair<const char*, size_t> fixed[] = {
        {"title", 1}, {"type", 2}, {"text", 2}, {"wait-text", 3}, {"label", 1},
        {"wait-label", 2}, {"steady-label", 2}, {"cell", 4}, {"dialog", 3}, {"filedialog", 2},
    };
    std::string rest;
    for (const auto& [name, n] : fixed) {
      if (a[0] == name) rest = wordsAfter(line, n);
    }
    std::string seen;
    std::string err = step(a, rest, &seen);
    if (!err.empty()) {
      say("FAIL  " + line + "\n      " + err + (seen.empty() ? "" : ": " + seen));
      return 1;
    }
    say("ok    " + line + (seen.empty() ? "" : "  [" + seen + "]"));
  }
  return 0;
}
