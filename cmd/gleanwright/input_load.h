#ifndef GLEANWRIGHT_INPUT_LOAD_H_
#define GLEANWRIGHT_INPUT_LOAD_H_

// Reading and parsing a domain list away from the UI thread: a loaded file or
// a large paste is read, checked for being text and parsed on a thread of its
// own, which reports its progress through atomics and hands the result back in
// one posted message. A list too large for the input box stays in memory and
// the box names it instead.
//
// Thread-safety: countInput and looksLikeText are plain functions, safe from
// any thread. The loader's functions run on the UI thread; only the loading
// thread writes the progress atomics.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/input/normalize.h"
#include "winapi_windows.h"

// A list larger than this, or with a line longer than kBoxLineLimit, is not
// put into the input box: the edit control wraps and measures it on the UI
// thread for seconds.
inline constexpr size_t kBoxTextLimit = size_t{2} << 20;
inline constexpr size_t kBoxLineLimit = 2000;

struct CountedInput {
  enricher::ParsedInput parsed;  // as ParseInput gives it
  int skippedLines = 0;          // lines that are not blank and hold no domain
  size_t longestLine = 0;        // in bytes
};

// ParseInput's list and duplicates, and the lines that gave no domain. When
// progress is given it is raised by the bytes parsed so far as the work goes.
CountedInput countInput(std::string_view text, std::atomic<int64_t>* progress = nullptr);

// "N domains, N lines skipped as not domains, N duplicates" (in the singular
// for 1: "1 domain", "1 line skipped as not a domain", "1 duplicate").
std::string inputSummary(const CountedInput& c);
// "N many", or "1 one".
std::string countOf(int n, const char* one, const char* many);

// Whether bytes (the start of a file) read as text: no NUL byte and at most
// one in twenty other control characters besides tab, line feed, carriage
// return and form feed. UTF-16 files hold NULs and are refused.
bool looksLikeText(std::string_view bytes);

// Posted by the loading thread to mainHwnd; lParam is an InputLoad* that the
// receiver owns (takeInputLoad).
inline constexpr UINT msgInputLoaded = WM_APP + 3;

struct InputLoad {
  std::string name;   // the file's path, or "pasted list"
  bool fromFile = false;
  std::string error;  // the read failure's text; "" on success
  bool notText = false;
  std::string text;   // the list itself
  CountedInput counted;
  bool fitsBox() const { return text.size() <= kBoxTextLimit && counted.longestLine <= kBoxLineLimit; }
};

// Starts reading path (fromFile) or parsing text on a thread; false when a load
// is already going on.
bool startInputLoad(const std::string& path);
bool startInputParse(std::string text);
// Whether a load is going on, and its progress in percent.
bool inputLoading();
int inputLoadPercent();
// Takes ownership of the message's result and ends the load.
std::unique_ptr<InputLoad> takeInputLoad(LPARAM lParam);

#endif  // GLEANWRIGHT_INPUT_LOAD_H_
