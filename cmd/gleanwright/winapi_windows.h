#ifndef GLEANWRIGHT_WINAPI_WINDOWS_H_
#define GLEANWRIGHT_WINAPI_WINDOWS_H_

// The program's one door to the Win32 headers, and the text conversion at
// that door. Inside the program every text is UTF-8; UTF-16 exists only for
// the length of a platform call.
//
// The conversion functions at the top are plain C++ (char16_t), so they also
// build and are tested on Linux; everything below _WIN32 needs the platform.
// All functions are pure and safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Returns the UTF-16 form of utf8, or nullopt when utf8 contains a NUL byte
// (a platform text cannot carry one, and silently cutting it would hide
// data). Each maximal ill-formed byte sequence becomes one U+FFFD. The result
// holds no terminator of its own (std::u16string::c_str adds it).
std::optional<std::u16string> utf8ToUtf16(std::string_view utf8);

// The same, but NUL bytes are kept as NUL units: for platform lists that are
// NUL-separated (a file dialog's filter). Never fails.
std::u16string utf8ToUtf16KeepNul(std::string_view utf8);

// Returns the UTF-8 form of utf16 up to (not including) its first NUL unit.
// An unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view utf16);

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <shlobj.h>

// The platform records by the names the program uses for them. They are the
// toolchain's own declarations, so the layout is the platform's.
using wndClassEx = WNDCLASSEXW;
using openFileNameW = OPENFILENAMEW;
using browseInfoW = BROWSEINFOW;
using initCCEx = INITCOMMONCONTROLSEX;
using lvColumn = LVCOLUMNW;
using msgT = MSG;

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");
#ifdef _WIN64
static_assert(sizeof(wndClassEx) == 80, "WNDCLASSEXW layout");
static_assert(sizeof(openFileNameW) == 152, "OPENFILENAMEW layout");
#endif

// A NUL-terminated UTF-16 copy of a UTF-8 text, alive until the end of the
// full expression that made it, which is what a platform call needs:
//   SetWindowTextW(h, u16(text));
// Converts to a null pointer when the text contains a NUL byte (see
// utf8ToUtf16); the empty text converts to a buffer holding only the NUL.
class u16 {
 public:
  explicit u16(std::string_view utf8);
  u16(const u16&) = delete;
  u16& operator=(const u16&) = delete;

  const wchar_t* get() const { return ok_ ? reinterpret_cast<const wchar_t*>(buf_.c_str()) : nullptr; }
  operator const wchar_t*() const { return get(); }
  operator LPWSTR() const { return const_cast<LPWSTR>(get()); }
  bool ok() const { return ok_; }
  // Number of units without the terminator; 0 when refused.
  size_t size() const { return ok_ ? buf_.size() : 0; }

 private:
  std::u16string buf_;
  bool ok_ = false;
};

// UTF-8 form of a platform text of at most n units, ending at its first NUL.
std::string fromWide(const wchar_t* s, size_t n);
// UTF-8 form of a NUL-terminated platform text; the empty text for null.
std::string fromWide(const wchar_t* s);

// Reads a message parameter as the address of the platform record it points
// at (NMHDR and the records that extend it).
template <class T>
T* winPtr(LPARAM value) {
  return reinterpret_cast<T*>(value);
}

#endif  // _WIN32

#endif  // GLEANWRIGHT_WINAPI_WINDOWS_H_
