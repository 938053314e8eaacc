#ifndef GLEANWRIGHT_ENRICHER_RUN_JOURNAL_WRITER_H_
#define GLEANWRIGHT_ENRICHER_RUN_JOURNAL_WRITER_H_

// Writing a run's journal (journal_format.h has its lines) while the run goes
// on. JournalWriter is safe for concurrent use: Append and MarkComplete may be
// called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "enricher/model/record.h"
#include "enricher/run/journal_format.h"
#include "platform/locked_file.h"

namespace enricher {

struct JournalWriterOptions {
  // Buffered lines reach the disk, synced, at least this often and whenever
  // this many records are waiting.
  std::chrono::milliseconds syncInterval{1000};
  size_t syncRecords = 256;
  // Called once, on the writer's thread, when a write or sync fails; from
  // then on the writer drops every line. The text is the failure's detail.
  std::function<void(const std::string&)> onFailure;
  // Called once, on the writer's thread, when that thread itself fails (it
  // ran out of memory, say), with what failed (static text) and whether memory
  // ran out: the writer then
  // drops every line, as after onFailure, what it held unwritten included,
  // so the journal ends at a whole line. Must not allocate.
  std::function<void(const char* what, bool outOfMemory)> onThreadFailure;
};

// Appends to one run's journal from a buffer that a thread of its own writes
// out and syncs (fdatasync / FlushFileBuffers) in batches, so no caller waits
// on the disk. Holds an exclusive lock on the file (flock / LockFileEx) for
// its whole life, so a second writer of the same journal is refused.
class JournalWriter {
 public:
  // Creates the journal at path with the header line, synced; domains, when
  // given, stand for h.Domains (a list too large to copy). On error returns
  // null and sets *err (kIO, or kLocked).
  static std::unique_ptr<JournalWriter> Create(const std::string& path, const JournalHeader& h,
                                               JournalWriterOptions options, JournalError* err,
                                               const std::vector<std::string>* domains = nullptr);

  // Opens the journal at path to go on with it: takes the lock, reads and
  // checks it (ReadJournalFile, then the header's version against version and,
  // when domains is given, the header's domain list against it: kMismatch),
  // cuts a torn tail off, and appends after the last good line. On error
  // returns null, sets *err and leaves the file as it was. The records go
  // into contents->Entries, or, when onRecord is given, to it alone (with
  // each line's byte offset; contents->Header is filled before the first).
  static std::unique_ptr<JournalWriter> Resume(
      const std::string& path, const std::string& version, const std::vector<std::string>* domains,
      JournalContents* contents, JournalWriterOptions options, JournalError* err,
      const std::function<void(uint64_t offset, const JournalEntry& e)>& onRecord = nullptr);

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


 private:
  JournalWriter(std::unique_ptr<platform::LockedFile> file, JournalWriterOptions options);
  void enqueue(std::string line, bool record);
  void loop();
  void writeLoop();
  bool writeOut();  // holds ioMu_

  std::unique_ptr<platform::LockedFile> file_;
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

#endif  // GLEANWRIGHT_ENRICHER_RUN_JOURNAL_WRITER_H_
