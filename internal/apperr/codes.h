#ifndef GLEANWRIGHT_APPERR_CODES_H_
#define GLEANWRIGHT_APPERR_CODES_H_

// The catalogue of user-facing error codes ("GW-E" and three digits) and the
// error log. The user only ever sees UserText(code); the technical detail goes,
// masked, into the error log. Every function here is safe to call from any
// thread.

#include <string>
#include <string_view>

namespace apperr {

inline constexpr std::string_view kAppStart = "GW-E101";
inline constexpr std::string_view kWatchdogStall = "GW-E102";
inline constexpr std::string_view kResultsFolder = "GW-E103";
inline constexpr std::string_view kNoDomains = "GW-E301";
inline constexpr std::string_view kInputFile = "GW-E302";
inline constexpr std::string_view kExportWrite = "GW-E303";
// Resuming a run from its journal, and keeping the journal while a run goes on.
inline constexpr std::string_view kJournalMissing = "GW-E304";
inline constexpr std::string_view kJournalVersion = "GW-E305";
inline constexpr std::string_view kJournalDamaged = "GW-E306";
inline constexpr std::string_view kJournalMismatch = "GW-E307";
inline constexpr std::string_view kJournalLocked = "GW-E308";
inline constexpr std::string_view kJournalWrite = "GW-E309";
// Merging the run folders of a sharded run.
inline constexpr std::string_view kMergeMissingShard = "GW-E310";
inline constexpr std::string_view kMergeDuplicate = "GW-E311";
inline constexpr std::string_view kMergeOptions = "GW-E312";
inline constexpr std::string_view kMergeMismatch = "GW-E313";
inline constexpr std::string_view kMergeOutputExists = "GW-E314";
// Reading journals and merge sources: the cause, named.
inline constexpr std::string_view kJournalReadOnly = "GW-E315";
inline constexpr std::string_view kMergeMissingSource = "GW-E316";
inline constexpr std::string_view kNotJournal = "GW-E317";
inline constexpr std::string_view kJournalRead = "GW-E318";
// Memory ran out during a run; its folder stays resumable.
inline constexpr std::string_view kOutOfMemory = "GW-E319";
inline constexpr std::string_view kNetwork = "GW-E401";
inline constexpr std::string_view kRateLimit = "GW-E402";
inline constexpr std::string_view kUnexpected = "GW-E901";
inline constexpr std::string_view kRecovered = "GW-E902";

// The message of code, or nullptr when the catalogue lacks it.
const char* catalogMessage(std::string_view code);

// Sets the error log's folder and creates it with missing parents (failure is
// ignored: later reports are then dropped). An empty folder keeps the earlier path.
void InitLog(const std::string& folder);

// Appends one masked line "time [pid=N] [code] [context] detail" to the error
// log and returns the code used: code, or "GW-E901" when code is empty. A
// report before InitLog, or one that cannot be written, is dropped silently.
std::string Report(std::string_view code, std::string_view detail, std::string_view context);

// The text with the three masking rules applied in order: serial-like
// XXXX-XXXX-XXXX-XXXX tokens, credential keyword values, and long hex runs.
std::string Mask(std::string_view text);

// code + ": " + its message; the message of GW-E901 for an unknown code.
std::string UserText(std::string_view code);

}  // namespace apperr

#endif  // GLEANWRIGHT_APPERR_CODES_H_
