/*
 * Checks the journal's text format on strings in memory, with no file involved. Lines made by the
 * writer functions, or spelled out by hand where the writer would not produce them, go through
 * ParseJournal, CheckJournalHeader or JournalTailIsComplete, and the resulting kind, contents and
 * valid length are compared. The tests share a fixture header whose domains must be a.example,
 * b.example and c.example at rows 0, 1 and 2: the row numbers, the mismatch cases and the pending
 * rows all count on that order.
 */
#include "enricher/run/journal_format.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "enricher/run/journal_testing.h"

namespace enricher {
namespace {

using Kind = JournalError::Kind;
using testing::header;
using testing::okRecord;

// The bad bytes sit in a plain string, a list and a provenance entry, so each shape that "bytes"
// can take has to survive the round trip.
TEST(Journal, LinesReadBackExactlyEvenWithBytesThatAreNotUTF8) {
  DomainResult a = okRecord("a.example");
  a.Title = "Caf\xE9 \xE2\x82\xAC";  // a Latin-1 byte beside a valid euro sign
  a.Phones = {"+1 555 0100", "bad\xFF"};
  a.Provenance.push_back({"phone", "bad\xFF", "https://a.example/p\xE9"});
  DomainResult c = UnreachableResult("c.example", "Unreachable (DNS)", 3);

  // Row 1 gets no line although the completion mark says 3 of 3. The text still parses, so the
  // mark's counts are not held against the records present.
  const std::string text = JournalHeaderLine(header()) + JournalRecordLine(0, a) +
                           JournalRecordLine(2, c) + JournalCompleteLine(3, 3);
  JournalContents got;
  size_t valid = 0;
  // A JournalError converts to true when there is an error, so ASSERT_FALSE means success. It has
  // to stop the test here, because the contents are filled in on success.
  ASSERT_FALSE(ParseJournal(text, &got, &valid));
  EXPECT_EQ(valid, text.size());
  EXPECT_EQ(got.Header, header());
  // Fatal on a mismatch, since the next lines index into Entries.
  ASSERT_EQ(got.Entries.size(), 2u);
  EXPECT_EQ(got.Entries[0].Row, 0);
  EXPECT_EQ(got.Entries[0].Record, a);
  EXPECT_EQ(got.Entries[1].Record, c);
  EXPECT_TRUE(got.Complete);

  // The table has a row per header domain, not per record: the gap at row 1 becomes a "Queued"
  // placeholder and is therefore the one pending row. Row 2, an unreachable domain, counts as
  // finished.
  std::vector<DomainResult> table = JournalTable(got);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[1], QueuedResult("b.example"));
  EXPECT_EQ(PendingRows(table), std::vector<int>{1});

  // The record object is the runner's JSON line: all of it parses as UTF-8.
  EXPECT_EQ(RecordToJSON(a).find('\xE9'), std::string::npos);
  // The hexadecimal covers the whole title, not just its bad byte: 43 61 66 is "Caf", e9 the lone
  // Latin-1 byte, 20 the space and e2 82 ac the euro sign.
  EXPECT_NE(JournalRecordLine(0, a).find("\"bytes\":{\"title\":\"436166e920e282ac\""),
            std::string::npos);
  // A record whose texts are all valid UTF-8 carries no "bytes" key.
  EXPECT_EQ(JournalRecordLine(2, c).find("\"bytes\""), std::string::npos);
}

// The hand-written JSON is what a JSON library writes for the same record.
TEST(Journal, RecordJSONIsWhatAJSONWriterMakes) {
  DomainResult r = okRecord("a.example");
  // Mixes the characters with short escapes, control characters without one, DEL, and valid two-
  // and three-byte sequences, as each may be written differently.
  r.Title = "say \"hi\" \\ tab\t nl\n cr\r \x01\x1f\x7f caf\xC3\xA9 \xE2\x82\xAC";
  r.Description = "bad \xE9 and \xC3";
  r.TechAll = {"A\bB\fC", "\xFF"};
  r.Provenance.push_back({"social", "https://x.com/\xC3\xA9", "https://a.example/\"q\""});
  using Json = nlohmann::ordered_json;
  // The comparison is of the exact text, so key order counts. An ordered_json object keeps
  // insertion order, where the library's default object would sort its keys.
  Json want = Json::object();
  ForEachField(r, [&want](const char* key, const auto& value) { want[key] = value; });
  Json prov = Json::array();
  for (const auto& p : r.Provenance) prov.push_back(Json{{"kind", p.Kind}, {"value", p.Value}, {"page", p.Page}});
  want["provenance"] = prov;
  // An indent of -1 gives compact output, false leaves non-ASCII text unescaped, and the replace
  // handler writes U+FFFD where the default one would throw on invalid UTF-8.
  EXPECT_EQ(RecordToJSON(r), want.dump(-1, ' ', false, Json::error_handler_t::replace));

  // A sequence cut short is replaced byte by byte, as the program's other UTF-8 readers do.
  r.Description = "cut \xF0\x9F\x98";
  // F0 opens a four-byte sequence but three bytes are there, so three U+FFFD are expected, each
  // written as EF BF BD.
  EXPECT_NE(RecordToJSON(r).find("\"description\":\"cut \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""),
            std::string::npos);
}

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
  // Row 1 is pending although it has a record, because "Stopped" is not a finished crawl; row 2 is
  // pending because it has no line at all.
  EXPECT_EQ(PendingRows(table), (std::vector<int>{1, 2}));
  EXPECT_FALSE(got.Complete);
}

// A resumed run goes on with the options its journal recorded, whatever the
// settings say now; everything else stays the settings'.
TEST(Journal, AResumedRunTakesTheRecordedOptionsThroughTheHeader) {
  Settings then;
  // These values lie inside the ranges applied when a header is read, so they come back unchanged:
  // 25 seconds travels as 25000 ms, between the limits of 3000 and 60000.
  then.MaxPages = 7;
  then.TimeoutSec = 25;
  then.RetryOn429 = false;
  JournalHeader h = header();
  RecordRunOptions(then, &h);
  JournalContents back;
  size_t valid = 0;
  ASSERT_FALSE(ParseJournal(JournalHeaderLine(h), &back, &valid));

  Settings now;
  // Each recorded option differs from its value above, so a setting taken from the wrong side
  // shows up. Workers is not in the header and must stay 33.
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

TEST(Journal, ATornLastLineIsIgnoredAndDamageBeforeItIsAnError) {
  const std::string head = JournalHeaderLine(header());
  const std::string one = JournalRecordLine(0, okRecord("a.example"));
  const std::string two = JournalRecordLine(1, okRecord("b.example"));
  // The line feed decides between torn and damaged. A complete record lacking just its line feed
  // is dropped, and validBytes ends after row 0's line; thirty NUL bytes followed by a line feed
  // are damage. A header without its line feed is damage too, not a torn tail to ignore. Row 3 is
  // outside rows 0 to 2, and a.example does not belong at row 1.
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
      {"garbage ending in a line feed", head + one + std::string(30, '\0') + "\n", Kind::kDamaged, 0, 0},
      {"header only", head, Kind::kNone, 0, head.size()},
      {"damaged middle line", head + one.substr(0, 30) + "\n" + two, Kind::kDamaged, 0, 0},
      {"unknown line kind", head + "{\"what\":1}\n" + two, Kind::kDamaged, 0, 0},
      {"torn header", head.substr(0, 20), Kind::kDamaged, 0, 0},
      {"another format", "{\"journal\":2}\n" + one, Kind::kNotJournal, 0, 0},
      {"not a journal", "domain\n" + one, Kind::kNotJournal, 0, 0},
      {"row outside the list", head + JournalRecordLine(3, okRecord("a.example")), Kind::kMismatch, 0, 0},
      {"domain not the row's", head + JournalRecordLine(1, okRecord("a.example")), Kind::kMismatch, 0, 0},
  };
  for (const auto& c : cases) {
    JournalContents got;
    size_t valid = 0;
    JournalError err = ParseJournal(c.text, &got, &valid);
    EXPECT_EQ(err.kind, c.want) << c.name << ": " << err.detail;
    // After an error there are no contents to compare; the zeros in those cases are fillers.
    if (c.want != Kind::kNone) continue;
    EXPECT_EQ(got.Entries.size(), c.entries) << c.name;
    EXPECT_EQ(valid, c.validBytes) << c.name;
  }
}

// The header is the run's own list and options: what the input parser would
// refuse, or a value outside the settings' ranges, never reaches a crawl.
TEST(Journal, HeaderDomainsMustBeNormalAndOptionsArePulledIntoRange) {
  // Both arguments are raw JSON text placed inside the brackets, which allows values that a
  // JournalHeader could not hold, such as 4.5 pages.
  auto line = [](const std::string& domains, const std::string& options) {
    return "{\"journal\":1,\"version\":\"v\",\"domains\":[" + domains + "],\"options\":{" + options + "}}";
  };
  // Options within range, so that in the domain cases the domain list alone decides the verdict.
  const std::string fine = "\"pages\":4,\"timeout_ms\":12000,\"retry_429\":false";
  // Clamping must come before narrowing: 4294967297 is 2^32 + 1 and would shrink to 1 page in 32
  // bits, and 18446744073709551615 would turn into -1 if read as signed 64-bit; both must give 12.
  // Timeouts of 1 and -5 rise to 3000 ms, while a fractional page count is refused, not rounded.
  struct Case {
    const char* name;
    std::string line;
    Kind want;
    int pages;
    int64_t timeoutMs;
  } cases[] = {
      {"fine", line("\"a.example\",\"b.example\"", fine), Kind::kNone, 4, 12000},
      {"huge timeout", line("\"a.example\"", "\"pages\":4,\"timeout_ms\":2000000000000,\"retry_429\":false"),
       Kind::kNone, 4, 60000},
      {"pages past 32 bits", line("\"a.example\"", "\"pages\":4294967297,\"timeout_ms\":1,\"retry_429\":false"),
       Kind::kNone, 12, 3000},
      {"pages past 64 bits",
       line("\"a.example\"", "\"pages\":18446744073709551615,\"timeout_ms\":-5,\"retry_429\":false"), Kind::kNone,
       12, 3000},
      {"pages not a whole number", line("\"a.example\"", "\"pages\":4.5,\"timeout_ms\":1,\"retry_429\":false"),
       Kind::kDamaged, 0, 0},
      {"loopback name", line("\"localhost\"", fine), Kind::kDamaged, 0, 0},
      {"address", line("\"127.0.0.1\"", fine), Kind::kDamaged, 0, 0},
      {"private address", line("\"10.9.9.9\"", fine), Kind::kDamaged, 0, 0},
      {"not normalised", line("\"WWW.A.example\"", fine), Kind::kDamaged, 0, 0},
      {"repeated", line("\"a.example\",\"b.example\",\"a.example\"", fine), Kind::kDamaged, 0, 0},
      {"empty", line("\"\"", fine), Kind::kDamaged, 0, 0},
      {"NUL byte", line("\"a\\u0000.example\"", fine), Kind::kDamaged, 0, 0},
  };
  for (const auto& c : cases) {
    JournalHeader h;
    // The line is passed without a line feed, and true says that it had one; false would make it a
    // torn header.
    JournalError err = CheckJournalHeader(c.line, true, &h);
    EXPECT_EQ(err.kind, c.want) << c.name << ": " << err.detail;
    if (c.want != Kind::kNone) continue;
    EXPECT_EQ(h.Pages, c.pages) << c.name;
    EXPECT_EQ(h.TimeoutMs, c.timeoutMs) << c.name;
  }
}

// The header's list of domains is read without a tree; these are the shapes a
// tree would judge one way or the other.
TEST(Journal, HeaderDomainListTakesTheLastKeyAndOnlyStrings) {
  // The header is split before "domains" so that a case can put that key ahead of the options,
  // after them, or in both places.
  const std::string head = "{\"journal\":1,\"version\":\"v\",";
  const std::string opts = "\"options\":{\"pages\":4,\"timeout_ms\":12000,\"retry_429\":false}";
  // The last top-level "domains" decides alone: [null] followed by a good list passes, a good list
  // followed by "x" is damage. The same key inside another object neither supplies the list nor
  // spoils it. A line cut inside its list is not JSON at all, hence kNotJournal instead of
  // kDamaged.
  struct Case {
    const char* name;
    std::string line;
    Kind want;
    std::vector<std::string> domains;
  } cases[] = {
      {"one list", head + "\"domains\":[\"a.example\",\"b.example\"]," + opts + "}", Kind::kNone,
       {"a.example", "b.example"}},
      {"empty list", head + "\"domains\":[]," + opts + "}", Kind::kNone, {}},
      {"the last list wins",
       head + "\"domains\":[\"x.example\"]," + opts + ",\"domains\":[\"a.example\"]}", Kind::kNone,
       {"a.example"}},
      {"a list after a string", head + "\"domains\":\"x\"," + opts + ",\"domains\":[\"a.example\"]}",
       Kind::kNone, {"a.example"}},
      {"a string after a list", head + "\"domains\":[\"a.example\"]," + opts + ",\"domains\":\"x\"}",
       Kind::kDamaged, {}},
      {"a bad list after a good one",
       head + "\"domains\":[\"a.example\"]," + opts + ",\"domains\":[\"a.example\",7]}", Kind::kDamaged, {}},
      {"a good list after a bad one",
       head + "\"domains\":[null]," + opts + ",\"domains\":[\"a.example\"]}", Kind::kNone, {"a.example"}},
      {"a number", head + "\"domains\":[\"a.example\",1]," + opts + "}", Kind::kDamaged, {}},
      {"a nested list", head + "\"domains\":[[\"a.example\"]]," + opts + "}", Kind::kDamaged, {}},
      {"an object", head + "\"domains\":[{\"domains\":[\"a.example\"]}]," + opts + "}", Kind::kDamaged, {}},
      {"an object as the list", head + "\"domains\":{\"a\":\"a.example\"}," + opts + "}", Kind::kDamaged, {}},
      {"none", head + opts + "}", Kind::kDamaged, {}},
      {"a list deeper down only",
       head + "\"x\":{\"domains\":[\"a.example\"]}," + opts + "}", Kind::kDamaged, {}},
      {"a deeper list beside the real one",
       head + "\"domains\":[\"b.example\"],\"x\":{\"domains\":[1,[2]]}," + opts + "}", Kind::kNone,
       {"b.example"}},
      {"cut in the list", head + "\"domains\":[\"a.example\"", Kind::kNotJournal, {}},
  };
  for (const auto& c : cases) {
    JournalHeader h;
    JournalError err = CheckJournalHeader(c.line, true, &h);
    EXPECT_EQ(err.kind, c.want) << c.name << ": " << err.detail;
    if (c.want == Kind::kNone) {
      EXPECT_EQ(h.Domains, c.domains) << c.name;
    }
  }
}

// The mark counts only as the last line, so a record appended after it makes the journal
// unfinished again. A tail that starts exactly at the mark must work with no earlier line feed to
// find.
TEST(Journal, TheTailTellsACompletedJournal) {
  const std::string one = JournalRecordLine(0, okRecord("a.example"));
  struct Case {
    const char* name;
    std::string tail;
    bool want;
  } cases[] = {
      {"mark last", one + JournalCompleteLine(1, 1), true},
      {"mark alone, cut at its start", JournalCompleteLine(1, 1), true},
      {"a record after the mark", JournalCompleteLine(1, 1) + one, false},
      {"no mark", JournalHeaderLine(header()) + one, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(JournalTailIsComplete(c.tail), c.want) << c.name;
}

}  // namespace
}  // namespace enricher
