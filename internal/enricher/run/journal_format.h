#ifndef GLEANWRIGHT_ENRICHER_RUN_JOURNAL_FORMAT_H_
#define GLEANWRIGHT_ENRICHER_RUN_JOURNAL_FORMAT_H_

// The run journal: "journal.jsonl" in a run folder, one JSON object per line,
// so that a run that ended early (a crash, a killed process, a power cut) can
// be resumed with every record it had already finished.
//
//   line 1   {"journal":1,"version":"1.0.0.0","domains":[...],
//             "options":{"pages":4,"timeout_ms":12000,"retry_429":true}}
//   then     {"row":7,"record":{...RecordToJSON...}}        per finished domain,
//                                                           in completion order
//   at last  {"complete":true,"done":2000,"total":2000}     when the run completed
//
// A record line may carry a third key "bytes" beside "record" (see
// RecordToJSON). A later line for the same row replaces an earlier one (a
// retry appends). A last line without its line feed is a torn write and is
// ignored, whatever it holds; a line with its line feed that does not parse,
// or one longer than kMaxJournalLineBytes, is damage. The header's domains
// must each be in normal form (NormalizeDomain gives it back unchanged) and
// distinct; its options are pulled into the settings' ranges.
//
// Only the journal's own files (this one and journal_writer.h) know how its
// lines look; everything else reads and writes them through the functions
// here, which are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/model/record.h"
#include "enricher/model/settings.h"

namespace enricher {

inline constexpr std::string_view kJournalName = "journal.jsonl";
inline constexpr int kJournalFormat = 1;

// The longest record line a reader takes. A record is bounded because the
// bodies it comes from are (12 pages of at most 2 MiB each); this leaves room
// for its texts written twice (as JSON and as hexadecimal bytes).
inline constexpr size_t kMaxJournalLineBytes = size_t{64} << 20;
// The longest header line: a header lists at most the domains of one input,
// each costing at most its own length and three bytes more.
inline constexpr size_t kMaxJournalHeaderBytes = (size_t{512} << 20) + (size_t{1} << 20);
// The largest journal a reader takes in all.
inline constexpr uint64_t kMaxJournalBytes = uint64_t{64} << 30;

// What the first line holds: the run's normalised domains in input order, the
// program that wrote it, and the options that shape the records.
struct JournalHeader {
  std::string Version;
  std::vector<std::string> Domains;
  int Pages = 0;
  int64_t TimeoutMs = 0;
  bool RetryOn429 = false;
  // The run was shard ShardIndex of ShardCount (gleanwright-cli --shard);
  // written as "shard":{"index":K,"count":N} only when ShardCount > 1.
  int ShardIndex = 0;
  int ShardCount = 1;

  bool operator==(const JournalHeader&) const = default;
};

enum class JournalLine { kBad, kRecord, kComplete };

struct JournalEntry {
  int Row = 0;
  DomainResult Record;
};

struct JournalContents {
  JournalHeader Header;
  std::vector<JournalEntry> Entries;  // in file order
  bool Complete = false;              // a completion line was read
};

struct JournalError {
  enum class Kind {
    kNone,
    kMissing,   // the folder holds no journal
    kNotJournal,  // the journal is not a regular file, or its first line is not a journal header
    kReadOnly,  // the journal cannot be opened for writing (a read-only folder or mount)
    kLocked,    // another program has the journal open
    kVersion,   // written by another program version
    kDamaged,   // a line other than the last does not parse, or the header is bad
    kMismatch,  // a record's row or domain does not fit the domain list
    kIO,        // the file could not be opened, read or written
  };
  Kind kind = Kind::kNone;
  std::string detail;  // for the error log

  explicit operator bool() const { return kind != Kind::kNone; }
};

// The record as one JSON object without a line feed: the record's keys in
// field order, then "provenance" (a list of {"kind","value","page"}). Invalid
// UTF-8 is replaced by U+FFFD so the line always parses.
std::string RecordToJSON(const DomainResult& r);

// The three kinds of line, each ended by a line feed. A record line whose
// texts are not all valid UTF-8 also carries "bytes": for each such field its
// exact bytes in hexadecimal (a list field as a list; "provenance" as a list
// of {"value","page"}), so reading it back gives the record exactly.
// JournalHeaderLine's domains, when given, stand for h.Domains.
std::string JournalHeaderLine(const JournalHeader& h, const std::vector<std::string>* domains = nullptr);
std::string JournalRecordLine(int row, const DomainResult& r);
std::string JournalCompleteLine(int64_t done, int64_t total);

// Reads a whole journal's text. On success fills *out; *validBytes is the
// length of the text up to the end of the last good line (a torn tail lies
// beyond it). Returns kNotJournal when the first line is not a journal
// header, kDamaged for a bad header or a bad line, kMismatch for a record
// whose row is outside the domain list or whose domain differs from the
// list's at that row. The version is not checked here.
JournalError ParseJournal(std::string_view text, JournalContents* out, size_t* validBytes);

// The one verdict on a journal's lines, which every reader of a journal
// (ParseJournal, ReadJournalFile) reaches through these two, so a damaged
// journal is refused alike everywhere.
// The first line (without its line feed; terminated: it had one).
JournalError CheckJournalHeader(std::string_view line, bool terminated, JournalHeader* header);
// A later line, number lineNo of the file. Returns an error for damage or a
// mismatch; otherwise *kind says what it was: kRecord (filling *entry, its row
// checked against header), kComplete, or kBad for a torn last line (no line
// feed), which the reader ignores and which ends the journal.
JournalError CheckJournalLine(const JournalHeader& header, int64_t lineNo, std::string_view line,
                              bool terminated, JournalLine* kind, JournalEntry* entry);
// The error for line lineNo (1 is the header) being longer than its limit.
JournalError JournalLineTooLong(int64_t lineNo);

// A journal read one line at a time, for files too large to hold (a merge of
// shards). Each takes a line without its line feed.
// The first line: false when it is not a journal header of this format.
bool ParseJournalHeader(std::string_view line, JournalHeader* header);
// A later line: a record (filling *entry), the completion mark, or neither.
JournalLine ParseJournalLine(std::string_view line, JournalEntry* entry);

// Whether the last whole line of a journal's tail (its last few hundred
// bytes, say) is the completion mark: an old finished run is known without
// reading the rest of its journal.
bool JournalTailIsComplete(std::string_view tail);

// A record object alone, as a --jsonl line holds it: false when it is not one.
bool ParseRecordJSON(std::string_view line, DomainResult* record);

// Whether a record is a finished crawl: it has a domain and is neither a
// placeholder ("Queued") nor a crawl the run's stop cut short ("Stopped", or
// CutShort: still walking its pages when the stop came).
bool FinishedRecord(const DomainResult& r);

// One row per header domain, in input order: the last journal record of the
// row, or a placeholder "Queued" row when there is none.
std::vector<DomainResult> JournalTable(const JournalContents& c);

// The options that shape the records, as a new run's journal records them
// from its settings (Pages, TimeoutMs, RetryOn429).
void RecordRunOptions(const Settings& s, JournalHeader* h);

// The settings a resumed run goes on with: s with the journal's options in
// place of its own, since the records already made were shaped by them.
Settings WithJournalOptions(Settings s, const JournalHeader& h);

// The rows of table that are not finished records, ascending.
std::vector<int> PendingRows(const std::vector<DomainResult>& table);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_RUN_JOURNAL_FORMAT_H_
