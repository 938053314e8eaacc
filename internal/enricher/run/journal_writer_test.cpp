#include "enricher/run/journal_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "enricher/run/journal_testing.h"
#include "enricher/testing/scratch_dir.h"

namespace enricher {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::slurp;
using Kind = JournalError::Kind;
using testing::header;
using testing::okRecord;

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Memory running out on the writer's thread does not end the process: the
// journal takes no more lines, keeps the whole ones written, and its owner is
// told once; a resume reads it as it stands.
TEST(JournalWriter, AWriterThreadThatFailsClosesTheJournalAndTellsItsOwner) {
  ScratchDir dir("journal_thread");
  const std::string path = (dir.path() / std::string(kJournalName)).string();
  std::atomic<int> told{0};
  std::atomic<bool> outOfMemory{false};
  JournalWriterOptions o;
  o.syncInterval = std::chrono::hours(1);
  o.syncRecords = 2;
  o.onThreadFailure = [&](const char*, bool oom) {
    outOfMemory = oom;
    ++told;
  };
  JournalError err;
  {
    auto w = JournalWriter::Create(path, header(), o, &err);
    ASSERT_TRUE(w) << err.detail;
    w->Append(0, okRecord("a.example"));
    ASSERT_TRUE(w->Flush());
    testhooks::journalWriterTurn = [] { throw std::bad_alloc(); };
    w->Append(1, okRecord("b.example"));
    w->Append(2, okRecord("c.example"));  // wakes the writer
    for (int i = 0; i < 2000 && told == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    testhooks::journalWriterTurn = nullptr;
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(outOfMemory);
    EXPECT_TRUE(w->Failed());
    w->Append(1, okRecord("b.example"));
    w->MarkComplete(3, 3);
    EXPECT_FALSE(w->Flush());
  }
  EXPECT_EQ(slurp(path), JournalHeaderLine(header()) + JournalRecordLine(0, okRecord("a.example")));
  JournalContents contents;
  auto resumed = JournalWriter::Resume(path, header().Version, nullptr, &contents, {}, &err);
  ASSERT_TRUE(resumed) << err.detail;
  EXPECT_EQ(contents.Entries.size(), 1u);
  EXPECT_FALSE(contents.Complete);
}

TEST(JournalWriter, WritesInBatchesAndResumeAppendsAfterATornTail) {
  ScratchDir dir("journal_write");
  const std::string path = (dir.path() / std::string(kJournalName)).string();
  JournalError err;
  {
    JournalWriterOptions o;
    o.syncInterval = std::chrono::hours(1);  // only the record count or the end writes
    o.syncRecords = 2;
    auto w = JournalWriter::Create(path, header(), o, &err);
    ASSERT_TRUE(w) << err.detail;
    EXPECT_EQ(slurp(path), JournalHeaderLine(header()));
    w->Append(0, okRecord("a.example"));
    w->Append(1, okRecord("b.example"));
    const std::string want =
        JournalHeaderLine(header()) + JournalRecordLine(0, okRecord("a.example")) +
        JournalRecordLine(1, okRecord("b.example"));
    for (int i = 0; i < 2000 && slurp(path) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(slurp(path), want);  // two records woke the writer without a Flush
    EXPECT_FALSE(JournalWriter::Create(path, header(), {}, &err));  // never over an existing one
  }

  // A crash in the middle of the next line.
  std::string text = slurp(path);
  writeText(path, text + JournalRecordLine(2, okRecord("c.example")).substr(0, 25));
  JournalContents got;
  {
    auto w = JournalWriter::Resume(path, "1.0.0.0", nullptr, &got, {}, &err);
    ASSERT_TRUE(w) << err.detail;
    EXPECT_EQ(got.Entries.size(), 2u);
    w->Append(2, okRecord("c.example"));
    w->MarkComplete(3, 3);
    EXPECT_TRUE(w->Flush());
  }
  EXPECT_EQ(slurp(path), text + JournalRecordLine(2, okRecord("c.example")) + JournalCompleteLine(3, 3));
}

TEST(JournalWriter, RefusesWithoutTouchingTheFile) {
  ScratchDir dir("journal_refuse");
  const std::string path = (dir.path() / std::string(kJournalName)).string();
  JournalContents got;
  JournalError err;
  EXPECT_FALSE(JournalWriter::Resume(path, "1.0.0.0", nullptr, &got, {}, &err));
  EXPECT_EQ(err.kind, Kind::kMissing);

  const std::string torn = JournalHeaderLine(header()) + JournalRecordLine(0, okRecord("a.example")) +
                           "{\"row\":1,";
  writeText(path, torn);
  std::vector<std::string> other = {"a.example", "b.example"};
  struct Case {
    const char* name;
    const char* version;
    const std::vector<std::string>* domains;
    Kind want;
  } cases[] = {
      {"another version", "2.0.0.0", nullptr, Kind::kVersion},
      {"another domain list", "1.0.0.0", &other, Kind::kMismatch},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(JournalWriter::Resume(path, c.version, c.domains, &got, {}, &err)) << c.name;
    EXPECT_EQ(err.kind, c.want) << c.name;
    EXPECT_EQ(slurp(path), torn) << c.name;  // not even the torn tail is cut
  }

  // A second program on the same journal is refused while the first holds it.
  auto first = JournalWriter::Resume(path, "1.0.0.0", nullptr, &got, {}, &err);
  ASSERT_TRUE(first) << err.detail;
  EXPECT_FALSE(JournalWriter::Resume(path, "1.0.0.0", nullptr, &got, {}, &err));
  EXPECT_EQ(err.kind, Kind::kLocked);
  first.reset();
  EXPECT_TRUE(JournalWriter::Resume(path, "1.0.0.0", nullptr, &got, {}, &err)) << err.detail;
}

#ifndef _WIN32
// A file size limit stands in for a full disk: writes past it fail.
TEST(JournalWriter, AFailedWriteIsReportedOnceAndLaterLinesAreDropped) {
  ScratchDir dir("journal_full");
  const std::string path = (dir.path() / std::string(kJournalName)).string();
  const std::string headLine = JournalHeaderLine(header());
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{headLine.size() + 100, headLine.size() + 100};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::atomic<int> failures{0};
    JournalWriterOptions o;
    o.syncRecords = 1;
    o.onFailure = [&failures](const std::string&) { ++failures; };
    JournalError err;
    auto w = JournalWriter::Create(path, header(), o, &err);
    if (!w) _exit(10);
    for (int i = 0; i < 50; ++i) w->Append(0, okRecord("a.example"));
    bool flushed = w->Flush();
    w->Append(1, okRecord("b.example"));
    w.reset();
    _exit(flushed ? 11 : failures == 1 ? 0 : 12);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // What reached the file still reads: the header and, at most, a torn line.
  JournalContents got;
  size_t valid = 0;
  EXPECT_FALSE(ParseJournal(slurp(path), &got, &valid));
  EXPECT_EQ(got.Entries.size(), 0u);
}
#endif

}  // namespace
}  // namespace enricher
