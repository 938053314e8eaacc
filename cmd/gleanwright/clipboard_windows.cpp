/*
 * Converts the text and fills a movable global block before opening the clipboard, so a failure up
 * to there leaves the old content alone.
 */
#include "clipboard_windows.h"

#include <cstring>

#include "ui_controls.h"

namespace {

// Closes the clipboard on every way out once it is open.
class clipboardScope {
 public:
  explicit clipboardScope(HWND owner) : open_(OpenClipboard(owner) != FALSE) {}
  ~clipboardScope() {
    if (open_) CloseClipboard();
  }
  clipboardScope(const clipboardScope&) = delete;
  clipboardScope& operator=(const clipboardScope&) = delete;
  bool open() const { return open_; }

 private:
  bool open_;
};

}  // namespace

bool copyToClipboard(std::string_view text) {
  if (text.empty()) return false;
  auto wide = utf8ToUtf16(text);
  if (!wide) return false;
  // One extra unit for the NUL that ends CF_UNICODETEXT: "abc" takes (3 + 1) * 2 = 8 bytes.
  const size_t bytes = (wide->size() + 1) * sizeof(char16_t);
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (mem == nullptr) return false;
  void* p = GlobalLock(mem);
  if (p == nullptr) {
    GlobalFree(mem);
    return false;
  }
  std::memcpy(p, wide->c_str(), bytes);
  GlobalUnlock(mem);

  clipboardScope clip(mainHwnd);
  if (!clip.open()) {
    GlobalFree(mem);
    return false;
  }
  EmptyClipboard();
  if (SetClipboardData(CF_UNICODETEXT, mem) == nullptr) {
    // Ownership passes only when SetClipboardData succeeds, so a refused block must still be freed
    // here.
    GlobalFree(mem);
    return false;
  }
  return true;  // the clipboard owns mem now
}
