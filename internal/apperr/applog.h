#ifndef GLEANWRIGHT_APPERR_APPLOG_H_
#define GLEANWRIGHT_APPERR_APPLOG_H_

// The application log: short lines about what the user and the runs did. Each line
// goes to an in-memory list of the newest 1000 display lines (shown on the Logs page)
// and to "gleanwright.log" in the logs folder beside the executable, a file shared
// with the error log. Display lines are cut to their first line and 400 bytes and
// have file paths hidden; file lines keep the whole masked text.
//
// Both programs write it: the desktop program shows the display lines on its Logs
// page, the headless runner writes the file only. Every function here is safe to
// call from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace apperr {

// Chooses the log file "<exeDir>/logs/gleanwright.log", creating the folder with
// missing parents. A file larger than 4 MiB is first renamed to "gleanwright.log.1"
// (replacing an older one; a failed rename is ignored). If the folder cannot be
// created, the log keeps working in memory only. Called once at start-up.
void initAppLog(const std::string& exeDir);

// Records one line: masks the text, appends the display line
// "HH:MM:SS  LEVEL  scrubbed text" to the memory list (dropping the oldest beyond
// 1000) and appends "YYYY-MM-DD HH:MM:SS [pid=N] [level] masked text\n" to the file
// with one write. A line that cannot be written to the file is dropped from the file
// silently. The level is shown upper-cased on screen and written as given.
void appLog(std::string_view level, std::string_view text);

// A copy of the display lines, oldest first.
std::vector<std::string> logLines();

// The number of lines ever recorded; it keeps counting when old lines are dropped,
// so a reader can tell whether anything was added since it last looked.
uint64_t logVersion();

// The display form of a text: cut before its first CR or LF, every file path
// (pathPattern) replaced by "…", then cut to 400 bytes with "…" appended when longer.
// The cut never splits a UTF-8 sequence.
std::string scrubUI(std::string_view text);

// Drive paths (C:\...), network paths (\\...) and runs of two or more "/segment"s.
// Compiled once; matches every byte as a character, so any text can be scrubbed.
const re2::RE2& pathPattern();

// Renames path to path + ".1" (replacing an older one) when the file exists and is
// larger than limit bytes. Returns true when it renamed the file; any failure leaves
// the file where it was and returns false. Shared with the start-up trace.
bool rotateLogFile(const std::string& path, uint64_t limit);

}  // namespace apperr

#endif  // GLEANWRIGHT_APPERR_APPLOG_H_
