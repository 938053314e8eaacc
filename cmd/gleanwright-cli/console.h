#ifndef GLEANWRIGHT_CMD_CLI_CONSOLE_H_
#define GLEANWRIGHT_CMD_CLI_CONSOLE_H_

// The runner's terminal: its arguments as UTF-8, standard input, and what it
// needs to know of stderr. The platform halves are console_posix.cpp and
// console_windows.cpp. Safe to call from any thread.

#include <cstddef>
#include <string>
#include <vector>

#include "enricher/input/normalize.h"

namespace gwcli {

// The arguments after the program name, as UTF-8 (on Windows from the wide
// command line, whatever the code page).
std::vector<std::string> ArgsUTF8(int argc, char** argv);

// The terminal's width in columns, or 0 when unknown.
size_t TerminalWidth();

bool StderrIsTerminal();
bool StdinIsTerminal();

// Makes standard input read bytes as they are (no line-end translation).
void SetStdinBinary();

// Reads and parses INPUT (a file, or standard input for "" and "-") under the
// cap of an input file; an empty domain list is the caller's to judge.
// Returns false, after telling the user, when it cannot be read.
bool ReadInput(const std::string& input, enricher::ParsedInput* parsed);

}  // namespace gwcli

#endif  // GLEANWRIGHT_CMD_CLI_CONSOLE_H_
