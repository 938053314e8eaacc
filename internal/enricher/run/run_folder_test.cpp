/*
 * Tests run folders on real files in scratch directories: their names, the codes of their errors,
 * and the life of a run from its start through a stop, a resume, the finish and a retry. The
 * longest test drives ConnectBatch's callbacks by hand in place of a crawl and compares the
 * journal's bytes with lines built by the journal's own functions. Another writes journals
 * directly, to show which one the search for an unfinished run picks.
 */
#include "enricher/run/run_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "apperr/codes.h"
#include "enricher/testing/scratch_dir.h"
#include "platform/process.h"

namespace enricher {
namespace {

namespace fs = std::filesystem;

using enricher::testing::ScratchDir;
using enricher::testing::slurp;

// A finished record with status OK: it fills its row for a resume, and BeginRetry does not count
// it. The same domain gives the same record, so journal lines can be compared.
DomainResult okRecord(const std::string& domain) {
  DomainResult r;
  r.Domain = domain;
  r.Status = kStatusOK;
  r.HTTPStatus = 200;
  r.FinalURL = "https://" + domain + "/";
  r.SSLExpiryDays = -1;
  return r;
}

// The version must equal the one the tests pass to FindUnfinishedRun. failures is captured as a
// plain pointer, so the vector must outlive the options and what copies them; with null the
// details are dropped.
RunFolderOptions programOptions(std::vector<std::string>* failures = nullptr) {
  RunFolderOptions o;
  o.Version = "1.0.0.0";
  o.OnJournalFailure = [failures](const std::string& detail) {
    if (failures) failures->push_back(detail);
  };
  return o;
}

TEST(NewRunExporter, NamesFoldersUniquely) {
  ScratchDir scratch("names");
  // Neither "deep" nor "er" exists yet, so the first call must make the parents too.
  std::string base = (fs::path(scratch.str()) / "deep" / "er").string();
  auto first = NewRunExporter(base);
  auto second = NewRunExporter(base);
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(second.error, "");
  ASSERT_TRUE(first.exporter && second.exporter);
  EXPECT_TRUE(fs::is_directory(first.exporter->Dir()));
  EXPECT_EQ(fs::path(first.exporter->Dir()).parent_path(), fs::path(base));

  // The groups capture the process id and the folder counter.
  const RE2 shape(R"(run-\d{8}-\d{6}-p(\d+)-(\d+)-[0-9a-f]{4})");
  std::string n1 = fs::path(first.exporter->Dir()).filename().string();
  std::string n2 = fs::path(second.exporter->Dir()).filename().string();
  std::string pid1, pid2;
  long long seq1 = 0, seq2 = 0;
  ASSERT_TRUE(RE2::FullMatch(n1, shape, &pid1, &seq1)) << n1;
  ASSERT_TRUE(RE2::FullMatch(n2, shape, &pid2, &seq2)) << n2;
  EXPECT_EQ(pid1, std::to_string(platform::ProcessId()));
  // Only the step is checked: the counter belongs to the process, and an earlier test may have
  // raised it.
  EXPECT_EQ(seq2, seq1 + 1);
  EXPECT_NE(n1, n2);
}

TEST(NewRunExporter, ReportsAFolderThatCannotBeMade) {
  ScratchDir scratch("blocked");
  std::string dir = scratch.str();
  std::string file = (fs::path(dir) / "plainfile").string();
  // A plain file where a parent folder is needed makes the creation fail without relying on
  // permissions.
  std::ofstream(file) << "x";
  auto r = NewRunExporter((fs::path(file) / "sub").string());
  EXPECT_EQ(r.exporter, nullptr);
  EXPECT_THAT(r.error, ::testing::HasSubstr("plainfile"));
}

TEST(RunFolder, EveryErrorKindHasItsCode) {
  using J = JournalError::Kind;
  using M = MergeResult::Kind;
  // Listed by hand: a kind added to the enum needs a row here, because the default branch of
  // ErrorCode would hide that its case is missing.
  const std::pair<J, std::string_view> journal[] = {
      {J::kMissing, apperr::kJournalMissing},   {J::kVersion, apperr::kJournalVersion},
      {J::kDamaged, apperr::kJournalDamaged},   {J::kMismatch, apperr::kJournalMismatch},
      {J::kLocked, apperr::kJournalLocked},     {J::kIO, apperr::kJournalRead},
      {J::kNotJournal, apperr::kNotJournal},    {J::kReadOnly, apperr::kJournalReadOnly},
  };
  for (const auto& [kind, code] : journal) EXPECT_EQ(ErrorCode(kind), code) << static_cast<int>(kind);
  // kOutput covers the default branch. kJournal is looked up by kind alone here, so it gives the
  // damaged code.
  const std::pair<M, std::string_view> merge[] = {
      {M::kMissingShard, apperr::kMergeMissingShard}, {M::kDuplicate, apperr::kMergeDuplicate},
      {M::kOptions, apperr::kMergeOptions},           {M::kMismatch, apperr::kMergeMismatch},
      {M::kJournal, apperr::kJournalDamaged},         {M::kOutputExists, apperr::kMergeOutputExists},
      {M::kOutput, apperr::kExportWrite},            {M::kMissingSource, apperr::kMergeMissingSource},
  };
  for (const auto& [kind, code] : merge) EXPECT_EQ(ErrorCode(kind), code) << static_cast<int>(kind);
}

// A run stopped half way is found, resumed with its recorded options and its
// pending rows, finished with one completion mark, and found no more; a retry
// afterwards marks it again.
TEST(RunFolder, NewStoppedResumedFinishedAndRetried) {
  ScratchDir scratch("run_folder");
  const std::string base = scratch.str();
  const std::vector<std::string> domains = {"a.example", "b.example", "c.example"};
  Settings then;
  // Differs from the 2 set before the resume, so the test can tell whose options win.
  then.MaxPages = 7;
  std::string dir;
  {
    // The block ends the first run: both folder and the callback in o hold the journal, and both
    // must go before the resume below can lock it.
    RunFolder folder;
    RunStart start;
    // A RunFolderError is true when it carries a code, so ASSERT_FALSE means success.
    ASSERT_FALSE(NewRunFolder(base, domains, then, programOptions(), &folder, &start));
    dir = folder.Exporter->Dir();
    EXPECT_EQ(start.Rows, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(start.Domains, domains);
    EXPECT_EQ(start.AlreadyDone(), 0);
    RunOptions o;
    std::vector<int> rows;
    // Row 0 is left out, as if the stop came before its crawl. The null progress callback is
    // allowed.
    ConnectBatch(&o, folder, {1, 2}, 0, [&rows](int row, const DomainResult&) { rows.push_back(row); }, nullptr);
    o.OnResult(0, okRecord("b.example"));  // the batch's first domain is row 1
    // A crawl the stop cut short is reported and exported, but not journaled:
    // the resume below crawls row 2 again.
    DomainResult cut = okRecord("c.example");
    cut.CutShort = true;
    EXPECT_FALSE(FinishedRecord(cut));
    o.OnResult(1, cut);
    EXPECT_EQ(rows, (std::vector<int>{1, 2}));
    // ConnectBatch does not touch the table, so the test stores the results as a program would.
    start.Table[1] = okRecord("b.example");
    start.Table[2] = cut;
    EXPECT_EQ(FinishRun(&folder, start.Table), "");  // stopped: two rows left
    EXPECT_FALSE(folder.Complete);
  }
  UnfinishedRun found;
  ASSERT_TRUE(FindUnfinishedRun(base, "1.0.0.0", &found));
  EXPECT_EQ(found.Dir, dir);
  // Only row 1 reached the journal: row 0 was never crawled and row 2 was cut short.
  EXPECT_EQ(found.Done, 1);
  EXPECT_EQ(found.Total, 3);
  EXPECT_TRUE(RE2::FullMatch(found.When, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")) << found.When;
  // The same folder does not count for a program of another version.
  EXPECT_FALSE(FindUnfinishedRun(base, "2.0.0.0", &found));

  Settings now;
  now.MaxPages = 2;
  RunFolder folder;
  RunStart start;
  // A list that is not the journal's, so the resume must be refused.
  const std::vector<std::string> other = {"a.example"};
  RunFolderError err = ResumeRunFolder(dir, &other, programOptions(), &now, &folder, &start);
  EXPECT_EQ(err.Code, apperr::kJournalMismatch);
  EXPECT_EQ(err.Action, "resume");
  EXPECT_EQ(now.MaxPages, 2);  // untouched by a refusal
  // An export a killed process was writing, and files that only look alike.
  const std::vector<std::string> left = {"enriched_master.csv.tmp.4242.1", "records.spill.tmp.99.0"};
  // Each fails a different check of isExportTemp: no second dot after ".tmp.", an empty last
  // number, and nothing before ".tmp.".
  const std::vector<std::string> kept = {"notes.tmp.txt", "x.tmp.12.", ".tmp.1.2"};
  for (const auto& name : left) std::ofstream(fs::path(dir) / name) << "partial";
  for (const auto& name : kept) std::ofstream(fs::path(dir) / name) << "mine";
  // Also shows that the refused attempt above did not keep the journal locked.
  ASSERT_FALSE(ResumeRunFolder(dir, &domains, programOptions(), &now, &folder, &start));
  for (const auto& name : left) EXPECT_FALSE(fs::exists(fs::path(dir) / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::path(dir) / name)) << name;
  // The recorded 7 replaces the current 2.
  EXPECT_EQ(now.MaxPages, 7);
  // Row 1 has its record. Row 2 is pending again because its cut short result was not journaled.
  EXPECT_EQ(start.Rows, (std::vector<int>{0, 2}));
  EXPECT_EQ(start.Domains, (std::vector<std::string>{"a.example", "c.example"}));
  EXPECT_EQ(start.AlreadyDone(), 1);
  // Passing null skips the comparison of domains, so the lock is what refuses this call, even
  // within one process.
  EXPECT_EQ(ResumeRunFolder(dir, nullptr, programOptions(), &now, &folder, &start).Code,
            apperr::kJournalLocked);  // the first holds it
  folder.Record(0, okRecord("a.example"));
  // Not OK, yet finished: it lets the run be marked complete below and is still the one row that
  // BeginRetry counts.
  DomainResult down = UnreachableResult("c.example", "Unreachable (DNS)", 3);
  folder.Record(2, down);
  std::vector<DomainResult> table = {okRecord("a.example"), okRecord("b.example"), down};
  EXPECT_EQ(FinishRun(&folder, table), "");
  EXPECT_EQ(FinishRun(&folder, table), "");  // marked once
  EXPECT_TRUE(fs::is_regular_file(fs::path(dir) / std::string(kMasterCSVName)));
  const std::string journal = (fs::path(dir) / std::string(kJournalName)).string();
  const std::string done = slurp(journal);
  // The mark comes straight after the last record and counts 3 of 3 rows. Ending there also proves
  // that the second FinishRun added nothing.
  EXPECT_TRUE(done.ends_with(JournalRecordLine(2, down) + JournalCompleteLine(3, 3))) << done;
  EXPECT_FALSE(FindUnfinishedRun(base, "1.0.0.0", &found));

  // Clears Complete, so the next FinishRun marks again.
  EXPECT_EQ(BeginRetry(&folder, table), 1);
  EXPECT_EQ(FinishRun(&folder, table), "");
  // No row was recorded in between, so the journal grows by exactly one mark.
  EXPECT_EQ(slurp(journal), done + JournalCompleteLine(3, 3));
}

// The newest journal that is sound, of the version, and without a completion
// mark is the one found; its figures count each row's newest record.
TEST(RunFolder, TheNewestSoundUnfinishedJournalIsFound) {
  ScratchDir scratch("unfinished");
  const std::vector<std::string> domains = {"a.example", "b.example", "c.example"};
  JournalHeader h;
  h.Version = "1.0.0.0";
  h.Domains = domains;
  const std::string head = JournalHeaderLine(h);
  JournalHeader other = h;
  other.Version = "0.9.0.0";
  const DomainResult down = UnreachableResult("a.example", "Unreachable (DNS)", 3);
  // Rows 0 and 1 have a record, so row 2 keeps these runs unfinished unless a case adds more.
  const std::string records = JournalRecordLine(0, down) + JournalRecordLine(1, okRecord("b.example"));
  // Listed newest first, in the order the search tries them; the last digit of the time tells them
  // apart.
  const struct {
    const char* name;
    std::string journal;
  } runs[] = {
      {"run-20270103-000006-p1-1-aaaa", head + "{\"row\":\n" + records},           // damaged inside
      {"run-20270103-000005-p1-1-aaaa", JournalHeaderLine(other) + records},  // another version
      // Completed, then a retry that died: the mark is not the last line.
      {"run-20270103-000004-p1-1-aaaa", head + records + JournalRecordLine(2, okRecord("c.example")) +
                                            JournalCompleteLine(3, 3) + JournalRecordLine(0, down)},
      {"run-20270103-000003-p1-1-aaaa", head + records + JournalCompleteLine(3, 3)},
      // Row 0 failed, then its retry worked; the last line is torn.
      {"run-20270103-000002-p1-1-aaaa", head + records + JournalRecordLine(0, okRecord("a.example")) +
                                            "{\"row\":2,\"rec"},
      {"run-20270103-000001-p1-1-aaaa", head},
  };
  for (const auto& r : runs) {
    fs::create_directories(fs::path(scratch.str()) / r.name);
    // Binary mode keeps the line ends as the journal functions made them, on Windows too.
    std::ofstream(fs::path(scratch.str()) / r.name / std::string(kJournalName), std::ios::binary) << r.journal;
  }
  // The four newer runs are each ruled out. The run of second 1 is also sound and unfinished, but
  // older.
  const std::string want = (fs::path(scratch.str()) / "run-20270103-000002-p1-1-aaaa").string();
  UnfinishedRun found;
  ASSERT_TRUE(FindUnfinishedRun(scratch.str(), "1.0.0.0", &found));
  EXPECT_EQ(found.Dir, want);
  // Row 0 has two records and counts once, row 1 counts, and the torn line for row 2 does not.
  EXPECT_EQ(found.Done, 2);
  EXPECT_EQ(found.Total, 3);
  EXPECT_EQ(found.When, "2027-01-03 00:00:02");
  ASSERT_TRUE(FindRunToOffer(scratch.str(), "1.0.0.0", &found));
  EXPECT_EQ(found.Dir, want);
  // Stopped by its user: nothing is offered, not the older run either.
  ASSERT_EQ(SetResumeMark(want, ResumeMark::kStopped), "");
  // The run of second 1 is still unfinished, so false shows that the search does not move on to
  // it.
  EXPECT_FALSE(FindRunToOffer(scratch.str(), "1.0.0.0", &found));
}

TEST(RunFolder, ANewRunWithoutAJournalOrAFolder) {
  ScratchDir scratch("run_folder_plain");
  RunFolderOptions o = programOptions();
  // Leaves out only the journal: the folder and its exporter are still made.
  o.Journal = false;
  RunFolder folder;
  RunStart start;
  ASSERT_FALSE(NewRunFolder(scratch.str(), {"a.example"}, Settings(), o, &folder, &start));
  EXPECT_FALSE(folder.Journal);
  EXPECT_FALSE(fs::exists(fs::path(folder.Exporter->Dir()) / std::string(kJournalName)));
  // KeepTable is on by default, so the table holds one queued row per domain.
  EXPECT_EQ(start.Table, std::vector<DomainResult>{QueuedResult("a.example")});

  std::ofstream(fs::path(scratch.str()) / "plainfile") << "x";
  const std::string blocked = (fs::path(scratch.str()) / "plainfile" / "sub").string();
  // The folder's own failure is returned as an error, unlike a journal's, which goes to the
  // callback while the run continues.
  RunFolderError err = NewRunFolder(blocked, {"a.example"}, Settings(), o, &folder, &start);
  EXPECT_EQ(err.Code, apperr::kResultsFolder);
  EXPECT_EQ(err.Action, "new-exporter");
  EXPECT_THAT(err.Detail, ::testing::HasSubstr("plainfile"));
}

}  // namespace
}  // namespace enricher
