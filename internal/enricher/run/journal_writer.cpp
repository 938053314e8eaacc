/*
 * Writes a journal through a locked file on a thread of its own, so that adding a line costs the
 * caller some formatting and a short lock, not a disk write. Create writes and syncs the header,
 * or Resume reads the journal back and cuts its torn tail, before the thread starts. Lines then
 * gather in buffer_ under mu_, and the thread, Flush and the destructor take them out through
 * writeOut. ioMu_ keeps those batches in order and is taken before mu_, never while holding it.
 * The first failure sets failed_ for good, and later lines are dropped.
 */
#include "enricher/run/journal_writer.h"

#include <atomic>
#include <exception>
#include <new>
#include <utility>

#include "enricher/run/journal_reader.h"
#include "platform/process.h"

namespace enricher {

namespace testhooks {
std::atomic<void (*)()> journalWriterTurn{nullptr};
}  // namespace testhooks

namespace {

using platform::LockedFile;

JournalError::Kind kindOf(LockedFile::OpenError e) {
  switch (e) {
    case LockedFile::OpenError::kNone: return JournalError::Kind::kNone;
    case LockedFile::OpenError::kMissing: return JournalError::Kind::kMissing;
    case LockedFile::OpenError::kLocked: return JournalError::Kind::kLocked;
    case LockedFile::OpenError::kReadOnly: return JournalError::Kind::kReadOnly;
    case LockedFile::OpenError::kIO: break;
  }
  return JournalError::Kind::kIO;
}

std::unique_ptr<LockedFile> openFile(const std::string& path, bool create, JournalError* err) {
  LockedFile::OpenError e;
  std::string detail;
  std::unique_ptr<LockedFile> file = LockedFile::Open(path, create, &e, &detail);
  *err = {kindOf(e), std::move(detail)};
  return file;
}

}  // namespace

std::unique_ptr<JournalWriter> JournalWriter::Create(const std::string& path, const JournalHeader& h,
                                                     JournalWriterOptions options, JournalError* err,
                                                     const std::vector<std::string>* domains) {
  std::unique_ptr<LockedFile> file = openFile(path, true, err);
  if (!file) return nullptr;
  std::string failure = file->Write(JournalHeaderLine(h, domains));
  if (failure.empty()) failure = file->Sync();
  if (!failure.empty()) {
    *err = {JournalError::Kind::kIO, failure};
    return nullptr;
  }
  *err = {};
  return std::unique_ptr<JournalWriter>(new JournalWriter(std::move(file), std::move(options)));
}

// Truncating comes last, after the lock, the read and both comparisons, so a refusal leaves the
// file as it was. The version and domains are compared after the whole read, so onRecord may
// already have seen records when null comes back.
std::unique_ptr<JournalWriter> JournalWriter::Resume(const std::string& path, const std::string& version,
                                                     const std::vector<std::string>* domains,
                                                     JournalContents* contents,
                                                     JournalWriterOptions options, JournalError* err,
                                                     const std::function<void(uint64_t, const JournalEntry&)>& onRecord) {
  // What the file is comes first: a FIFO or a device is refused unopened.
  {
    LineFile probe;
    if ((*err = probe.Open(path))) return nullptr;
  }
  std::unique_ptr<LockedFile> file = openFile(path, false, err);
  if (!file) return nullptr;
  *contents = JournalContents();
  uint64_t valid = 0;
  *err = ReadJournalFile(path, &contents->Header, &contents->Complete, &valid,
                         [contents, &onRecord](uint64_t offset, JournalEntry& e) -> JournalError {
                           if (onRecord) {
                             onRecord(offset, e);
                           } else {
                             contents->Entries.push_back(std::move(e));
                           }
                           return {};
                         });
  if (*err) return nullptr;
  if (contents->Header.Version != version) {
    *err = {JournalError::Kind::kVersion,
            "journal written by version " + contents->Header.Version + ", this is " + version};
    return nullptr;
  }
  if (domains && *domains != contents->Header.Domains) {
    *err = {JournalError::Kind::kMismatch,
            "the input's " + std::to_string(domains->size()) + " domains differ from the journal's " +
                std::to_string(contents->Header.Domains.size())};
    return nullptr;
  }
  // Without this cut the next line would be joined to the torn one, and the pair would read as
  // damage once more lines followed.
  if (std::string failure = file->Truncate(valid); !failure.empty()) {
    *err = {JournalError::Kind::kIO, failure};
    return nullptr;
  }
  *err = {};
  return std::unique_ptr<JournalWriter>(new JournalWriter(std::move(file), std::move(options)));
}

JournalWriter::JournalWriter(std::unique_ptr<LockedFile> file, JournalWriterOptions options)
    : file_(std::move(file)), options_(std::move(options)) {
  thread_ = std::thread([this] { loop(); });
}

JournalWriter::~JournalWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // The loop stops without writing, so lines still buffered go out here, and onFailure may be
  // called from the destructor.
  std::lock_guard<std::mutex> io(ioMu_);
  writeOut();
}

void JournalWriter::Append(int row, const DomainResult& r) { enqueue(JournalRecordLine(row, r), true); }

void JournalWriter::MarkComplete(int64_t done, int64_t total) {
  enqueue(JournalCompleteLine(done, total), false);
}

void JournalWriter::enqueue(std::string line, bool record) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_) return;
    buffer_ += line;
    // With syncRecords at 2, the first record leaves the thread asleep and the second wakes it. A
    // completion line does not count and waits for the next batch, Flush or the destructor.
    if (record) wake = ++pending_ >= options_.syncRecords;
  }
  if (wake) cv_.notify_all();
}

// Waiting for ioMu_ also waits out a batch the thread has already taken, so true means the lines
// appended before the call are written and synced.
bool JournalWriter::Flush() {
  std::lock_guard<std::mutex> io(ioMu_);
  return writeOut();
}

bool JournalWriter::Failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

// An exception must not end the process (std::terminate, no exports): the
// journal is closed to further lines instead, and the owner is told.
void JournalWriter::loop() {
  platform::NameThisThread("gw-journal");
  const char* what = nullptr;
  bool outOfMemory = false;
  try {
    writeLoop();
    return;
  } catch (const std::bad_alloc&) {
    what = "the journal's writer thread ran out of memory";
    outOfMemory = true;
  } catch (const std::exception&) {
    what = "the journal's writer thread failed";
  }
  {
    // Unwinding out of writeLoop has released both mutexes by now, so this cannot deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    failed_ = true;
    // Swapping gives the memory back, which clear() need not do.
    std::string().swap(buffer_);
    pending_ = 0;
  }
  if (options_.onThreadFailure) options_.onThreadFailure(what, outOfMemory);
}

void JournalWriter::writeLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // Testing pending_ > 0 keeps a syncRecords of 0 from ending the wait at once, over and over,
    // with nothing to write.
    cv_.wait_for(lock, options_.syncInterval,
                 [this] { return stopping_ || (pending_ > 0 && pending_ >= options_.syncRecords); });
    if (stopping_ || failed_) break;  // a failed journal takes no more lines
    if (buffer_.empty()) {
      pending_ = 0;
      continue;
    }
    // The hook runs with mu_ held, so it must not call back into the writer.
    if (auto hook = testhooks::journalWriterTurn.load()) hook();
    // mu_ is let go first because Flush takes ioMu_ and then mu_; holding it here while waiting
    // for ioMu_ could deadlock.
    lock.unlock();
    {
      std::lock_guard<std::mutex> io(ioMu_);
      writeOut();
    }
    lock.lock();
  }
}

// The caller must hold ioMu_; otherwise two batches could be swapped out in one order and written
// in the other.
bool JournalWriter::writeOut() {
  std::string data;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_) return false;
    data.swap(buffer_);
    pending_ = 0;
  }
  if (data.empty()) return true;
  std::string failure = file_->Write(data);
  if (failure.empty()) failure = file_->Sync();
  if (failure.empty()) return true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    failed_ = true;
    buffer_.clear();
    pending_ = 0;
  }
  // mu_ is free here but ioMu_ is still held, so the callback may call Failed() but not Flush().
  if (options_.onFailure) options_.onFailure(failure);
  return false;
}

}  // namespace enricher
