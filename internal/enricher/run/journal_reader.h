#ifndef GLEANWRIGHT_ENRICHER_RUN_JOURNAL_READER_H_
#define GLEANWRIGHT_ENRICHER_RUN_JOURNAL_READER_H_

// Reading a journal, or a file of the runner's JSON lines, from the disk one
// line at a time, so that neither a resume nor a merge ever holds more than a
// line of it, and no file can make them read without end: only regular files
// are opened (a FIFO or a device is refused without being read), every line is
// bounded, and so is the whole. A read error is an error, never the end.
//
// A LineFile is used by one thread at a time; ReadJournalFile is safe to call
// from any thread.

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "enricher/run/journal_format.h"

namespace enricher {

class LineFile {
 public:
  // Opens the file at path (UTF-8). Returns kMissing when there is none,
  // kNotJournal when it is not a regular file, kIO when it cannot be opened.
  JournalError Open(const std::string& path);

  enum class Status { kLine, kEnd, kTooLong, kError };
  // The next line without its line feed into *line, with its byte offset;
  // *terminated says whether it had its line feed (only the last line may
  // lack one). kTooLong when the line holds more than limit bytes or the file
  // more than kMaxJournalBytes; kError (Error() says why) when a read failed.
  Status Next(size_t limit, std::string* line, bool* terminated, uint64_t* offset);
  // Reads on from offset.
  bool Seek(uint64_t offset);
  const std::string& Error() const { return error_; }

 private:
  bool fill();

  std::string path_;
  std::ifstream in_;
  std::string buf_;
  size_t pos_ = 0;       // next unread byte of buf_
  uint64_t bufAt_ = 0;   // file offset of buf_[0]
  bool eof_ = false;
  size_t chunk_ = size_t{1} << 20;  // bytes the next fill asks for
  std::string error_;
};

// Reads the journal at path with the verdict of CheckJournalHeader and
// CheckJournalLine: fills *header, calls onRecord for every record line in
// file order with its byte offset (an error it returns ends the read), and
// sets *complete when a completion line was read and *validBytes to the end
// of the last good line. Errors: those of LineFile::Open, kIO for a failed
// read, kDamaged for a line over its limit, and the lines' own.
JournalError ReadJournalFile(const std::string& path, JournalHeader* header, bool* complete,
                             uint64_t* validBytes,
                             const std::function<JournalError(uint64_t offset, JournalEntry& entry)>& onRecord);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_RUN_JOURNAL_READER_H_
