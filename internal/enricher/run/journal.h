#ifndef GLEANWRIGHT_ENRICHER_RUN_JOURNAL_H_
#define GLEANWRIGHT_ENRICHER_RUN_JOURNAL_H_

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
// retry appends). A last line without its line feed, or one that does not
// parse, is a torn write and is ignored; a bad line before the last is damage.
//
// JournalWriter is safe for concurrent use: Append and MarkComplete may be
// called from any thread. The free functions are pure and thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "enricher/model/record.h"
#include "enricher/model/settings.h"

namespace enricher {

inline constexpr std::string_view kJournalName = "journal.jsonl";
inline constexpr int kJournalFormat = 1;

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
std::string JournalHeaderLine(const JournalHeader& h);
std::string JournalRecordLine(int row, const DomainResult& r);
std::string JournalCompleteLine(int64_t done, int64_t total);

// Reads a whole journal's text. On success fills *out; *validBytes is the
// length of the text up to the end of the last good line (a torn tail lies
// beyond it). Returns kDamaged for a bad header or a bad line before the last,
// kMismatch for a record whose row is outside the domain list or whose domain
// differs from the list's at that row. The version is not checked here.
JournalError ParseJournal(std::string_view text, JournalContents* out, size_t* validBytes);

// A journal read one line at a time, for files too large to hold (a merge of
// shards). Each takes a line without its line feed.
// The first line: false when it is not a journal header of this format.
bool ParseJournalHeader(std::string_view line, JournalHeader* header);
enum class JournalLine { kBad, kRecord, kComplete };
// A later line: a record (filling *entry), the completion mark, or neither.
JournalLine ParseJournalLine(std::string_view line, JournalEntry* entry);
// A record object alone, as a --jsonl line holds it: false when it is not one.
bool ParseRecordJSON(std::string_view line, DomainResult* record);

// Whether a record is a finished crawl: it has a domain and is neither a
// placeholder ("Queued") nor a crawl the run's stop cut short ("Stopped").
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

struct JournalWriterOptions {
  // Buffered lines reach the disk, synced, at least this often and whenever
  // this many records are waiting.
  std::chrono::milliseconds syncInterval{1000};
  size_t syncRecords = 256;
  // Called once, on the writer's thread, when a write or sync fails; from
  // then on the writer drops every line. The text is the failure's detail.
  std::function<void(const std::string&)> onFailure;
};

// Appends to one run's journal from a buffer that a thread of its own writes
// out and syncs (fdatasync / FlushFileBuffers) in batches, so no caller waits
// on the disk. Holds an exclusive lock on the file (flock / LockFileEx) for
// its whole life, so a second writer of the same journal is refused.
class JournalWriter {
 public:
  // Creates the journal at path with the header line, synced. On error
  // returns null and sets *err (kIO, or kLocked).
  static std::unique_ptr<JournalWriter> Create(const std::string& path, const JournalHeader& h,
                                               JournalWriterOptions options, JournalError* err);

  // Opens the journal at path to go on with it: takes the lock, reads and
  // checks it (ParseJournal, then the header's version against version and,
  // when domains is given, the header's domain list against it: kMismatch),
  // cuts a torn tail off, and appends after the last good line. On error
  // returns null, sets *err and leaves the file as it was.
  static std::unique_ptr<JournalWriter> Resume(const std::string& path, const std::string& version,
                                               const std::vector<std::string>* domains,
                                               JournalContents* contents,
                                               JournalWriterOptions options, JournalError* err);

  // Writes out and syncs what is buffered, then releases the lock.
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  void Append(int row, const DomainResult& r);
  void MarkComplete(int64_t done, int64_t total);

  // Writes out and syncs everything appended so far. Returns false when the
  // journal has failed (now or earlier).
  bool Flush();
  bool Failed() const;

  struct File;  // the platform's handle

 private:
  JournalWriter(std::unique_ptr<File> file, JournalWriterOptions options);
  void enqueue(std::string line, bool record);
  void loop();
  bool writeOut();  // holds ioMu_

  std::unique_ptr<File> file_;
  const JournalWriterOptions options_;
  std::mutex ioMu_;  // one writer of the file at a time, in buffer order
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::string buffer_;
  size_t pending_ = 0;
  bool failed_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_RUN_JOURNAL_H_
