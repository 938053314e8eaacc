#include "cli.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "enricher/run/journal_format.h"

namespace gwcli {

namespace {

// from_chars refuses a leading "+", so it is skipped first. The whole text must be used up: "12x"
// fails, as do an empty text, a lone "+" and a number beyond 64 bits. *out may be written even on
// failure ("12x" stores 12), so callers read it only after true.
bool parseInt(const std::string& text, int64_t* out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  auto [ptr, ec] = std::from_chars(first, last, *out);
  return ec == std::errc() && ptr == last;
}

// The limit of five digits comes before stoi, which would throw on a number too large for int. "0"
// and "65535" pass, "65536" does not.
bool isPort(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(s) <= 65535;
}

// Splits at ":" outside square brackets. Returns false on an unbalanced bracket.
bool splitColons(const std::string& text, std::vector<std::string>* parts) {
  // Starts with one empty part, so back() is valid at once and an empty text gives one empty part.
  // Brackets stay in the parts: "[::1]:53" becomes "[::1]" and "53".
  parts->assign(1, std::string());
  bool inBracket = false;
  for (char c : text) {
    if (c == '[') {
      if (inBracket) return false;
      inBracket = true;
    } else if (c == ']') {
      if (!inBracket) return false;
      inBracket = false;
    } else if (c == ':' && !inBracket) {
      parts->emplace_back();
      continue;
    }
    parts->back().push_back(c);
  }
  return !inBracket;
}

// An empty host passes, because a connect-to rule may leave its first host out to match any. A
// bracketed host needs something between the brackets, so "[]" fails.
bool validHostPart(const std::string& host) {
  if (host.empty()) return true;
  if (host.front() == '[') return host.size() > 2 && host.back() == ']';
  for (char c : host) {
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative,
    // count as below 0x21 and be refused.
    if (c == '[' || c == ']' || c == ' ' || c == '/' || static_cast<unsigned char>(c) < 0x21) {
      return false;
    }
  }
  return true;
}

// Compares in 64 bits and narrows afterwards, so 5000000000 becomes hi instead of wrapping to some
// other int.
int clampInt(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<int>(v < lo ? lo : v > hi ? hi : v);
}

}  // namespace

// Splits at the first slash, so in "1/2/3" the second number is "2/3", which parseInt refuses. K
// counts from 0: "3/4" is the last shard of four and "4/4" is an error. *index and *count are
// written only on success, so a bad value leaves the caller's defaults alone.
bool ParseShard(const std::string& text, int* index, int* count) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  int64_t k, n;
  if (!parseInt(text.substr(0, slash), &k) || !parseInt(text.substr(slash + 1), &n)) return false;
  if (n < 1 || n > 100000 || k < 0 || k >= n) return false;
  *index = static_cast<int>(k);
  *count = static_cast<int>(n);
  return true;
}

// Bytes are taken as unsigned char so that the hash does not depend on the signedness of char;
// overflow wraps by design. Changing the constants or the xor-then-multiply order would move
// domains to other shards, and shards run by different builds could then overlap or leave gaps. A
// count of 1 or less gives 0 and avoids a modulo by zero.
int ShardOf(std::string_view domain, int count) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : domain) h = (h ^ c) * 1099511628211ULL;
  return count <= 1 ? 0 : static_cast<int>(h % static_cast<uint64_t>(count));
}

// "a.test:443:[::1]:8443" splits into exactly four fields because colons in brackets do not count;
// an IPv6 address without brackets gives too many fields and is refused.
bool ValidConnectTo(const std::string& text) {
  std::vector<std::string> parts;
  if (!splitColons(text, &parts) || parts.size() != 4) return false;
  if (!validHostPart(parts[0]) || !validHostPart(parts[2])) return false;
  if (!parts[1].empty() && !isPort(parts[1])) return false;
  if (!parts[3].empty() && !isPort(parts[3])) return false;
  return true;
}

// The number of fields selects the form: one is an address alone, two are address and port, more
// can only be an IPv6 address without brackets. "::1" has three fields, "[::1]:53" has two.
bool ValidDNSServer(const std::string& text) {
  if (text.empty()) return false;
  std::vector<std::string> parts;
  if (!splitColons(text, &parts)) return false;
  // The text is not empty and has no colon outside brackets here, so parts[0] has a first
  // character to look at. Brackets are accepted only together with a port.
  if (parts.size() == 1) return validHostPart(parts[0]) && parts[0].front() != '[';
  if (parts.size() == 2) return !parts[0].empty() && validHostPart(parts[0]) && isPort(parts[1]);
  // A bare IPv6 address: hex digits, colons and dots only.
  for (char c : text) {
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
  }
  return true;
}

namespace {

// CLI11 takes argv-order arguments as a vector whose last element is parsed
// first.
std::vector<std::string> reversed(std::vector<std::string> args) {
#ifdef _WIN32
  // The Windows habit for help; a file name cannot be "/?".
  for (std::string& a : args) {
    if (a == "/?") a = "--help";
  }
#endif
  std::reverse(args.begin(), args.end());
  return args;
}

// The option a CLI11 message is about: its text up to the first ':'.
std::string optionOf(const std::string& text) { return text.substr(0, text.find(':')); }

// A CLI11 error in the words the runner has always used.
std::string errorText(const CLI::Error& e) {
  std::string text = e.what();
  if (size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && text.rfind("--", 0) == 0) {
    return "option " + optionOf(text) + " needs a value";
  }
  if (const size_t at = text.find(" was given a disallowed flag override"); at != std::string::npos) {
    return "option --" + text.substr(0, at) + " takes no value";
  }
  return text;
}

// Parses args into app. Returns "" or the error text; an argument that is no
// option of app is an unknown option.
std::string parseInto(CLI::App& app, const std::vector<std::string>& args) {
  app.allow_extras();
  try {
    std::vector<std::string> rest = reversed(args);
    app.parse(rest);
  } catch (const CLI::Error& e) {
    return errorText(e);
  }
  for (const std::string& extra : app.remaining()) {
    if (extra == "--") continue;  // CLI11 keeps the end of the options among the extras
    return "unknown option " + extra.substr(0, extra.find('='));
  }
  return "";
}

// Every option may be given again: the last one counts, as in most programs.
void lastOneCounts(CLI::App& app) {
  app.set_help_flag();  // the usage text is ours
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->disable_flag_override();
}

// A whole-number option whose range comes from the settings table; values
// outside it are clamped later (ClampNotes says so), others are refused.
CLI::Option* addNumber(CLI::App& app, const char* name, std::optional<int64_t>* target, const char* help,
                       enricher::SettingRange range) {
  return app
      .add_option_function<std::string>(
          name,
          [target, name](const std::string& value) {
            int64_t v;
            if (!parseInt(value, &v)) {
              throw CLI::ValidationError(std::string("option ") + name + " needs a whole number, not \"" + value +
                                         "\"");
            }
            *target = v;
          },
          std::string(help) + " (" + std::to_string(range.min) + " - " + std::to_string(range.max) + ")")
      ->type_name("N");
}

CLI::Option* addText(CLI::App& app, const char* name, std::string* target, const char* help, const char* what,
                     bool (*valid)(const std::string&) = nullptr, const char* shape = nullptr) {
  return app.add_option_function<std::string>(
      name,
      [=](const std::string& value) {
        if (value.empty()) throw CLI::ValidationError(std::string("option ") + name + " needs " + what);
        if (valid && !valid(value)) {
          throw CLI::ValidationError(std::string("option ") + name + " needs " + shape + ", not \"" + value + "\"");
        }
        *target = value;
      },
      help);
}

bool validDNS(const std::string& v) { return ValidDNSServer(v); }

}  // namespace

ParseResult ParseArgs(const std::vector<std::string>& args) {
  ParseResult res;
  Options& o = res.options;
  CLI::App app("", kProgramName);
  lastOneCounts(app);
  app.add_flag("-h,--help", o.help);
  app.add_flag("-V,--version", o.version);
  app.add_flag("-q,--quiet", o.quiet);
  app.add_flag("--jsonl", o.jsonl);
  app.add_flag("--no-retry", o.noRetry);
  app.add_flag("--no-journal", o.noJournal);
  std::string outDir;
  CLI::Option* out = addText(app, "--out", &outDir, "", "a folder");
  addText(app, "--resume", &o.resume, "", "a run folder");
  addText(app, "--cacert", &o.caFile, "", "a file");
  addText(app, "--dns", &o.dns, "", "ADDRESS[:PORT]", validDNS, "ADDRESS[:PORT]");
  app.add_option_function<std::string>(
         "--connect-to",
         [&o](const std::string& v) {
           if (!ValidConnectTo(v)) {
             throw CLI::ValidationError("option --connect-to needs HOST1:PORT1:HOST2:PORT2, not \"" + v + "\"");
           }
           o.connectTo.push_back(v);
         })
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->trigger_on_parse();
  app.add_option_function<std::string>("--shard", [&o](const std::string& v) {
    if (!ParseShard(v, &o.shardIndex, &o.shardCount)) {
      throw CLI::ValidationError("option --shard needs K/N with 0 <= K < N, not \"" + v + "\"");
    }
  });
  addNumber(app, "--workers", &o.workers, "", enricher::kWorkersRange);
  addNumber(app, "--pages", &o.pages, "", enricher::kPagesRange);
  addNumber(app, "--timeout", &o.timeoutSec, "", enricher::kTimeoutRange);
  addNumber(app, "--cpu-limit", &o.cpuLimitPct, "", enricher::kCPULimitRange);
  std::vector<std::string> inputs;
  app.add_option("INPUT", inputs)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  if (res.error = parseInto(app, args); !res.error.empty()) return res;
  if (out->count() > 0) o.outDir = outDir;
  if (inputs.size() > 1) {
    res.error = "more than one INPUT given: " + inputs[1];
  } else if (inputs.size() == 1) {
    o.input = inputs[0];
  }
  if (res.error.empty() && !o.resume.empty() && o.noJournal) {
    res.error = "--resume and --no-journal cannot be combined";
  }
  return res;
}

MergeParseResult ParseMergeArgs(const std::vector<std::string>& args) {
  MergeParseResult res;
  MergeOptions& o = res.options;
  CLI::App app("", std::string(kProgramName) + " merge");
  lastOneCounts(app);
  app.add_flag("-h,--help", o.help);
  addText(app, "--out", &o.out, "", "a folder");
  addText(app, "--input", &o.input, "", "a file");
  app.add_option("SOURCE", o.sources)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  if (res.error = parseInto(app, args); !res.error.empty()) return res;
  if (o.help) return res;
  if (o.out.empty()) {
    res.error = "merge needs --out FOLDER";
  } else if (o.sources.empty()) {
    res.error = "merge needs the run folders of the shards";
  }
  return res;
}

namespace {

std::string rangeText(enricher::SettingRange r) {
  return "(" + std::to_string(r.min) + " - " + std::to_string(r.max) + ")";
}

}  // namespace

std::string MergeUsageText() {
  return std::string("Usage: ") + kProgramName + " merge --out FOLDER [--input FILE] RUN_FOLDER...\n"
         "\n"
         "Makes FOLDER one run folder from the run folders of the shards of a run\n"
         "(--shard K/N), or from files of --jsonl lines: the rows in the order of the\n"
         "input FILE, else sorted by domain. Missing or unfinished shards, a domain in\n"
         "two shards and shards run with other options are errors; nothing is written\n"
         "then.\n"
         "\n"
         "  --out FOLDER       the merged run folder (new, or empty)\n"
         "  --input FILE       the input of the run, for the rows' order\n"
         "  -h, --help         show this text\n";
}

std::string UsageText() {
  return std::string("Usage: ") + kProgramName + " [OPTIONS] [INPUT]\n"
         "       " + kProgramName + " [OPTIONS] --resume RUN_FOLDER [INPUT]\n"
         "\n"
         "Enriches the domains found in INPUT (a text or CSV file; \"-\" or none reads\n"
         "standard input) and writes a run folder with the master CSV, the list files\n"
         "and a summary.\n"
         "\n"
         "Options (for this run only; settings.json in the data folder supplies the rest):\n"
         "  --out DIR          folder in which the run folder is made\n"
         "  --workers N        concurrent workers " + rangeText(enricher::kWorkersRange) + "\n"
         "  --pages N          pages per domain, home page included " + rangeText(enricher::kPagesRange) + "\n"
         "  --timeout SEC      per-request HTTP timeout " + rangeText(enricher::kTimeoutRange) + "\n"
         "  --cpu-limit PCT    CPU pacing of the workers (0 = off, up to " +
         std::to_string(enricher::kCPULimitRange.max) + ")\n"
         "  --no-retry         do not retry HTTP 429, 502, 503 and 504\n"
         "  --jsonl            write each finished record to stdout as one JSON line\n"
         "  --no-journal       keep no journal.jsonl in the run folder (the run then\n"
         "                     cannot be resumed)\n"
         "  --resume DIR       go on with the unfinished run in DIR: keep its finished\n"
         "                     records, crawl the rest, rewrite its exports (pages,\n"
         "                     timeout and retry come from its journal; an INPUT\n"
         "                     given too must hold the same domains)\n"
         "  --connect-to H1:P1:H2:P2\n"
         "                     connect to H2:P2 for requests to H1:P1 (empty H1 or P1\n"
         "                     matches any); may be repeated\n"
         "  --dns ADDRESS[:PORT]\n"
         "                     DNS server for the alias lookup\n"
         "  --cacert FILE      verify servers against the CA certificates in FILE\n"
         "                     instead of the system store\n"
         "  --shard K/N        crawl only shard K (0-based) of N: the domains whose name\n"
         "                     hashes to K; the shards of one input are disjoint and\n"
         "                     cover it (see the merge command)\n"
         "  -q, --quiet        no progress on stderr\n"
         "  -h, --help         show this text\n"
         "  -V, --version      show the version\n"
         "Short options may be bundled (-qV); an option given twice takes the last value.\n"
         "Values outside a range are moved to its nearest end, with a line on stderr.\n"
         "\n" + MergeUsageText() + "\n"
         "Ctrl+C once stops the run and still writes the exports; twice ends at once.\n"
         "Exit status: 0 done, 1 usage error, 2 no valid domains, 3 run folder not made,\n"
         "4 an export not written, 5 the run folder cannot be resumed, 6 the shards\n"
         "cannot be merged, 128 + N stopped by signal N (130 Ctrl+C, 143 SIGTERM,\n"
         "129 SIGHUP, 141 standard output closed).\n";
}

// A command-line value takes precedence over the stored one, and the winner is clamped either way,
// so an out-of-range stored setting is corrected too. With the timeout range of 3 to 60,
// "--timeout 1" gives 3.
enricher::Settings ResolveConfig(const enricher::Settings& s, const Options& o) {
  using namespace enricher;
  Settings c = s;
  c.Workers = clampInt(o.workers.value_or(s.Workers), kWorkersRange.min, kWorkersRange.max);
  c.MaxPages = clampInt(o.pages.value_or(s.MaxPages), kPagesRange.min, kPagesRange.max);
  c.TimeoutSec = clampInt(o.timeoutSec.value_or(s.TimeoutSec), kTimeoutRange.min, kTimeoutRange.max);
  c.CPULimitPct = clampInt(o.cpuLimitPct.value_or(s.CPULimitPct), kCPULimitRange.min, kCPULimitRange.max);
  // The command line can only switch the retry off; without the option the stored setting stands.
  c.RetryOn429 = o.noRetry ? false : s.RetryOn429;
  c.OutputDir = o.outDir.value_or(s.OutputDir);
  return c;
}

std::vector<std::string> ClampNotes(const Options& o) {
  struct Bound {
    const char* option;
    const std::optional<int64_t>& value;
    enricher::SettingRange range;
    const char* what;  // "timeout" in "the smallest timeout"
    const char* unit;  // after the number used
  };
  const Bound bounds[] = {
      {"--workers", o.workers, enricher::kWorkersRange, "number of workers", ""},
      {"--pages", o.pages, enricher::kPagesRange, "number of pages", ""},
      {"--timeout", o.timeoutSec, enricher::kTimeoutRange, "timeout", " s"},
      {"--cpu-limit", o.cpuLimitPct, enricher::kCPULimitRange, "CPU limit", " %"},
  };
  std::vector<std::string> notes;
  for (const Bound& b : bounds) {
    if (!b.value) continue;
    const int64_t v = *b.value;
    if (v >= b.range.min && v <= b.range.max) continue;
    const bool below = v < b.range.min;
    notes.push_back(std::string(b.option) + " " + std::to_string(v) + ": " + (below ? "below the smallest " : "above the largest ") +
                    b.what + ", " + std::to_string(below ? b.range.min : b.range.max) + b.unit + " is used");
  }
  return notes;
}

std::string FormatDuration(double seconds) {
  // Written as a negated comparison so that NaN is caught too. Infinity must be turned away before
  // the cast, since converting it to an integer is undefined.
  if (!(seconds >= 0) || !std::isfinite(seconds)) return "--:--";
  // Fractions are dropped: 59.9 shows as "0:59", and 3725 as "1:02:05".
  const auto total = static_cast<long long>(seconds);
  char buf[32];
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
  }
  return buf;
}

// The time left assumes the average rate so far: 120 of 1000 done in 30 s is 4.0/s, so 880 more
// take 220 s, shown as "3:40". Before anything is done the rate is 0 and left becomes -1, which
// FormatDuration shows as "--:--".
std::string FormatProgress(const Progress& p) {
  const double rate = p.elapsedSec > 0 ? static_cast<double>(p.done) / p.elapsedSec : 0;
  // Integer division rounds down, so 999 of 1000 shows 99% and 100% appears only when all are
  // done.
  const int pct = p.total > 0 ? static_cast<int>(p.done * 100 / p.total) : 0;
  const double left =
      p.done >= p.total ? 0 : rate > 0 ? static_cast<double>(p.total - p.done) / rate : -1;
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "%lld/%lld (%d%%)  OK %lld  emails %lld  phones %lld  forms %lld  %.1f/s  "
                "elapsed %s  left %s",
                static_cast<long long>(p.done), static_cast<long long>(p.total), pct,
                static_cast<long long>(p.ok), static_cast<long long>(p.emails),
                static_cast<long long>(p.phones), static_cast<long long>(p.forms), rate,
                FormatDuration(p.elapsedSec).c_str(), FormatDuration(left).c_str());
  return buf;
}

// Uses the journal's own serializer, so a change to the record format there also changes this
// output.
std::string RecordJSON(const enricher::DomainResult& r) { return enricher::RecordToJSON(r); }

std::string RecordLine(const enricher::DomainResult& r, int row) {
  std::string line = RecordJSON(r);
  line.pop_back();  // the object's closing brace
  line += ",\"row\":" + std::to_string(row) + "}";
  return line;
}

}  // namespace gwcli
