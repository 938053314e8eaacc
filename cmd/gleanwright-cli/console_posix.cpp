/*
 * Implements the terminal functions with POSIX calls; arguments are passed on byte for byte, and
 * the width is asked of stderr, where progress is shown.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "console.h"

namespace gwcli {

std::vector<std::string> ArgsUTF8(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

size_t TerminalWidth() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
  return 0;
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

bool StdinIsTerminal() { return isatty(STDIN_FILENO) != 0; }

void SetStdinBinary() {}

}  // namespace gwcli
