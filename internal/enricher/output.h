#ifndef GLEANWRIGHT_ENRICHER_OUTPUT_H_
#define GLEANWRIGHT_ENRICHER_OUTPUT_H_

// The files a run leaves behind, and the filters the Results page applies.
//
// A RunExporter owns one run folder and writes the twelve export files into it.
// It is safe for concurrent use: WriteAll calls on one exporter are serialised
// by its own lock, calls on different exporters run independently. The free
// functions here are safe to call from any thread.
//
// Errors are returned as text: an empty string means success. Paths are UTF-8
// on every platform.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/record.h"

namespace enricher {

// The export files, in the order WriteAll writes them.
inline constexpr std::string_view kMasterCSVName = "enriched_master.csv";
inline constexpr std::string_view kSummaryName = "summary.txt";
// Written after the twelve: where each contact of each record was found.
inline constexpr std::string_view kContactsCSVName = "contacts.csv";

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

  explicit RunExporter(std::string dir) : dir_(std::move(dir)) {}
  RunExporter(const RunExporter&) = delete;
  RunExporter& operator=(const RunExporter&) = delete;

 private:
  const std::string dir_;
  std::mutex mu_;  // held for the whole of each WriteAll
};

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

// Guards a CSV cell against being read as a formula by a spreadsheet: when
// the first character after any leading blanks (U+0020) is a tab, a carriage
// return, "+", "-", "=" or "@", returns "'" followed by the whole cell, blanks
// included. Returns every other cell unchanged.
std::string SanitizeCSVCell(std::string_view cell);

// Appends cells as one CSV line ended by a line feed: cells separated by
// commas; a cell is quoted (inner quotes doubled) when it holds a comma, a
// quote, CR or LF, when it begins with a white-space character (Unicode), or
// when it is exactly "\."; an empty cell is never quoted.
void AppendCSVLine(std::string& out, const std::vector<std::string>& cells);

// Replaces the file at path with data: makes the containing folder with its
// parents (0755), writes a temporary file "<path>.tmp.<pid>.<n>" beside the
// target (0644), flushes it to the disk and renames it over path.
// Returns "" on success. On error returns the failure's text; the target then
// keeps its old content (or stays absent) and the temporary file is removed.
std::string atomicWriteFile(const std::string& path, std::string_view data);

// Creates the folder path with every missing parent (0755 where the platform
// has permission bits). Returns "" when the folder exists afterwards, else the
// failure's text (for example when a file of that name is in the way).
std::string makeDirs(const std::string& path);

// Reads the whole file at path into *data. Returns "" on success, else the
// failure's text (and *data is left empty).
std::string readWholeFile(const std::string& path, std::string* data);

// Joins two path parts with the platform's separator (UTF-8 in, UTF-8 out).
std::string joinPath(const std::string& dir, const std::string& name);

// Decodes the UTF-8 code point at s[i] (i < s.size()) and sets *len to its
// length in bytes. An invalid or truncated sequence gives U+FFFD of length 1.
char32_t decodeRune(std::string_view s, size_t i, size_t* len);

// The simple Unicode lower-case form of UTF-8 text, independent of the locale.
// A byte that does not begin a valid UTF-8 sequence becomes U+FFFD.
std::string LowerUTF8(std::string_view text);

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

#endif  // GLEANWRIGHT_ENRICHER_OUTPUT_H_
