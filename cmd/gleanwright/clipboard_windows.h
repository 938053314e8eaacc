#ifndef GLEANWRIGHT_CLIPBOARD_WINDOWS_H_
#define GLEANWRIGHT_CLIPBOARD_WINDOWS_H_

// Putting text on the clipboard. UI thread only (the clipboard is opened for
// mainHwnd).

#include <string_view>

// Replaces the clipboard's content with text as Unicode text. Returns true
// when the clipboard took it; false for the empty text (the clipboard is then
// left alone), for a text holding a NUL byte, and for any platform failure.
bool copyToClipboard(std::string_view text);

#endif  // GLEANWRIGHT_CLIPBOARD_WINDOWS_H_
