/*
 * Runs MergeRuns over run folders and JSON-lines files built on disk, then checks the result kind
 * and the files that appear. Journals are assembled in memory as header, records and closing line,
 * so a test can spoil one part before it is written out. Record contents depend only on a domain
 * and its index, which lets the merged files be compared byte for byte with a single run's export.
 * The tests share one output folder name under a scratch folder, so a second successful merge
 * within a test needs that folder cleared first.
 */
#include "enricher/run/shard_merge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "enricher/run/journal_format.h"
#include "enricher/run/output.h"
#include "enricher/testing/scratch_dir.h"
#include "platform/process.h"

namespace enricher {
namespace {

namespace fs = std::filesystem;
using enricher::testing::ScratchDir;
using Kind = MergeResult::Kind;

// Binary mode keeps line endings as stored, so comparing two results compares the files' bytes. A
// file that cannot be opened reads as an empty string.
std::string slurpFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The index picks the outcome: a multiple of 3 gives an unreachable record with no emails,
// anything else a reachable one with one address and its provenance. Indexes 0, 3 and 6 are
// therefore unreachable, 1, 2, 4 and 5 reachable.
DomainResult record(const std::string& domain, int n) {
  DomainResult r;
  r.Domain = domain;
  r.Status = n % 3 ? "OK" : "Unreachable";
  r.HTTPStatus = n % 3 ? 200 : 0;
  r.Note = n % 3 ? "1 email" : "Unreachable (DNS)";
  if (n % 3) {
    r.AllEmails = {"info@" + domain};
    r.Provenance = {{"role email", "info@" + domain, "https://" + domain + "/"}};
  }
  r.DurationMs = n;
  return r;
}

// header.Domains and rows must stay in step, since a record's row number in the journal is its
// index in both.
struct Shard {
  JournalHeader header;
  std::vector<DomainResult> rows;
  // When false, the closing line is left out, and the merge reports the shard as missing even
  // though all its records are there.
  bool complete = true;
  std::string tail;  // appended as it stands (a torn line, a damaged one)
};

// Writes a shard's run folder with its journal; records in reverse order, as
// a run finishes them in any order.
std::string writeShard(const fs::path& dir, const Shard& s) {
  fs::create_directories(dir);
  std::string text = JournalHeaderLine(s.header);
  // The test reads i before lowering it, so the body sees size-1 down to 0 and an empty list
  // writes nothing. Three rows come out as 2, 1, 0; each line carries its own row number, so the
  // merge can still place it.
  for (size_t i = s.rows.size(); i-- > 0;) text += JournalRecordLine(static_cast<int>(i), s.rows[i]);
  if (s.complete) {
    text += JournalCompleteLine(static_cast<int64_t>(s.rows.size()), static_cast<int64_t>(s.rows.size()));
  }
  // The tail lands after the closing line when there is one.
  text += s.tail;
  // The temporary stream is closed at the end of this statement, so the journal is fully on disk
  // before a merge opens it.
  std::ofstream(dir / "journal.jsonl", std::ios::binary) << text;
  return dir.string();
}

// The shards of `domains` by ShardOf's rule stood in for by index parity.
std::vector<Shard> shardsOf(const std::vector<std::string>& domains, int count) {
  std::vector<Shard> out(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) {
    JournalHeader& h = out[static_cast<size_t>(k)].header;
    h.Version = "1.0.0.0";
    h.Pages = 4;
    h.TimeoutMs = 12000;
    h.RetryOn429 = true;
    h.ShardIndex = k;
    h.ShardCount = count;
  }
  for (size_t i = 0; i < domains.size(); ++i) {
    // Domain i goes to shard i % count: with seven domains and three shards, shard 0 gets 0, 3 and
    // 6, shard 1 gets 1 and 4, shard 2 gets 2 and 5.
    Shard& s = out[i % static_cast<size_t>(count)];
    s.header.Domains.push_back(domains[i]);
    s.rows.push_back(record(domains[i], static_cast<int>(i)));
  }
  return out;
}

class MergeTest : public ::testing::Test {
 protected:
  ScratchDir scratch{"merge"};
  fs::path root() const { return scratch.path(); }
  std::vector<std::string> write(const std::vector<Shard>& shards) {
    std::vector<std::string> dirs;
    for (size_t k = 0; k < shards.size(); ++k) dirs.push_back(writeShard(root() / ("shard-" + std::to_string(k)), shards[k]));
    return dirs;
  }
  // A default stop token has no stop source behind it, so such a merge can't be stopped. An empty
  // order makes the merge sort its rows by domain.
  MergeResult merge(const std::vector<std::string>& sources, const std::vector<std::string>& order = {},
                    std::stop_token stop = {}) {
    MergeRequest req;
    req.Sources = sources;
    req.Out = (root() / "merged").string();
    req.InputOrder = order;
    req.Stop = std::move(stop);
    return MergeRuns(req);
  }
};

// Input order and sorted order differ here: delta.test is first as given but fourth when sorted,
// so a test can tell which one the merge used.
const std::vector<std::string> kDomains = {"delta.test", "alpha.test", "echo.test", "bravo.test",
                                           "charlie.test", "foxtrot.test", "golf.test"};

TEST_F(MergeTest, ShardsMergeIntoTheRunFolderOfOneRun) {
  std::vector<Shard> shards = shardsOf(kDomains, 3);
  shards[1].tail = "{\"row\":0,\"rec";  // a torn last line is ignored
  const std::vector<std::string> dirs = write(shards);

  // What one run of the whole input would have written.
  std::vector<DomainResult> table;
  // The same index goes to record() as in shardsOf, so this table holds the very records the
  // shards hold.
  for (size_t i = 0; i < kDomains.size(); ++i) table.push_back(record(kDomains[i], static_cast<int>(i)));
  RunExporter one((root() / "one").string());
  ASSERT_EQ(one.WriteAll(table), "");

  const MergeResult r = merge(dirs, kDomains);
  ASSERT_FALSE(r) << r.detail;
  EXPECT_EQ(r.rows, kDomains.size());
  for (const char* name : {"enriched_master.csv", "emails_all.txt", "unreachable.txt", "contacts.csv"}) {
    EXPECT_EQ(slurpFile(root() / "merged" / name), slurpFile(root() / "one" / name)) << name;
  }

  // Without the input, the rows are sorted by domain.
  fs::remove_all(root() / "merged");
  ASSERT_FALSE(merge(dirs));
  const std::string csv = slurpFile(root() / "merged" / "enriched_master.csv");
  EXPECT_LT(csv.find("\nalpha.test,"), csv.find("\nbravo.test,"));
  EXPECT_LT(csv.find("\nbravo.test,"), csv.find("\ndelta.test,"));
}

TEST_F(MergeTest, ProblemsAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* what;
    Kind kind;
    // Runs before anything is written, so it changes what the journals will contain, or the input
    // order handed to the merge.
    std::function<void(std::vector<Shard>&, std::vector<std::string>&)> spoil;  // shards, input order
    bool dropLastShard = false;
  } cases[] = {
      {"a shard missing", Kind::kMissingShard, [](auto&, auto&) {}, true},
      {"a shard that did not complete", Kind::kMissingShard, [](auto& s, auto&) { s[2].complete = false; }},
      {"a domain in two shards", Kind::kDuplicate,
       [](auto& s, auto&) {
         // alpha.test already belongs to shard 1. Adding it to both the header and the rows keeps
         // shard 0 complete in itself, so the clash shows only when the two shards' domains are
         // put together.
         s[0].header.Domains.push_back("alpha.test");
         s[0].rows.push_back(record("alpha.test", 1));
       }},
      {"a shard twice", Kind::kDuplicate, [](auto& s, auto&) { s[1].header.ShardIndex = 0; }},
      {"other options", Kind::kOptions, [](auto& s, auto&) { s[2].header.Pages = 6; }},
      {"another version", Kind::kOptions, [](auto& s, auto&) { s[1].header.Version = "0.9"; }},
      {"another shard count", Kind::kOptions, [](auto& s, auto&) { s[1].header.ShardCount = 4; }},
      {"a damaged line before the last", Kind::kJournal,
       [](auto& s, auto&) { s[0].tail = "garbage\n{\"complete\":true,\"done\":3,\"total\":3}\n"; }},
      {"an input domain in no shard", Kind::kMissingShard, [](auto&, auto& order) { order.push_back("hotel.test"); }},
      {"a shard domain not in the input", Kind::kMismatch, [](auto&, auto& order) { order.pop_back(); }},
  };
  for (const Case& c : cases) {
    std::vector<Shard> shards = shardsOf(kDomains, 3);
    std::vector<std::string> order = kDomains;
    c.spoil(shards, order);
    if (c.dropLastShard) shards.pop_back();
    const std::vector<std::string> dirs = write(shards);
    const MergeResult r = merge(dirs, order);
    EXPECT_EQ(r.kind, c.kind) << c.what << ": " << r.detail;
    EXPECT_FALSE(fs::exists(root() / "merged")) << c.what;
    // Case folders are reused by name. Removing one that was never written, as when the last shard
    // was dropped, is not an error.
    for (size_t k = 0; k < 3; ++k) fs::remove_all(root() / ("shard-" + std::to_string(k)));
  }

  // A folder without a journal is a shard that never ran; an output folder
  // with files in it is never written into.
  std::vector<std::string> dirs = write(shardsOf(kDomains, 3));
  fs::create_directories(root() / "empty");
  EXPECT_EQ(merge({dirs[0], dirs[1], (root() / "empty").string()}).kind, Kind::kMissingShard);
  fs::create_directories(root() / "merged");
  std::ofstream(root() / "merged" / "keep.txt") << "mine";
  // The output folder is checked before any source is read, so the sound shards here make no
  // difference.
  EXPECT_EQ(merge(dirs).kind, Kind::kOutputExists);
  EXPECT_EQ(slurpFile(root() / "merged" / "keep.txt"), "mine");
}

// A stopped merge writes nothing and leaves no staging folder; a merge removes
// the staging folders of processes that no longer run, and only those.
TEST_F(MergeTest, AStoppedMergeLeavesNothingAndStagingOfDeadProcessesGoes) {
  const std::vector<std::string> dirs = write(shardsOf(kDomains, 3));
  std::stop_source stop;
  stop.request_stop();
  // The stop is already requested, so the journal scans end early with an error of their own;
  // MergeRuns looks at the token before those results, which is why the kind is kStopped and not
  // kJournal.
  EXPECT_EQ(merge(dirs, kDomains, stop.get_token()).kind, Kind::kStopped);
  EXPECT_FALSE(fs::exists(root() / "merged"));

  // 999999999: odd (Windows gives out multiples of 4) and above any Linux pid_max.
  const std::string dead = ".merged.merge.999999999.0123abcd";
  const std::string own = ".merged.merge." + std::to_string(platform::ProcessId()) + ".0123abcd";
  // Each stays for its own reason: the first ends in three characters where eight hex digits are
  // needed, the second has another output's prefix, and the third carries this running process's
  // id.
  const std::string others[] = {".merged.merge.999999999.xyz", ".other.merge.999999999.0123abcd", own};
  // The nested folder and file mean the cleanup has to remove a whole tree, not just an empty
  // folder.
  fs::create_directories(root() / dead / "half");
  std::ofstream(root() / dead / "half" / "enriched_master.csv") << "Domain\n";
  for (const std::string& name : others) fs::create_directories(root() / name);
  ASSERT_FALSE(merge(dirs, kDomains));
  EXPECT_FALSE(fs::exists(root() / dead));
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(root() / name)) << name;
  EXPECT_TRUE(fs::exists(root() / "merged" / "summary.txt"));
}

TEST_F(MergeTest, JSONLinesFilesMergeToo) {
  // The runner's --jsonl output of two runs, with no journal beside them.
  std::string a, b;
  // Odd indexes go to a, even ones to b. Every record needs its line feed, because a last line
  // without one is ignored as torn.
  for (size_t i = 0; i < kDomains.size(); ++i) {
    (i % 2 ? a : b) += RecordToJSON(record(kDomains[i], static_cast<int>(i))) + "\n";
  }
  std::ofstream(root() / "a.jsonl", std::ios::binary) << a;
  std::ofstream(root() / "b.jsonl", std::ios::binary) << b;
  const MergeResult r = merge({(root() / "a.jsonl").string(), (root() / "b.jsonl").string()}, kDomains);
  ASSERT_FALSE(r) << r.detail;
  EXPECT_EQ(r.rows, kDomains.size());
  const std::string csv = slurpFile(root() / "merged" / "enriched_master.csv");
  // delta.test comes from b, the second source, so its lead follows the input order and not the
  // order of the sources.
  EXPECT_LT(csv.find("\ndelta.test,"), csv.find("\nalpha.test,"));  // input order
}

}  // namespace
}  // namespace enricher
