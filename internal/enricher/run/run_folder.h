#ifndef GLEANWRIGHT_ENRICHER_RUN_RUN_FOLDER_H_
#define GLEANWRIGHT_ENRICHER_RUN_RUN_FOLDER_H_

// A run's folder as both programs keep it: a fresh folder for a new run, the
// folder of a run that ended early taken up again (resume), a retry going on
// in the same folder, finding the newest unfinished run, and finishing a batch
// (the journal's completion mark, then the exports). It also holds the one map
// from the run's error kinds to the program's GW codes.
//
// The functions are safe to call from any thread; a RunFolder is a value whose
// exporter and journal are themselves safe for concurrent use, so copies of it
// may record from the batch's workers while the owner keeps its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/crawl/engine.h"
#include "enricher/model/record.h"
#include "enricher/model/settings.h"
#include "enricher/run/journal_format.h"
#include "enricher/run/journal_writer.h"
#include "enricher/run/output.h"
#include "enricher/run/shard_merge.h"

namespace enricher {

struct NewRunExporterResult {
  std::shared_ptr<RunExporter> exporter;  // null on error
  std::string error;                      // "" on success
};

// Creates base (or "results" relative to the working folder when base is
// empty) with missing parents, then a fresh run folder inside it named
// run-YYYYMMDD-HHMMSS-pPID-N-hhhh (local time, process id, the process's
// folder counter, two random bytes in hex). Folders made by one process, or
// by processes running side by side, never share a name.
// Returns the exporter of that folder; on error a null exporter and the
// failing folder creation's text.
NewRunExporterResult NewRunExporter(const std::string& base);

// The GW code a failure is reported with (apperr/codes.h).
std::string_view ErrorCode(JournalError::Kind kind);  // a journal that cannot be resumed
std::string_view ErrorCode(MergeResult::Kind kind);   // a merge that failed
// A merge's failure; a source unreadable as a journal has the code a resume
// of it would be refused with.
std::string_view ErrorCode(const MergeResult& r);

// How a program keeps its run folders.
struct RunFolderOptions {
  std::string Version;  // the program's; written into new journals, required of resumed ones
  bool Journal = true;  // false: a new run keeps no journal
  // Written into a new journal's header (gleanwright-cli --shard).
  int ShardIndex = 0;
  int ShardCount = 1;
  // Called once, on any thread, when the journal cannot be made or written;
  // the run goes on without it. The text is the failure's detail.
  std::function<void(const std::string&)> OnJournalFailure;
  // Called once, on the journal's thread, when that thread failed (see
  // JournalWriterOptions::onThreadFailure): the journal takes no more lines.
  std::function<void(const char* what, bool outOfMemory)> OnJournalThreadFailure;
  // false: a run too large to hold as a table (gleanwright-cli). RunStart's
  // Table stays empty and its lean fields say the same; see RunStart.
  bool KeepTable = true;
};

// A failure to open a run folder, as the program reports it:
// apperr::Report(Code, Detail, Action), then apperr::UserText(Code) to the user.
struct RunFolderError {
  std::string_view Code;  // empty: no failure
  std::string Detail;
  std::string_view Action;
  explicit operator bool() const { return !Code.empty(); }
};

struct RunFolder {
  std::shared_ptr<RunExporter> Exporter;  // its Dir() is the folder
  std::shared_ptr<JournalWriter> Journal;  // null: none kept, or it could not be made
  // The journal holds the completion mark for the rows as they are; finishing
  // adds none then.
  bool Complete = false;

  // Journals a row's finished record. Safe from any thread.
  void Record(int row, const DomainResult& r) const {
    if (Journal) Journal->Append(row, r);
  }
};

// What a batch of a run crawls: the table of every row, and the rows it
// crawls with their domains (the batch's domain i is row Rows[i]).
//
// Without KeepTable, Table is empty, and instead: a new run's Rows and Domains
// are empty, meaning every row, with the caller's own list as the batch's
// domains; a resume gives AllDomains (the journal's list) and JournalPlaces
// (per row 0, or 1 + the byte offset in the journal of its newest record,
// for a RecordStore).
struct RunStart {
  std::vector<DomainResult> Table;  // one row per domain in input order, finished or "Queued"
  std::vector<int> Rows;            // ascending
  std::vector<std::string> Domains;
  int64_t Total = 0;                // rows of the run
  int64_t Done = 0;                 // rows with a finished record already
  std::vector<std::string> AllDomains;
  std::vector<uint64_t> JournalPlaces;
  int64_t AlreadyDone() const { return Done; }
};

// The journal file of the run folder dir.
std::string RunJournalPath(const std::string& dir);

// A new run of domains (normalised, in input order) with the settings s: a
// fresh folder under base with its journal (the header records s's options).
// A journal that cannot be made is told to OnJournalFailure and the run goes
// on without one. On error (the folder) returns it and leaves *folder as it was.
RunFolderError NewRunFolder(const std::string& base, const std::vector<std::string>& domains,
                            const Settings& s, const RunFolderOptions& options, RunFolder* folder,
                            RunStart* start);

// The run in dir taken up again: its journal (locked, a torn tail cut off),
// its table, and the rows without a finished record. The temporary files of
// exports that a killed process left ("NAME.tmp.PID.N") are removed: while
// the journal's lock is held no other process writes this folder's exports. domains, when given,
// must be the journal's. *s takes the journal's options, since the records
// already made were shaped by them. On error returns it and touches neither
// the folder nor *s.
RunFolderError ResumeRunFolder(const std::string& dir, const std::vector<std::string>* domains,
                               const RunFolderOptions& options, Settings* s, RunFolder* folder,
                               RunStart* start);

// A retry of the rows of table that are not "OK" (enricher::RetryUnreachable
// crawls them), going on in the same journal: returns how many there are, and
// when there are any the folder's completion mark no longer covers the rows.
int BeginRetry(RunFolder* folder, const std::vector<DomainResult>& table);

// Connects a batch to the run: the batch's domain i is row rows[i] (row i when
// rows is empty); its record is journalled into folder, then handed to
// onResult(row, record); progress is counted on from alreadyDone rows.
void ConnectBatch(RunOptions* options, const RunFolder& folder, std::vector<int> rows, int64_t alreadyDone,
                  std::function<void(int row, const DomainResult& r)> onResult,
                  std::function<void(int64_t done, int64_t total)> onProgress);

// Ends a batch: when every row of table is finished and the journal holds no
// completion mark yet, marks it so; writes out and syncs the journal (a
// stopped run stays open for a resume); then writes the exports of table.
// Returns "" or the exports' failure text.
std::string FinishRun(RunFolder* folder, const std::vector<DomainResult>& table);

// A run that stopped without its completion mark (a crash, a closed window).
struct UnfinishedRun {
  std::string Dir;
  std::string When;  // "YYYY-MM-DD HH:MM:SS" from the folder's name
  int Done = 0, Total = 0;
};

// The most recent run folder under base whose journal (of version, not
// damaged) has no completion mark: true and *out filled, or false.
bool FindUnfinishedRun(const std::string& base, const std::string& version, UnfinishedRun* out);

// What the user decided about an unfinished run, kept in its folder
// (the file "resume_prompt.txt") so that a program asks about it only once.
enum class ResumeMark {
  kNone,      // no decision: a run that died (a crash, a kill)
  kStopped,   // its user stopped it on purpose
  kDeclined,  // its user answered No when asked to resume it
};

// Writes mark into dir (kNone removes it). Returns "" or the failure's text.
std::string SetResumeMark(const std::string& dir, ResumeMark mark);
// The mark dir holds; kNone when there is none or it cannot be read.
ResumeMark GetResumeMark(const std::string& dir);

// The run a program offers to resume when it starts: the newest unfinished run
// under base (FindUnfinishedRun), unless its user stopped or declined it; older
// runs are never offered instead, so one decision ends the question.
bool FindRunToOffer(const std::string& base, const std::string& version, UnfinishedRun* out);

// A past run read from its journal without taking it over (no lock, nothing
// written): its table and whether the journal holds the completion mark.
// Returns "" or the failure's text (no journal, a damaged one, another version).
std::string ReadRunTable(const std::string& dir, const std::string& version, std::vector<DomainResult>* table,
                         bool* complete);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_RUN_RUN_FOLDER_H_
