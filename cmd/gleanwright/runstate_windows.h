#ifndef GLEANWRIGHT_RUNSTATE_WINDOWS_H_
#define GLEANWRIGHT_RUNSTATE_WINDOWS_H_

// The one shared run state of the desktop program: the results table that both
// lists show, the status-line flags and counters, and the controller and
// exporter of the current or last run.
//
// Every entry below is guarded by runMu. The UI thread and the engine's worker
// threads (through the run callbacks) take it; it is held only for short copies
// and assignments, except around Pause/Resume and the Results page's filter.
// Lock order: the batch's callback lock, then runMu, then the controller's
// mutex. No window call, log call, file write or batch run happens under it.
//
// The entries are references to objects that are never destroyed: worker
// threads of a run may still be finishing while the process exits, and must
// not find the table already torn down by static destruction.

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "enricher/engine.h"
#include "enricher/output.h"
#include "enricher/record.h"

// Posted by a background run thread to mainHwnd once its batch has returned.
inline constexpr UINT msgRunDone = WM_APP + 2;

extern std::mutex& runMu;
extern std::vector<enricher::DomainResult>& runResults;  // input order
extern std::vector<int>& filteredRows;  // Results page rows, indexes into runResults
extern bool running;
extern bool paused;
extern bool liveDirty;
extern int progressDone;
extern int progressTotal;
extern std::shared_ptr<enricher::Controller>& runController;  // replaced per run, never cleared
extern std::shared_ptr<enricher::RunExporter>& runExporter;   // of the last new run
extern std::string& runDir;

// Number of background run threads that have not yet returned. Not guarded by
// runMu; the program never waits on it, the tests do.
extern std::atomic<int> liveRunThreads;

// Returns a copy of one row and true. resultsRow selects the Results page's
// numbering (through filteredRows); otherwise row indexes runResults directly.
// Returns an empty record and false for a row outside the table.
std::pair<enricher::DomainResult, bool> getRowResult(int row, bool resultsRow);

// Opens the row's address in the default browser: its first contact form, else
// its final URL, else "https://" + domain. Does nothing for a missing row.
void openRowURL(int row, bool resultsRow);

// Puts the row's domain, e-mails, phones, contact forms, socials and technology
// on the clipboard, tab-separated. Does nothing for a missing row.
void copyRowText(int row, bool resultsRow);

// The tab-separated text that copyRowText puts on the clipboard.
std::string rowClipboardText(const enricher::DomainResult& r);

// The address openRowURL opens; empty when the row has none.
std::string rowOpenAddress(const enricher::DomainResult& r);

// Joins items with sep between them.
std::string joinList(const std::vector<std::string>& items, const char* sep);

// Creates folder with its missing parents (errors ignored) and opens it in the
// shell. Used by both "Open Results Folder" buttons with the run's folder, or
// the configured output folder before the first run.
void openResultsFolder();

#endif  // GLEANWRIGHT_RUNSTATE_WINDOWS_H_
