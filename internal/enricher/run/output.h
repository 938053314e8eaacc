#ifndef GLEANWRIGHT_ENRICHER_RUN_OUTPUT_H_
#define GLEANWRIGHT_ENRICHER_RUN_OUTPUT_H_

// The files a run leaves behind, and the filters the Results page applies.
//
// A RunExporter owns one run folder and writes the twelve export files into it.
// It is safe for concurrent use: WriteAll calls on one exporter are serialised
// by its own lock, calls on different exporters run independently. The free
// functions here are safe to call from any thread.
//
// Errors are returned as text: an empty string means success. Paths are UTF-8
// on every platform.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/model/record.h"
#include "enricher/text/text.h"

namespace enricher {

// The export files, in the order WriteAll writes them.
inline constexpr std::string_view kMasterCSVName = "enriched_master.csv";
inline constexpr std::string_view kSummaryName = "summary.txt";
// Written after the twelve: where each contact of each record was found.
inline constexpr std::string_view kContactsCSVName = "contacts.csv";

// Every file is UTF-8: a byte of a record's text that does not begin a
// well-formed sequence is written as U+FFFD (in a list file, values that are
// then equal are one line and count once in the summary).
class RunExporter {
 public:
  // Writes the twelve export files of results (a snapshot the caller owns; it
  // is only read) into Dir(), each through atomicWriteFile, then contacts.csv:
  // the master file's byte order mark, CSV rules and cell guard, columns
  // Domain, Kind, Value, Page, one line per Provenance entry in table order.
  // Records with an empty Domain only count towards "Total Domains".
  // Returns "" when every file was written. On error returns the text of the
  // first failure and writes none of the later files; files written before it
  // are complete, and files not reached keep their previous content.
  std::string WriteAll(const std::vector<DomainResult>& results);

  // The run folder; fixed for the exporter's life.
  const std::string& Dir() const { return dir_; }

  // For a process about to end in the middle of a run (a second interrupt):
  // waits up to 2 seconds for a file being written to be finished, then
  // removes this process's temporary files ("*.tmp.<pid>.*") from Dir(). Every
  // later WriteAll writes nothing and returns an error, so none is made
  // afterwards. Files already written stay. Safe to call from any thread,
  // also while WriteAll runs.
  void RemoveTempFiles();

  explicit RunExporter(std::string dir) : dir_(std::move(dir)) {}
  RunExporter(const RunExporter&) = delete;
  RunExporter& operator=(const RunExporter&) = delete;

 private:
  // Writes one file of the run folder unless the exporter was abandoned.
  std::string writeFile(const std::string& name, std::string_view data);

  const std::string dir_;
  std::mutex mu_;               // held for the whole of each WriteAll
  std::mutex fileMu_;           // held while one file is written
  std::atomic<bool> abandoned_{false};
};

// Writes the exports of a run too large to hold, from records given one at a
// time in row order: the master CSV and contacts.csv grow in temporary files
// beside their targets, and only the distinct values of the list files are
// kept. The files are the ones WriteAll writes, byte for byte (but for the
// summary's time). Nothing appears under the master CSV's name before Finish;
// an exporter destroyed unfinished leaves the folder as it was. Used by one
// thread at a time.
class StreamingExporter {
 public:
  explicit StreamingExporter(std::string dir);
  ~StreamingExporter();
  StreamingExporter(const StreamingExporter&) = delete;
  StreamingExporter& operator=(const StreamingExporter&) = delete;

  // Makes the folder and starts the two CSV files. Every call returns "" or
  // the first failure's text; after a failure, later calls return it again.
  std::string Open();
  // Adds the next row (a record with an empty Domain only counts towards
  // "Total Domains", as in WriteAll).
  std::string Add(const DomainResult& r);
  // Completes the master CSV, writes the list files and the summary, then
  // completes contacts.csv.
  std::string Finish();

 private:
  struct State;
  const std::string dir_;
  std::unique_ptr<State> state_;
};

// Guards a CSV cell against being read as a formula by a spreadsheet: when
// the first character after any leading blanks (U+0020) is a tab, a carriage
// return, "+", "-", "=" or "@", returns "'" followed by the whole cell, blanks
// included. Returns every other cell unchanged.
std::string SanitizeCSVCell(std::string_view cell);

// Appends cells as one CSV line ended by a line feed: cells separated by
// commas; a cell is quoted (inner quotes doubled) when it holds a comma, a
// quote, CR or LF, when it begins with a white-space character (Unicode), or
// when it is exactly "\."; an empty cell is never quoted. A byte that does
// not begin a well-formed UTF-8 sequence is written as U+FFFD.
void AppendCSVLine(std::string& out, const std::vector<std::string>& cells);

// Filter names the Results page offers, in its order.
inline constexpr std::string_view kFilterAll = "All";
inline constexpr std::string_view kFilterHasEmail = "Has Email";
inline constexpr std::string_view kFilterHasPhone = "Has Phone";
inline constexpr std::string_view kFilterHasForm = "Has Form";
inline constexpr std::string_view kFilterEcommerce = "E-commerce";
inline constexpr std::string_view kFilterUnreachable = "Unreachable";

// Returns the ascending positions in results of the records that pass the
// named filter (an unknown name passes everything) and whose search text
// contains query. The query is trimmed of white space and lower-cased; the
// search text is Domain, CompanyName, Title, FinalURL, Note and the lists
// AllEmails, Phones, WhatsApp, Telegram, Socials, ContactForms and TechAll,
// joined with blanks and lower-cased. Records with an empty Domain never pass.
std::vector<int> FilterResults(const std::vector<DomainResult>& results,
                               std::string_view filter, std::string_view query);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_RUN_OUTPUT_H_
