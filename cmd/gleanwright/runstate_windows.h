#ifndef GLEANWRIGHT_RUNSTATE_WINDOWS_H_
#define GLEANWRIGHT_RUNSTATE_WINDOWS_H_

// Row access and row actions over the shared run state (declared in pages.h),
// used by both lists. UI thread only, except liveRunThreads.

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enricher/record.h"
#include "pages.h"

// Number of background run threads that have not yet returned. The program
// never waits on it; the tests do.
extern std::atomic<int> liveRunThreads;

// Returns a copy of one row and true. resultsRow selects the Results page's
// numbering (through filteredRows); otherwise row indexes runResults directly.
// Returns an empty record and false for a row outside the table.
std::pair<enricher::DomainResult, bool> getRowResult(int row, bool resultsRow);

// Opens the row's address in the default browser: its first contact form, else
// its final URL, else "https://" + domain. Does nothing for a missing row or an
// address that is not http or https.
void openRowURL(int row, bool resultsRow);

// Puts the row's domain, e-mails, phones, contact forms, socials and technology
// on the clipboard, tab-separated. Does nothing for a missing row.
void copyRowText(int row, bool resultsRow);

// The tab-separated text that copyRowText puts on the clipboard.
std::string rowClipboardText(const enricher::DomainResult& r);

// The row's status as the lists show it: "OK (%d)" with the HTTP status for
// an OK row, otherwise its note ("Queued", "Unreachable (Timeout)", ...).
std::string rowStatusText(const enricher::DomainResult& r);

// The address openRowURL opens; empty when the row has none.
std::string rowOpenAddress(const enricher::DomainResult& r);

// Whether addr starts with "http://" or "https://", in any letter case.
bool isWebAddress(std::string_view addr);

// Joins items with sep between them.
std::string joinList(const std::vector<std::string>& items, const char* sep);

// Creates folder with its missing parents (errors ignored) and opens it in the
// shell. Used by both "Open Results Folder" buttons with the run's folder, or
// the configured output folder before the first run.
void openResultsFolder();

#endif  // GLEANWRIGHT_RUNSTATE_WINDOWS_H_
