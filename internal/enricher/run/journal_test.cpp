/*
 * Checks the journal's line format and its writer, by building files from the format's own line
 * functions and comparing bytes and parsed records. The format tests hand text to ParseJournal and
 * follow its entries through JournalTable to PendingRows. The writer tests work on files in a
 * scratch directory: they create, append, tear the tail, resume and provoke refusals. The last
 * runs in a forked child under a file size limit and reports by exit code. A JournalError is true
 * when it holds an error, so ASSERT_FALSE around ParseJournal means the text was accepted.
 */
#include "enricher/run/journal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "enricher/testing/scratch_dir.h"

namespace enricher {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::slurp;
using Kind = JournalError::Kind;

// Three domains, so the valid rows are 0 to 2, and row 1 must be b.example. The cases for rows and
// domains below rely on that.
JournalHeader header() {
  JournalHeader h;
  h.Version = "1.0.0.0";
  h.Domains = {"a.example", "b.example", "c.example"};
  h.Pages = 4;
  h.TimeoutMs = 12000;
  h.RetryOn429 = true;
  return h;
}

// Depends on nothing but the domain, so two calls with the same one give equal records, and tests
// can rebuild the bytes a file should hold.
DomainResult okRecord(const std::string& domain) {
  DomainResult r;
  r.Domain = domain;
  r.Status = "OK";
  r.HTTPStatus = 200;
  r.FinalURL = "https://" + domain + "/";
  r.PagesCrawled = 2;
  r.RoleEmails = r.AllEmails = {"info@" + domain};
  r.SSLExpiryDays = -1;
  r.Note = "1 email";
  r.DurationMs = 17;
  r.Provenance = {{"role email", "info@" + domain, "https://" + domain + "/contact"}};
  return r;
}

// Replaces the whole file. Binary mode keeps line feeds as they are, since tests compare exact
// bytes, and the temporary stream closes the file before this returns.
void writeText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Bytes that are not UTF-8 cannot stand in JSON text, so the line carries such a field in hex as
// well, and the parsed record must still equal the one written.
TEST(Journal, LinesReadBackExactlyEvenWithBytesThatAreNotUTF8) {
  DomainResult a = okRecord("a.example");
  a.Title = "Caf\xE9 \xE2\x82\xAC";  // a Latin-1 byte beside a valid euro sign
  a.Phones = {"+1 555 0100", "bad\xFF"};
  a.Provenance.push_back({"phone", "bad\xFF", "https://a.example/p\xE9"});
  DomainResult c = UnreachableResult("c.example", "Unreachable (DNS)", 3);

  const std::string text = JournalHeaderLine(header()) + JournalRecordLine(0, a) +
                           JournalRecordLine(2, c) + JournalCompleteLine(3, 3);
  JournalContents got;
  size_t valid = 0;
  ASSERT_FALSE(ParseJournal(text, &got, &valid));
  EXPECT_EQ(valid, text.size());
  EXPECT_EQ(got.Header, header());
  ASSERT_EQ(got.Entries.size(), 2u);
  EXPECT_EQ(got.Entries[0].Row, 0);
  EXPECT_EQ(got.Entries[0].Record, a);
  EXPECT_EQ(got.Entries[1].Record, c);
  EXPECT_TRUE(got.Complete);

  std::vector<DomainResult> table = JournalTable(got);
  ASSERT_EQ(table.size(), 3u);
  // Row 1 has no line in the journal, so the table gives it a queued result, and it is the one row
  // still pending.
  EXPECT_EQ(table[1], QueuedResult("b.example"));
  EXPECT_EQ(PendingRows(table), std::vector<int>{1});

  // The record object is the runner's JSON line: all of it parses as UTF-8.
  EXPECT_EQ(RecordToJSON(a).find('\xE9'), std::string::npos);
  // The title's bytes in hex: 43 61 66 is Caf, e9 the lone Latin-1 byte, 20 the space and e2 82 ac
  // the euro sign.
  EXPECT_NE(JournalRecordLine(0, a).find("\"bytes\":{\"title\":\"436166e920e282ac\""),
            std::string::npos);
  EXPECT_EQ(JournalRecordLine(2, c).find("\"bytes\""), std::string::npos);
}

// The hand-written JSON is what a JSON library writes for the same record.
TEST(Journal, RecordJSONIsWhatAJSONWriterMakes) {
  DomainResult r = okRecord("a.example");
  r.Title = "say \"hi\" \\ tab\t nl\n cr\r \x01\x1f\x7f caf\xC3\xA9 \xE2\x82\xAC";
  r.Description = "bad \xE9 and \xC3";
  r.TechAll = {"A\bB\fC", "\xFF"};
  r.Provenance.push_back({"social", "https://x.com/\xC3\xA9", "https://a.example/\"q\""});
  using Json = nlohmann::ordered_json;
  // The ordered type keeps keys as inserted, so the comparison covers field order as well as
  // escaping.
  Json want = Json::object();
  ForEachField(r, [&want](const char* key, const auto& value) { want[key] = value; });
  Json prov = Json::array();
  for (const auto& p : r.Provenance) prov.push_back(Json{{"kind", p.Kind}, {"value", p.Value}, {"page", p.Page}});
  want["provenance"] = prov;
  // No indent, valid UTF-8 left unescaped, and invalid bytes replaced by U+FFFD where the
  // library's default handler would throw.
  EXPECT_EQ(RecordToJSON(r), want.dump(-1, ' ', false, Json::error_handler_t::replace));

  // A sequence cut short is replaced byte by byte, as the program's other UTF-8 readers do.
  r.Description = "cut \xF0\x9F\x98";
  // F0 9F 98 is three bytes of a four-byte sequence, so three replacement characters (EF BF BD)
  // are expected, not one.
  EXPECT_NE(RecordToJSON(r).find("\"description\":\"cut \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""),
            std::string::npos);
}

// Row 0 has two lines and the OK one comes last, so it stands. Row 1 was stopped and row 2 has no
// line, which leaves 1 and 2 pending.
TEST(Journal, ALaterLineForARowWinsAndStoppedRowsArePending) {
  DomainResult stopped = UnreachableResult("b.example", "Stopped", 5);
  const std::string text = JournalHeaderLine(header()) +
                           JournalRecordLine(0, UnreachableResult("a.example", "Unreachable", 1)) +
                           JournalRecordLine(1, stopped) + JournalRecordLine(0, okRecord("a.example"));
  JournalContents got;
  size_t valid = 0;
  ASSERT_FALSE(ParseJournal(text, &got, &valid));
  std::vector<DomainResult> table = JournalTable(got);
  EXPECT_EQ(table[0], okRecord("a.example"));
  EXPECT_EQ(PendingRows(table), (std::vector<int>{1, 2}));
  EXPECT_FALSE(got.Complete);
}

// A resumed run goes on with the options its journal recorded, whatever the
// settings say now; everything else stays the settings'.
TEST(Journal, AResumedRunTakesTheRecordedOptionsThroughTheHeader) {
  // These values differ both from header()'s and from the later settings, so an option that was
  // not carried over shows up as a wrong value.
  Settings then;
  then.MaxPages = 7;
  then.TimeoutSec = 25;
  then.RetryOn429 = false;
  JournalHeader h = header();
  RecordRunOptions(then, &h);
  JournalContents back;
  size_t valid = 0;
  ASSERT_FALSE(ParseJournal(JournalHeaderLine(h), &back, &valid));

  Settings now;
  now.MaxPages = 2;
  now.TimeoutSec = 5;
  now.RetryOn429 = true;
  now.Workers = 33;
  Settings resumed = WithJournalOptions(now, back.Header);
  EXPECT_EQ(resumed.MaxPages, 7);
  EXPECT_EQ(resumed.TimeoutSec, 25);
  EXPECT_FALSE(resumed.RetryOn429);
  EXPECT_EQ(resumed.Workers, 33);
}

// An unreadable line counts as torn only when it is the last, even if it ends in a line feed; with
// another line after it, it is damage. A final line lacking just its line feed is torn too, so
// validBytes stops before it.
TEST(Journal, ATornLastLineIsIgnoredAndDamageBeforeItIsAnError) {
  const std::string head = JournalHeaderLine(header());
  const std::string one = JournalRecordLine(0, okRecord("a.example"));
  const std::string two = JournalRecordLine(1, okRecord("b.example"));
  struct Case {
    const char* name;
    std::string text;
    Kind want;
    size_t entries;     // when readable
    size_t validBytes;  // when readable
  } cases[] = {
      {"whole", head + one + two, Kind::kNone, 2, (head + one + two).size()},
      {"cut in the middle", head + one + two.substr(0, 40), Kind::kNone, 1, (head + one).size()},
      {"cut before its line feed", head + one + two.substr(0, two.size() - 1), Kind::kNone, 1,
       (head + one).size()},
      {"garbage ending in a line feed", head + one + std::string(30, '\0') + "\n", Kind::kNone, 1,
       (head + one).size()},
      {"header only", head, Kind::kNone, 0, head.size()},
      {"damaged middle line", head + one.substr(0, 30) + "\n" + two, Kind::kDamaged, 0, 0},
      {"unknown line kind", head + "{\"what\":1}\n" + two, Kind::kDamaged, 0, 0},
      {"torn header", head.substr(0, 20), Kind::kDamaged, 0, 0},
      {"not a journal", "{\"journal\":2}\n" + one, Kind::kDamaged, 0, 0},
      {"row outside the list", head + JournalRecordLine(3, okRecord("a.example")), Kind::kMismatch, 0, 0},
      {"domain not the row's", head + JournalRecordLine(1, okRecord("a.example")), Kind::kMismatch, 0, 0},
  };
  for (const auto& c : cases) {
    JournalContents got;
    size_t valid = 0;
    JournalError err = ParseJournal(c.text, &got, &valid);
    EXPECT_EQ(err.kind, c.want) << c.name << ": " << err.detail;
    if (c.want != Kind::kNone) continue;
    EXPECT_EQ(got.Entries.size(), c.entries) << c.name;
    EXPECT_EQ(valid, c.validBytes) << c.name;
  }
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
    // The write happens on the writer's own thread, so this polls for up to 10 seconds (2000 waits
    // of 5 ms).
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
    // The completion line does not wake the thread by itself, so Flush brings it to the file.
    EXPECT_TRUE(w->Flush());
  }
  // The 25 torn bytes were cut on resume, so c.example's line starts right where b.example's
  // ended.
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
  // Destroying the writer gives up the lock, so the next Resume can succeed.
  first.reset();
  EXPECT_TRUE(JournalWriter::Resume(path, "1.0.0.0", nullptr, &got, {}, &err)) << err.detail;
}

#ifndef _WIN32
// A file size limit stands in for a full disk: writes past it fail.
TEST(JournalWriter, AFailedWriteIsReportedOnceAndLaterLinesAreDropped) {
  ScratchDir dir("journal_full");
  const std::string path = (dir.path() / std::string(kJournalName)).string();
  const std::string headLine = JournalHeaderLine(header());
  // The size limit and the ignored signal must not reach the test process, so they are set in a
  // child, which leaves through _exit to skip the exit handlers it inherited.
  pid_t pid = fork();
  if (pid == 0) {
    // By default SIGXFSZ ends the process; when it is ignored, the write fails with an error
    // instead.
    signal(SIGXFSZ, SIG_IGN);
    // The header fits, but a record line is longer than the 100 bytes left, hence the zero entries
    // expected below.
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
    // Joins the thread and makes the last write attempt, so failures is final before it is read.
    w.reset();
    // 11 means Flush claimed success, 12 that onFailure did not run exactly once, and 10 above
    // that Create failed.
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
