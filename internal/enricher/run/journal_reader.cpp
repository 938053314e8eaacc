#include "enricher/run/journal_reader.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/fs.h"

namespace enricher {
namespace {

constexpr size_t kChunk = size_t{1} << 20;
// The first read after a seek away from the buffer: records read out of file
// order (a run's exports, in row order from a journal in finishing order)
// would otherwise cost a whole chunk each.
constexpr size_t kSeekChunk = size_t{1} << 16;

}  // namespace

JournalError LineFile::Open(const std::string& path) {
  using Kind = JournalError::Kind;
  path_ = path;
  // The type is checked before the file is opened: opening a FIFO would wait
  // for a writer, and a device such as /dev/zero never ends.
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(platform::PathFromUTF8(path), ec);
  if (st.type() == std::filesystem::file_type::not_found) return {Kind::kMissing, path + " does not exist"};
  if (ec) return {Kind::kIO, "stat " + path + ": " + ec.message()};
  if (st.type() != std::filesystem::file_type::regular) return {Kind::kNotJournal, path + " is not a regular file"};
  in_.open(platform::PathFromUTF8(path), std::ios::binary);
  if (!in_) return {Kind::kIO, "open " + path + ": cannot be read"};
  buf_.clear();
  pos_ = 0;
  bufAt_ = 0;
  chunk_ = kChunk;
  eof_ = false;
  return {};
}

bool LineFile::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    bufAt_ += pos_;
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t had = buf_.size();
  const size_t want = chunk_;
  chunk_ = std::min(kChunk, chunk_ * 2);
  buf_.resize(had + want);
  in_.read(buf_.data() + had, static_cast<std::streamsize>(want));
  const auto got = static_cast<size_t>(in_.gcount());
  buf_.resize(had + got);
  if (in_.bad()) {
    error_ = "read " + path_ + ": failed";
    return false;
  }
  if (in_.eof()) eof_ = true;
  return got > 0;
}

LineFile::Status LineFile::Next(size_t limit, std::string* line, bool* terminated, uint64_t* offset) {
  *offset = bufAt_ + pos_;
  size_t scanned = pos_;
  for (;;) {
    const size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl - pos_ > limit) return Status::kTooLong;
      line->assign(buf_, pos_, nl - pos_);
      pos_ = nl + 1;
      *terminated = true;
      return Status::kLine;
    }
    if (buf_.size() - pos_ > limit || bufAt_ + buf_.size() > kMaxJournalBytes) return Status::kTooLong;
    scanned = buf_.size();
    const size_t before = pos_;
    if (!fill()) {
      if (!error_.empty()) return Status::kError;
      if (buf_.size() == pos_) return Status::kEnd;
      line->assign(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      *terminated = false;
      return Status::kLine;
    }
    scanned -= before - pos_;  // fill moved the unread bytes to the front
  }
}

bool LineFile::Seek(uint64_t offset) {
  // A merge reads each source's records mostly in file order: a seek into
  // what is already read costs nothing, where reading the chunk again for
  // every record made a merge several times slower than its reads.
  if (offset >= bufAt_ && offset - bufAt_ <= buf_.size()) {
    pos_ = static_cast<size_t>(offset - bufAt_);
    return true;
  }
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(offset));
  buf_.clear();
  pos_ = 0;
  bufAt_ = offset;
  eof_ = false;
  chunk_ = kSeekChunk;
  if (!in_) {
    error_ = "seek " + path_ + ": failed";
    return false;
  }
  return true;
}

JournalError ReadJournalFile(const std::string& path, JournalHeader* header, bool* complete,
                             uint64_t* validBytes,
                             const std::function<JournalError(uint64_t offset, JournalEntry& entry)>& onRecord) {
  *complete = false;
  *validBytes = 0;
  LineFile file;
  if (JournalError err = file.Open(path)) return err;
  std::string line;
  bool terminated = false;
  uint64_t offset = 0;
  for (int64_t lineNo = 1;; ++lineNo) {
    const LineFile::Status st =
        file.Next(lineNo == 1 ? kMaxJournalHeaderBytes : kMaxJournalLineBytes, &line, &terminated, &offset);
    if (st == LineFile::Status::kError) return {JournalError::Kind::kIO, file.Error()};
    if (st == LineFile::Status::kTooLong) return JournalLineTooLong(lineNo);
    if (st == LineFile::Status::kEnd) {
      if (lineNo == 1) return {JournalError::Kind::kDamaged, "journal header line incomplete"};
      return {};
    }
    if (lineNo == 1) {
      if (JournalError err = CheckJournalHeader(line, terminated, header)) return err;
    } else {
      JournalLine kind;
      JournalEntry entry;
      if (JournalError err = CheckJournalLine(*header, lineNo, line, terminated, &kind, &entry)) return err;
      if (kind == JournalLine::kBad) return {};  // a torn tail
      if (kind == JournalLine::kComplete) *complete = true;
      if (kind == JournalLine::kRecord) {
        if (JournalError err = onRecord(offset, entry)) return err;
      }
    }
    *validBytes = offset + line.size() + 1;
  }
}

}  // namespace enricher
