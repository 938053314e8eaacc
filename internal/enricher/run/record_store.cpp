/*
 * Keeps one 64-bit place per row in place of the records themselves, and reads the records back
 * when they are needed. SetJournalPlace points rows at lines of an existing journal, and Add then
 * moves a row's place to the spill file or, once that has failed, to held_. ForEachJournalRecord
 * visits only the rows still pointing into the journal, so it is meant to run before Add replaces
 * their places. WriteExports follows each place in row order and feeds the records to a
 * StreamingExporter.
 */
#include "enricher/run/record_store.h"

#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include "enricher/run/journal_format.h"
#include "enricher/run/journal_reader.h"
#include "enricher/run/output.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace enricher {
namespace {

// Reads the record line at offset of file.
std::string readAt(LineFile& file, uint64_t offset, DomainResult* r) {
  std::string line;
  bool terminated = false;
  uint64_t at = 0;
  // Reaching the end of the file is no read error, so Error() is empty then and a text of our own
  // is returned.
  if (!file.Seek(offset) ||
      file.Next(kMaxJournalLineBytes, &line, &terminated, &at) != LineFile::Status::kLine) {
    return file.Error().empty() ? "a record went missing from the run's files" : file.Error();
  }
  JournalEntry e;
  if (ParseJournalLine(line, &e) != JournalLine::kRecord) return "a record of the run's files does not parse";
  *r = std::move(e.Record);
  return std::string();
}

}  // namespace

RecordStore::RecordStore(std::string dir, std::string journal, size_t rows)
    : dir_(std::move(dir)), journal_(std::move(journal)), places_(rows, 0) {}

RecordStore::~RecordStore() {
  // Closed before it is removed, as Windows does not delete a file that is still open this way.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (spill_) std::fclose(spill_);
  if (!spillPath_.empty()) {
    std::error_code ec;
    std::filesystem::remove(platform::PathFromUTF8(spillPath_), ec);
  }
}

void RecordStore::SetJournalPlace(int row, uint64_t offset) {
  // Stored as offset + 1 so that 0 can mean "no record": a line at offset 0 is kept as 1. Rows
  // outside the run are ignored.
  if (row >= 0 && static_cast<size_t>(row) < places_.size()) places_[static_cast<size_t>(row)] = offset + 1;
}

std::string RecordStore::Add(int row, const DomainResult& r) {
  if (row < 0 || static_cast<size_t>(row) >= places_.size()) return std::string();
  if (!error_.empty()) {
    // The index is taken before the push, so the first held record gets 0 and the kHeld bit alone
    // marks the place as used.
    places_[static_cast<size_t>(row)] = kHeld | held_.size();
    held_.push_back(r);
    return error_;
  }
  if (!spill_) {
    // Named like an export's temporary file, so that a resume after a crash
    // removes it with them.
    spillPath_ = platform::JoinPath(dir_, "records.spill.tmp." + std::to_string(platform::ProcessId()) + ".0");
#ifdef _WIN32
    spill_ = _wfopen(platform::PathFromUTF8(spillPath_).c_str(), L"w+b");
#else
    spill_ = std::fopen(spillPath_.c_str(), "w+be");
#endif
    if (!spill_) {
      error_ = "open " + spillPath_ + ": cannot be created";
      // error_ is set now, so this second call takes the branch above, holds the record and
      // returns the error; it goes no deeper.
      return Add(row, r);
    }
    // Unbuffered: a write the disk refuses fails here, for this record.
    std::setvbuf(spill_, nullptr, _IONBF, 0);
  }
  const std::string line = JournalRecordLine(row, r);
  if (std::fwrite(line.data(), 1, line.size(), spill_) != line.size()) {
    error_ = "write " + spillPath_ + ": failed";
    return Add(row, r);
  }
  // spillSize_ is still the offset where this line starts. Place and size change only after a full
  // write, so no place ever points at a line cut short.
  places_[static_cast<size_t>(row)] = (spillSize_ + 1) | kInSpill;
  spillSize_ += line.size();
  return std::string();
}

std::string RecordStore::ForEachJournalRecord(
    const std::function<void(int row, const DomainResult& r)>& fn) const {
  LineFile file;
  bool opened = false;
  for (size_t row = 0; row < places_.size(); ++row) {
    const uint64_t p = places_[row];
    if (p == 0 || (p & (kInSpill | kHeld))) continue;
    if (!opened) {
      if (JournalError err = file.Open(journal_)) return err.detail;
      opened = true;
    }
    DomainResult r;
    if (std::string err = readAt(file, p - 1, &r); !err.empty()) return err;
    fn(static_cast<int>(row), r);
  }
  return std::string();
}

std::string RecordStore::WriteExports(const std::vector<std::string>& domains) const {
  LineFile journal, spill;
  bool journalOpen = false, spillOpen = false;
  StreamingExporter out(dir_);
  if (std::string err = out.Open(); !err.empty()) return err;
  for (size_t row = 0; row < domains.size(); ++row) {
    const uint64_t p = row < places_.size() ? places_[row] : 0;
    if (p == 0) {
      if (std::string err = out.Add(QueuedResult(domains[row])); !err.empty()) return err;
      continue;
    }
    if (p & kHeld) {
      if (std::string err = out.Add(held_[static_cast<size_t>(p & ~kHeld)]); !err.empty()) return err;
      continue;
    }
    // Each file is opened when the first row needs it, so a run without a journal or without a
    // spill never tries to open one.
    const bool inSpill = (p & kInSpill) != 0;
    LineFile& file = inSpill ? spill : journal;
    bool& open = inSpill ? spillOpen : journalOpen;
    if (!open) {
      if (JournalError err = file.Open(inSpill ? spillPath_ : journal_)) return err.detail;
      open = true;
    }
    DomainResult r;
    if (std::string err = readAt(file, (p & ~kInSpill) - 1, &r); !err.empty()) return err;
    if (std::string err = out.Add(r); !err.empty()) return err;
  }
  // Each earlier return skips Finish, and without it the new files do not get their final names.
  return out.Finish();
}

}  // namespace enricher
