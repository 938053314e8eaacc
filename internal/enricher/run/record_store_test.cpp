/*
 * Checks that a table kept on disk by RecordStore exports to the same files as the same table
 * written whole by RunExporter. It writes a small journal by hand, points the store at lines in
 * it, adds further records and compares the two folders name by name.
 */
#include "enricher/run/record_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "enricher/run/journal_format.h"
#include "enricher/run/output.h"
#include "enricher/testing/scratch_dir.h"

namespace enricher {
namespace {

namespace fs = std::filesystem;
using enricher::testing::ScratchDir;
using enricher::testing::slurp;

DomainResult record(const std::string& domain, const std::string& title) {
  DomainResult r;
  r.Domain = domain;
  r.Status = std::string(kStatusOK);
  r.HTTPStatus = 200;
  r.Title = title;
  r.AllEmails = {"hello@" + domain};
  r.Provenance = {{"role email", "hello@" + domain, "https://" + domain + "/"}};
  return r;
}

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Drops the line by its label, not by its position; rfind with position 0 tests only the start of
// the line.
std::string withoutTime(const std::string& summary) {
  std::string out;
  size_t at = 0;
  while (at < summary.size()) {
    size_t end = summary.find('\n', at);
    if (end == std::string::npos) end = summary.size();
    const std::string line = summary.substr(at, end - at);
    if (line.rfind("Generated:", 0) != 0) out += line + "\n";
    at = end + 1;
  }
  return out;
}

// Records from a resumed journal (one replaced by a later line), from the
// spill, and rows with none: the exports are those of the same table written
// whole, and the spill is gone with the store.
TEST(RecordStore, StreamedExportsEqualTheTableWrittenWhole) {
  ScratchDir streamed("streamed"), whole("whole");
  const std::vector<std::string> domains = {"a.example", "b.example", "c.example", "d.example", "e.example"};
  JournalHeader h;
  h.Version = "v";
  h.Pages = 4;
  h.TimeoutMs = 12000;
  h.Domains = domains;
  DomainResult latin = record("c.example", std::string("caf\xe9 au lait"));  // not UTF-8: kept exactly
  const std::string head = JournalHeaderLine(h);
  const std::string first = JournalRecordLine(0, record("a.example", "old"));
  const std::string again = JournalRecordLine(0, record("a.example", "new"));
  const std::string third = JournalRecordLine(2, latin);
  const std::string journal = (fs::path(streamed.str()) / "journal.jsonl").string();
  // Binary mode keeps line breaks at one byte on Windows too; the offsets given to the store are
  // sums of string lengths and would be wrong otherwise. The stream closes at the end of the
  // statement, before the store reads the file.
  std::ofstream(journal, std::ios::binary) << head << first << again << third;

  std::vector<DomainResult> table;
  for (const auto& d : domains) table.push_back(QueuedResult(d));
  table[0] = record("a.example", "new");
  table[2] = latin;
  table[1] = record("b.example", "from this session");
  // With the fifth row left as queued, the table now holds what the store should end up with: two
  // rows from the journal, two from the spill and one without a record.
  table[3] = UnreachableResult("d.example", "DNS lookup failed", 12);
  {
    RecordStore store(streamed.str(), journal, domains.size());
    // Skips the header and the first line for row 0, so the place is that of the later line,
    // titled "new".
    store.SetJournalPlace(0, head.size() + first.size());
    // Row 2 follows both lines of row 0, hence the three lengths.
    store.SetJournalPlace(2, head.size() + first.size() + again.size());
    std::vector<int> seen;
    ASSERT_EQ(store.ForEachJournalRecord([&](int row, const DomainResult& r) {
      seen.push_back(row);
      EXPECT_EQ(r, table[static_cast<size_t>(row)]);
    }), "");
    // Only rows with a journal place are visited, in row order; rows 1, 3 and 4 have none yet.
    EXPECT_EQ(seen, (std::vector<int>{0, 2}));
    // Row 3 goes in before row 1 and then once more, so the spill is out of row order and holds an
    // outdated record. The export must still come out in row order, with the newer record of row
    // 3.
    ASSERT_EQ(store.Add(3, record("d.example", "replaced below")), "");
    ASSERT_EQ(store.Add(1, table[1]), "");
    ASSERT_EQ(store.Add(3, table[3]), "");
    // Row 4 was never added and has to appear as a queued row made from its domain.
    ASSERT_EQ(store.WriteExports(domains), "");
  }
  RunExporter ex(whole.str());
  ASSERT_EQ(ex.WriteAll(table), "");
  std::set<std::string> got = names(streamed.str());
  // The journal was put there by the test and belongs to no export, so it is taken out before the
  // listings are compared.
  got.erase("journal.jsonl");
  EXPECT_EQ(got, names(whole.str()));  // no spill left behind
  for (const auto& name : names(whole.str())) {
    std::string a = slurp(fs::path(whole.str()) / name), b = slurp(fs::path(streamed.str()) / name);
    if (name == "summary.txt") {
      a = withoutTime(a);
      b = withoutTime(b);
    }
    EXPECT_EQ(a, b) << name;
  }
}

}  // namespace
}  // namespace enricher
