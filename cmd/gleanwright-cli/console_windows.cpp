/*
 * Implements the terminal functions with Windows calls, taking arguments from the wide command
 * line instead of argv.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "console.h"
#include "platform/utf16.h"

namespace gwcli {

std::vector<std::string> ArgsUTF8(int, char**) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 1; wargv && i < n; ++i) args.push_back(platform::Narrow(wargv[i]));
  // CommandLineToArgvW returns one block that the caller must free with LocalFree; on failure it
  // is null and args stays empty.
  if (wargv) LocalFree(wargv);
  return args;
}

size_t TerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    // Both edges are inclusive: columns 0 to 79 make 80.
    return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  }
  return 0;
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

bool StdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

void SetStdinBinary() { _setmode(_fileno(stdin), _O_BINARY); }

}  // namespace gwcli
