#ifndef GLEANWRIGHT_CMD_CLI_CLI_H_
#define GLEANWRIGHT_CMD_CLI_CLI_H_

// The pieces of the headless runner that need no process: option parsing, the
// run's effective settings, the progress line and the JSON form of a record.
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/model/record.h"
#include "enricher/model/settings.h"
#include "gleanwright/version.h"

namespace gwcli {

inline constexpr const char* kProgramName = "gleanwright-cli";
inline constexpr const char* kVersion = GW_VERSION_STRING;

// The runner's exit statuses. A run that a signal stopped exits 128 + the
// signal's number instead of kExitDone (130 after Ctrl+C, 143 after SIGTERM,
// 141 when its standard output was closed), after writing its exports.
enum ExitCode {
  kExitDone = 0,
  kExitUsage = 1,
  kExitNoDomains = 2,
  kExitRunFolder = 3,
  kExitExport = 4,
  kExitResume = 5,
  kExitMerge = 6,
};

struct Options {
  std::string input;  // file to read; "" or "-" is standard input
  std::optional<std::string> outDir;
  std::optional<int64_t> workers, pages, timeoutSec, cpuLimitPct;
  bool noRetry = false;
  bool noJournal = false;
  std::string resume;  // run folder to go on with; "" for a new run
  bool jsonl = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> connectTo;  // "HOST1:PORT1:HOST2:PORT2"
  std::string dns;                     // "ADDRESS[:PORT]"
  std::string caFile;
  int shardIndex = 0, shardCount = 1;  // --shard K/N: keep shard K of N (0-based)
};

struct ParseResult {
  Options options;
  std::string error;  // "" when the arguments are usable
};

// Parses the arguments after the program name (with CLI11). Options take
// their value as the next argument or after "="; short flags may be bundled
// ("-qh"); "--" ends the options; on Windows "/?" is --help. Returns an error
// text for an unknown option, a missing or malformed value, or more than one
// INPUT.
ParseResult ParseArgs(const std::vector<std::string>& args);

// "gleanwright-cli merge --out FOLDER [--input FILE] SOURCE...".
struct MergeOptions {
  bool help = false;
  std::string out;
  std::string input;                 // "" when the rows are to be sorted by domain
  std::vector<std::string> sources;  // shards' run folders or JSON-lines files
};
struct MergeParseResult {
  MergeOptions options;
  std::string error;  // "" when the arguments are usable
};
// Parses the arguments after "merge".
MergeParseResult ParseMergeArgs(const std::vector<std::string>& args);

// The --help texts of the run and of the merge.
std::string UsageText();
std::string MergeUsageText();

// Whether text is a connect-to rule: four ":"-separated fields (an IPv6
// address in brackets), HOST1 and PORT1 may be empty, PORT1 and PORT2 decimal
// ports when given, HOST2 not empty.
bool ValidConnectTo(const std::string& text);

// Whether text is "ADDRESS" or "ADDRESS:PORT" (IPv6 as "[addr]:port" or bare).
bool ValidDNSServer(const std::string& text);

// Parses "K/N" with 1 <= N <= 100000 and 0 <= K < N.
bool ParseShard(const std::string& text, int* index, int* count);

// The shard (0 to count-1) that owns a normalised domain name: a 64-bit FNV-1a
// hash of its bytes modulo count, the same on every machine and platform.
int ShardOf(std::string_view domain, int count);

// The settings one run uses: settings, overridden by the command line and
// clamped as the Settings page clamps (workers 1-100000, pages 1-12, timeout
// 3-60 s, CPU 0-95 %). enricher::RunOptionsFromSettings makes the run's
// options from them.
enricher::Settings ResolveConfig(const enricher::Settings& settings, const Options& options);

// One line per option value that ResolveConfig clamps, saying what is used
// instead, for example "--timeout 2: below the smallest timeout, 3 s is used".
std::vector<std::string> ClampNotes(const Options& options);

// Counters shown while a run goes on.
struct Progress {
  int64_t done = 0, total = 0;
  int64_t ok = 0;
  int64_t emails = 0, phones = 0, forms = 0;  // distinct values so far
  double elapsedSec = 0;
};

// One line without a line feed, for example
// "120/1000 (12%)  OK 98  emails 240  phones 75  forms 30  4.1/s  elapsed 0:29  left 3:34".
std::string FormatProgress(const Progress& p);

// "M:SS", or "H:MM:SS" from one hour on; "--:--" for a negative time.
std::string FormatDuration(double seconds);

// The record as one JSON object (no line feed) with the record's keys in
// field order, then "provenance". Invalid UTF-8 is replaced by U+FFFD so the
// line always parses. The run journal's record lines hold the same object.
std::string RecordJSON(const enricher::DomainResult& r);

// A --jsonl line without its line feed: RecordJSON with "row", the record's
// 0-based position in the run's domain list, as the last key, since lines
// come in the order the crawls finish.
std::string RecordLine(const enricher::DomainResult& r, int row);

}  // namespace gwcli

#endif  // GLEANWRIGHT_CMD_CLI_CLI_H_
