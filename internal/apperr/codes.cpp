/*
 * Turns error codes into sentences for the user and appends error records to a log file. InitLog
 * has to be given a non-empty folder before Report writes anything; until then Report just hands
 * back the code. Report puts the detail on one line and passes it through Mask before it reaches
 * the file. UserText takes its sentences from a constant table and needs no set-up, while the log
 * path is shared state behind a mutex.
 */
#include "apperr/codes.h"

#include <re2/re2.h>

#include <map>
#include <mutex>

#include "platform/fs.h"
#include "platform/process.h"

namespace apperr {
namespace {

// The transparent comparator std::less<> lets catalogMessage look up a string_view without
// building a std::string. The table is filled once, on first use, and not changed afterwards.
const std::map<std::string, std::string, std::less<>>& catalog() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"GW-E101", "Could not start the app. Please reopen it or restart Windows."},
      {"GW-E102", "The app stopped responding. Please reopen it."},
      {"GW-E103", "Could not create the results folder. Check folder permissions."},
      {"GW-E301", "No valid domains or URLs were found in the input."},
      {"GW-E302", "Could not read the selected input file."},
      {"GW-E303", "Could not write an export file. Check disk space and folder permissions."},
      {"GW-E304", "This folder holds no run journal, so the run cannot be resumed."},
      {"GW-E305", "The run journal was written by another version of the app and cannot be resumed."},
      {"GW-E306", "The run journal is damaged and cannot be resumed."},
      {"GW-E307", "The run journal does not match the run's domain list and cannot be resumed."},
      {"GW-E308", "This run is already open in another program."},
      {"GW-E309", "Could not write the run journal. The run goes on, but cannot be resumed "
                  "after a crash. Check disk space."},
      {"GW-E310", "Some shards of the run are missing or did not complete, so they cannot be merged."},
      {"GW-E311", "A domain or a shard appears more than once, so the shards cannot be merged."},
      {"GW-E312", "The shards were run with different options or app versions and cannot be merged."},
      {"GW-E313", "A shard holds domains that are not in the input, so the shards cannot be merged."},
      {"GW-E314", "The merge's output folder already holds files. Choose a new folder."},
      {"GW-E315", "The run folder cannot be written (it is read-only), so the run cannot be resumed."},
      {"GW-E316", "A run folder or file named for the merge does not exist."},
      {"GW-E317", "This is not a run journal: it is not a regular file, or not written by this app."},
      {"GW-E318", "The run journal could not be read. Check the disk and the folder's permissions."},
      {"GW-E319", "Not enough memory to go on. The run folder is kept, so the run can be resumed."},
      {"GW-E401", "Network request failed or timed out."},
      {"GW-E402", "Remote server returned a rate limit or temporary error."},
      {"GW-E901", "An unexpected error occurred."},
      {"GW-E902", "An internal operation recovered from an unexpected failure."},
  };
  return table;
}

// The serial pattern matches capitals and digits only, the credential pattern ignores case, and
// the hex pattern needs at least 32 digits in a row, so shorter numbers and ids stay readable in
// the log.
struct MaskPatterns {
  RE2 serial;
  RE2 credential;
  RE2 hex;
  static RE2::Options options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);  // log details may hold any bytes
    o.set_log_errors(false);
    return o;
  }
  MaskPatterns()
      : serial(R"(\b[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}\b)", options()),
        credential(R"((?i)(authorization|bearer|secret|token|password|apikey|api_key)\s*[:=]\s*[^\s,;]+)",
                   options()),
        hex(R"(\b[a-fA-F0-9]{32,}\b)", options()) {}
};

// Compiled on the first call and then shared, because building an RE2 costs far more than matching
// with it. Const RE2 objects can be used from several threads at once.
const MaskPatterns& maskPatterns() {
  static const MaskPatterns p;
  return p;
}

// Guards errorLogPath, which is empty until InitLog has set it.
std::mutex errorLogMu;
std::string errorLogPath;


}  // namespace

// Returns null for an unknown code, which UserText relies on for its fallback. The pointer belongs
// to the table, so callers must not free it.
const char* catalogMessage(std::string_view code) {
  auto it = catalog().find(code);
  return it == catalog().end() ? nullptr : it->second.c_str();
}

void InitLog(const std::string& folder) {
  std::lock_guard<std::mutex> lock(errorLogMu);
  // An empty folder leaves an earlier path in place instead of turning the log off.
  if (folder.empty()) return;
  platform::MakeDirs(folder);
  errorLogPath = platform::JoinPath(folder, "gleanwright.log");
}

// Returns the code actually used, with kUnexpected standing in for an empty one, whether or not a
// line was written. The path is copied under the lock and the lock released before masking and
// writing, so a slow disk does not hold up other callers.
std::string Report(std::string_view code, std::string_view detail, std::string_view context) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(errorLogMu);
    path = errorLogPath;
  }
  std::string used = code.empty() ? std::string(kUnexpected) : std::string(code);
  if (path.empty()) return used;
  std::string flat(detail);
  // A line feed in the detail would split the record, so each becomes a space and one report stays
  // one line.
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  std::string line = platform::LocalTimestamp() + " [pid=" + std::to_string(platform::ProcessId()) + "] [" +
                     used + "] [" + std::string(context) + "] " + Mask(flat) + "\n";
  platform::AppendFile(path, line);
  return used;
}

// The patterns run in turn, each on the result of the one before. "token: abc, next" becomes
// "token=[REDACTED], next": the key is kept, the separator turns into "=", and the value ends at
// white space, a comma or a semicolon. A serial after such a key is first replaced by the XXXX
// form and then by [REDACTED].
std::string Mask(std::string_view text) {
  const MaskPatterns& p = maskPatterns();
  std::string s(text);
  RE2::GlobalReplace(&s, p.serial, "XXXX-XXXX-XXXX-****");
  RE2::GlobalReplace(&s, p.credential, R"(\1=[REDACTED])");
  RE2::GlobalReplace(&s, p.hex, "[REDACTED_HEX]");
  return s;
}

std::string UserText(std::string_view code) {
  const char* msg = catalogMessage(code);
  // The unknown code itself is still shown, followed by the general sentence. kUnexpected must
  // keep its row in the catalog, or msg would be null when it is appended below.
  if (msg == nullptr) msg = catalogMessage(kUnexpected);
  return std::string(code) + ": " + msg;
}

}  // namespace apperr
