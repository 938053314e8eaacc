#ifndef GLEANWRIGHT_CLIPBOARD_TEST_UTIL_H_
#define GLEANWRIGHT_CLIPBOARD_TEST_UTIL_H_

// What the window tests read back from the clipboard.

#include <string>

#include "winapi_windows.h"

// The clipboard's Unicode text as UTF-8: "" when it holds none, and
// "<no clipboard>" when it cannot be opened.
inline std::string clipboardText() {
  std::string out;
  if (!OpenClipboard(nullptr)) return "<no clipboard>";
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      out = fromWide(p);
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

#endif  // GLEANWRIGHT_CLIPBOARD_TEST_UTIL_H_
