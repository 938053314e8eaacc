/*
 * Checks the command-line layer on plain values, without starting a crawl. Argument lists go
 * through ParseArgs or ParseMergeArgs, which report bad use as text in error, with "" meaning
 * success. The Options then go with the stored settings through ResolveConfig, which picks and
 * limits the values, while ClampNotes tells the user what was limited. Parsing therefore accepts a
 * number that is out of range, and only the later step changes it. The remaining tests pin exact
 * output: the shard hash, the progress line and the JSON record.
 */
#include "cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace gwcli {
namespace {

TEST(ParseArgs, AcceptsEveryOption) {
  // Mixes both ways of giving a value, "--workers=16" and "--pages" "6". The second --connect-to
  // has an IPv6 address in brackets, whose colons must not count as separators between the four
  // parts.
  ParseResult r = ParseArgs({"--out", "/tmp/o", "--workers=16", "--pages", "6", "--timeout", "20",
                             "--cpu-limit", "+50", "--no-retry", "--jsonl", "--connect-to",
                             ":443:127.0.0.1:8443", "--connect-to=a.test:80:[::1]:8080",
                             "--dns", "127.0.0.1:5353", "--cacert", "ca.pem", "-q", "--no-journal",
                             "list.txt"});
  ASSERT_EQ(r.error, "");
  const Options& o = r.options;
  EXPECT_EQ(o.outDir, "/tmp/o");
  EXPECT_EQ(o.workers, 16);
  EXPECT_EQ(o.pages, 6);
  EXPECT_EQ(o.timeoutSec, 20);
  EXPECT_EQ(o.cpuLimitPct, 50);
  EXPECT_TRUE(o.noRetry && o.jsonl && o.quiet && o.noJournal);
  EXPECT_EQ(o.resume, "");
  // --connect-to collects its values in the order given, unlike --workers below, where a repeat
  // replaces the earlier value.
  EXPECT_EQ(o.connectTo, (std::vector<std::string>{":443:127.0.0.1:8443", "a.test:80:[::1]:8080"}));
  EXPECT_EQ(o.dns, "127.0.0.1:5353");
  EXPECT_EQ(o.caFile, "ca.pem");
  EXPECT_EQ(o.input, "list.txt");

  // No INPUT and "-" stay distinct here; ReadInput later treats both as standard input.
  EXPECT_EQ(ParseArgs({}).options.input, "");
  EXPECT_EQ(ParseArgs({"-"}).options.input, "-");
  // After "--" an argument is INPUT even if it starts with dashes, so a file with such a name can
  // still be given.
  EXPECT_EQ(ParseArgs({"--", "--odd-name.txt"}).options.input, "--odd-name.txt");
  EXPECT_TRUE(ParseArgs({"--help"}).options.help);
  EXPECT_TRUE(ParseArgs({"-h"}).options.help);
  EXPECT_TRUE(ParseArgs({"--version"}).options.version);
  EXPECT_TRUE(ParseArgs({"-V"}).options.version);
  // Bundled short flags, and the last of a repeated option.
  ParseResult bundled = ParseArgs({"-qh", "--workers", "5", "--workers=6"});
  ASSERT_EQ(bundled.error, "");
  EXPECT_TRUE(bundled.options.quiet && bundled.options.help);
  EXPECT_EQ(bundled.options.workers, 6);
  EXPECT_EQ(ParseArgs({"--pages", "-5"}).options.pages, -5);  // clamped later, with a note
#ifdef _WIN32
  EXPECT_TRUE(ParseArgs({"/?"}).options.help);
  EXPECT_TRUE(ParseMergeArgs({"/?"}).options.help);
#endif
  EXPECT_EQ(ParseArgs({"--resume", "runs/run-1"}).options.resume, "runs/run-1");
  EXPECT_EQ(ParseArgs({"--resume=runs/run-1", "list.txt"}).options.input, "list.txt");
}

TEST(ParseArgs, RejectsBadUse) {
  // Each entry must fail by itself. The 20-digit timeout does not fit a 64-bit integer, 70000 is
  // above the highest port, 65535, and "3/3" fails because shard indexes count from 0, so three
  // shards are 0, 1 and 2. --resume and --no-journal are each accepted alone but not together.
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},
      {"--workers"},
      {"--workers", "many"},
      {"--workers", "12x"},
      {"--pages", ""},
      {"--timeout", "99999999999999999999"},
      {"a.txt", "b.txt"},
      {"--out", ""},
      {"--connect-to", "a:1:b"},
      {"--connect-to", "a:x:b:2"},
      {"--connect-to", "a:1:b:70000"},
      {"--dns", ""},
      {"--dns", "1.2.3.4:port"},
      {"--quiet=yes"},
      {"--cacert"},
      {"--resume"},
      {"--resume", ""},
      {"--resume", "run", "--no-journal"},
      {"--no-journal=1"},
      {"--shard", "3/3"},
      {"--shard", "-1/4"},
      {"--shard", "1/0"},
      {"--shard", "1"},
      {"--shard", "a/b"},
  };
  for (const auto& args : bad) {
    EXPECT_NE(ParseArgs(args).error, "") << args[0] << (args.size() > 1 ? " " + args[1] : "");
  }
}

TEST(ParseArgs, ErrorsNameTheOption) {
  // The full text is compared, since it is what the user sees. A bundle is reported by its bad
  // letter, so "-qx" names -x, and "--bogus=1" is named without its value.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"-qx"}, "unknown option -x"},
      {{"--bogus=1"}, "unknown option --bogus"},
      {{"--workers"}, "option --workers needs a value"},
      {{"--workers", "many"}, "option --workers needs a whole number, not \"many\""},
      {{"--quiet=yes"}, "option --quiet takes no value"},
      {{"a.txt", "b.txt"}, "more than one INPUT given: b.txt"},
      {{"--connect-to", "a:1:b"}, "option --connect-to needs HOST1:PORT1:HOST2:PORT2, not \"a:1:b\""},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(ParseArgs(args).error, want) << args[0];
}

TEST(ParseMergeArgs, OptionsSourcesAndHelp) {
  MergeParseResult r = ParseMergeArgs({"--out", "m", "--input=in.txt", "s0", "s1"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.out, "m");
  EXPECT_EQ(r.options.input, "in.txt");
  EXPECT_EQ(r.options.sources, (std::vector<std::string>{"s0", "s1"}));
  EXPECT_TRUE(ParseMergeArgs({"--help"}).options.help);
  // Help must work on its own, so it comes before the checks for --out and the sources that the
  // last two cases exercise.
  EXPECT_EQ(ParseMergeArgs({"--help"}).error, "");
  EXPECT_EQ(ParseMergeArgs({"--bogus"}).error, "unknown option --bogus");
  EXPECT_EQ(ParseMergeArgs({"s0"}).error, "merge needs --out FOLDER");
  EXPECT_EQ(ParseMergeArgs({"--out", "m"}).error, "merge needs the run folders of the shards");
}

TEST(Shard, ParsesAndSplitsDisjointlyAndCompletely) {
  // The index counts from 0, so "2/12" is the third of twelve shards. Without the option there is
  // one shard, which takes every domain.
  ParseResult r = ParseArgs({"--shard", "2/12"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.shardIndex, 2);
  EXPECT_EQ(r.options.shardCount, 12);
  EXPECT_EQ(ParseArgs({}).options.shardCount, 1);

  // Fixed values: the hash must never change between versions or machines, or
  // the shards of a resubmitted task would no longer fit the others.
  EXPECT_EQ(ShardOf("example.com", 12), 2);  // FNV-1a 64: 6298361471204529350
  // FNV-1a of an empty string is its 64-bit start value, because no byte is mixed in. Modulo 7
  // that gives 2. The modulo is taken before the cast, as the full value does not fit an int.
  EXPECT_EQ(ShardOf("", 7), static_cast<int>(14695981039346656037ULL % 7));
  EXPECT_EQ(ShardOf("example.com", 1), 0);

  std::vector<int> perShard(12, 0);
  for (int i = 0; i < 12000; ++i) {
    const int k = ShardOf("site" + std::to_string(i) + ".example", 12);
    // These two are ASSERTs because k indexes perShard below; a value outside 0 to 11 would write
    // past the vector.
    ASSERT_GE(k, 0);
    ASSERT_LT(k, 12);
    ++perShard[static_cast<size_t>(k)];
  }
  for (int n : perShard) EXPECT_GT(n, 800);  // roughly even: 1,000 each
}

TEST(ValidDNSServer, Shapes) {
  // The port is optional. A bare "::1" is taken whole as an address, so an IPv6 address needs
  // brackets once a port follows it.
  for (const char* ok : {"127.0.0.1", "127.0.0.1:53", "[::1]:5353", "::1", "dns.test"}) {
    EXPECT_TRUE(ValidDNSServer(ok)) << ok;
  }
  // In order: nothing at all, a port without a host, a bracket left open, a colon without a port,
  // and a space inside the name.
  for (const char* bad : {"", ":53", "[::1", "1.2.3.4:", "a b"}) EXPECT_FALSE(ValidDNSServer(bad)) << bad;
}

TEST(ResolveConfig, CommandLineOverridesAndClamps) {
  enricher::Settings s;
  s.Workers = 250000;  // no upper bound in the file; a run still takes at most 100000
  s.MaxPages = 5;
  s.TimeoutSec = 30;
  s.CPULimitPct = 20;
  s.RetryOn429 = true;
  s.OutputDir = "/settings/out";
  // Default Options stand for a command line without options: the settings pass through unchanged,
  // except that Workers is still limited to 100000.
  enricher::Settings c = ResolveConfig(s, Options{});
  EXPECT_EQ(c.Workers, 100000);
  EXPECT_EQ(c.MaxPages, 5);
  EXPECT_EQ(c.TimeoutSec, 30);
  EXPECT_EQ(c.CPULimitPct, 20);
  EXPECT_TRUE(c.RetryOn429);
  EXPECT_EQ(c.OutputDir, "/settings/out");

  using Field = int64_t (*)(const enricher::Settings&);
  // These lambdas capture nothing, so they convert to plain function pointers, and returning
  // int64_t lets one table compare fields whatever their integer type.
  const Field workers = [](const enricher::Settings& r) -> int64_t { return r.Workers; };
  const Field pages = [](const enricher::Settings& r) -> int64_t { return r.MaxPages; };
  const Field timeout = [](const enricher::Settings& r) -> int64_t { return r.TimeoutSec; };
  const Field cpu = [](const enricher::Settings& r) -> int64_t { return r.CPULimitPct; };
  // The rows show the accepted ranges: 1 to 100000 workers, 1 to 12 pages, 3 to 60 seconds and a
  // CPU limit of 0 to 95 percent. Values just outside, such as 2 and 61 for the timeout, move to
  // the nearest limit.
  struct Case {
    const char* option;
    const char* value;
    Field field;
    int64_t want;
    const char* note;  // what stderr says; "" for a value used as given
  } cases[] = {
      {"--workers", "0", workers, 1, "--workers 0: below the smallest number of workers, 1 is used"},
      {"--workers", "250000", workers, 100000,
       "--workers 250000: above the largest number of workers, 100000 is used"},
      {"--workers", "3", workers, 3, ""},
      {"--pages", "99", pages, 12, "--pages 99: above the largest number of pages, 12 is used"},
      {"--pages", "-5", pages, 1, "--pages -5: below the smallest number of pages, 1 is used"},
      {"--timeout", "2", timeout, 3, "--timeout 2: below the smallest timeout, 3 s is used"},
      {"--timeout", "61", timeout, 60, "--timeout 61: above the largest timeout, 60 s is used"},
      {"--cpu-limit", "5", cpu, 5, ""},
      {"--cpu-limit", "200", cpu, 95, "--cpu-limit 200: above the largest CPU limit, 95 % is used"},
      {"--cpu-limit", "-1", cpu, 0, "--cpu-limit -1: below the smallest CPU limit, 0 % is used"},
  };
  for (const auto& cs : cases) {
    ParseResult r = ParseArgs({cs.option, cs.value});
    // An out-of-range number must parse without an error, or the clamping checked next would have
    // nothing to work on.
    ASSERT_EQ(r.error, "") << cs.option;
    EXPECT_EQ(cs.field(ResolveConfig(s, r.options)), cs.want) << cs.option << " " << cs.value;
    const std::vector<std::string> notes = ClampNotes(r.options);
    // A value used as given must produce an empty list, not a list holding an empty string.
    EXPECT_EQ(notes, *cs.note ? std::vector<std::string>{cs.note} : std::vector<std::string>{}) << cs.value;
  }
  ParseResult r = ParseArgs({"--no-retry", "--out", "/cli/out"});
  // The settings above have RetryOn429 on, so a false result can only come from --no-retry.
  EXPECT_FALSE(ResolveConfig(s, r.options).RetryOn429);
  EXPECT_EQ(ResolveConfig(s, r.options).OutputDir, "/cli/out");
}

TEST(FormatProgress, Line) {
  Progress p;
  p.done = 120;
  p.total = 1000;
  p.ok = 98;
  p.emails = 240;
  p.phones = 75;
  p.forms = 30;
  p.elapsedSec = 30;
  // 120 of 1000 is 12%, and 120 in 30 s is 4.0/s. The 880 left at that rate take 220 s, shown as
  // 3:40.
  EXPECT_EQ(FormatProgress(p),
            "120/1000 (12%)  OK 98  emails 240  phones 75  forms 30  4.0/s  elapsed 0:30  left 3:40");
  p.done = 0;
  p.elapsedSec = 0;
  // With nothing done there is no rate to estimate from, so the time left shows as dashes. The
  // zero elapsed time must not lead to a division by zero either.
  EXPECT_EQ(FormatProgress(p),
            "0/1000 (0%)  OK 98  emails 240  phones 75  forms 30  0.0/s  elapsed 0:00  left --:--");
  p.done = p.total = 1000;
  p.elapsedSec = 4000;
  // 4000 s is 1 h 6 min 40 s, so an hours part appears that shorter times do not have.
  EXPECT_EQ(FormatProgress(p).substr(FormatProgress(p).find("elapsed")), "elapsed 1:06:40  left 0:00");
}

TEST(RecordJSON, KeysInFieldOrderAndAlwaysParses) {
  // The byte E9 followed by a dot is not valid UTF-8. The record must still be valid JSON, so the
  // byte is expected below as U+FFFD, the bytes EF BF BD.
  enricher::DomainResult r = enricher::QueuedResult("caf\xE9.example");  // a stray Latin-1 byte
  r.Phones = {"+1 555 0100"};
  r.HasSSL = true;
  r.DurationMs = 42;
  std::string line = RecordJSON(r);
  // One record is one line, so a raw line break inside it would split it for a reader of JSON
  // Lines.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The ordered type keeps keys as they were written, which the first and last key checks need;
  // the plain json type would sort them. The false argument makes a syntax error give a discarded
  // value instead of an exception.
  auto j = nlohmann::ordered_json::parse(line, nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  // The extra key is provenance, which comes after the result's own fields and is present as an
  // empty array even when there is nothing to list.
  ASSERT_EQ(j.size(), static_cast<size_t>(enricher::kDomainResultFieldCount) + 1);
  EXPECT_EQ(j.begin().key(), "domain");
  EXPECT_EQ(j["domain"], "caf\xEF\xBF\xBD.example");
  EXPECT_EQ(j["status"], "Queued");
  EXPECT_EQ(j["phones"], nlohmann::json::array({"+1 555 0100"}));
  EXPECT_EQ(j["has_ssl"], true);
  EXPECT_EQ(j["duration_ms"], 42);
  EXPECT_EQ((--j.end()).key(), "provenance");
  EXPECT_EQ(j["provenance"], nlohmann::json::array());

  auto withRow = nlohmann::ordered_json::parse(RecordLine(r, 7), nullptr, false);
  ASSERT_FALSE(withRow.is_discarded());
  EXPECT_EQ((--withRow.end()).key(), "row");
  EXPECT_EQ(withRow["row"], 7);
  // Removing row must leave exactly what RecordJSON gave, key order included.
  withRow.erase("row");
  EXPECT_EQ(withRow, j);  // every other key as it is
}

}  // namespace
}  // namespace gwcli
