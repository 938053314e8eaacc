#include "cli.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "enricher/run/journal_format.h"

namespace gwcli {

namespace {

bool parseInt(const std::string& text, int64_t* out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  auto [ptr, ec] = std::from_chars(first, last, *out);
  return ec == std::errc() && ptr == last;
}

bool isPort(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(s) <= 65535;
}

// Splits at ":" outside square brackets. Returns false on an unbalanced bracket.
bool splitColons(const std::string& text, std::vector<std::string>* parts) {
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

bool validHostPart(const std::string& host) {
  if (host.empty()) return true;
  if (host.front() == '[') return host.size() > 2 && host.back() == ']';
  for (char c : host) {
    if (c == '[' || c == ']' || c == ' ' || c == '/' || static_cast<unsigned char>(c) < 0x21) {
      return false;
    }
  }
  return true;
}

int clampInt(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<int>(v < lo ? lo : v > hi ? hi : v);
}

}  // namespace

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

int ShardOf(std::string_view domain, int count) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : domain) h = (h ^ c) * 1099511628211ULL;
  return count <= 1 ? 0 : static_cast<int>(h % static_cast<uint64_t>(count));
}

bool ValidConnectTo(const std::string& text) {
  std::vector<std::string> parts;
  if (!splitColons(text, &parts) || parts.size() != 4) return false;
  if (!validHostPart(parts[0]) || !validHostPart(parts[2])) return false;
  if (!parts[1].empty() && !isPort(parts[1])) return false;
  if (!parts[3].empty() && !isPort(parts[3])) return false;
  return true;
}

bool ValidDNSServer(const std::string& text) {
  if (text.empty()) return false;
  std::vector<std::string> parts;
  if (!splitColons(text, &parts)) return false;
  if (parts.size() == 1) return validHostPart(parts[0]) && parts[0].front() != '[';
  if (parts.size() == 2) return !parts[0].empty() && validHostPart(parts[0]) && isPort(parts[1]);
  // A bare IPv6 address: hex digits, colons and dots only.
  for (char c : text) {
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
  }
  return true;
}

ParseResult ParseArgs(const std::vector<std::string>& args) {
  ParseResult res;
  Options& o = res.options;
  bool haveInput = false;
  bool optionsDone = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsDone || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      if (haveInput) {
        res.error = "more than one INPUT given: " + arg;
        return res;
      }
      o.input = arg;
      haveInput = true;
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }

    std::string name = arg, value;
    bool inlineValue = false;
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    auto flag = [&](bool* target) {
      if (inlineValue) {
        res.error = "option " + name + " takes no value";
        return false;
      }
      *target = true;
      return true;
    };
    auto takeValue = [&]() {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) {
        res.error = "option " + name + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    auto number = [&](std::optional<int64_t>* target) {
      if (!takeValue()) return false;
      int64_t v;
      if (!parseInt(value, &v)) {
        res.error = "option " + name + " needs a whole number, not \"" + value + "\"";
        return false;
      }
      *target = v;
      return true;
    };

    bool ok;
    if (name == "--help" || name == "-h") {
      ok = flag(&o.help);
    } else if (name == "--version") {
      ok = flag(&o.version);
    } else if (name == "--quiet" || name == "-q") {
      ok = flag(&o.quiet);
    } else if (name == "--jsonl") {
      ok = flag(&o.jsonl);
    } else if (name == "--no-retry") {
      ok = flag(&o.noRetry);
    } else if (name == "--no-journal") {
      ok = flag(&o.noJournal);
    } else if (name == "--resume") {
      ok = takeValue();
      if (ok && value.empty()) {
        res.error = "option --resume needs a run folder";
        ok = false;
      }
      if (ok) o.resume = value;
    } else if (name == "--workers") {
      ok = number(&o.workers);
    } else if (name == "--pages") {
      ok = number(&o.pages);
    } else if (name == "--timeout") {
      ok = number(&o.timeoutSec);
    } else if (name == "--cpu-limit") {
      ok = number(&o.cpuLimitPct);
    } else if (name == "--out") {
      ok = takeValue();
      if (ok && value.empty()) {
        res.error = "option --out needs a folder";
        ok = false;
      }
      if (ok) o.outDir = value;
    } else if (name == "--connect-to") {
      ok = takeValue();
      if (ok && !ValidConnectTo(value)) {
        res.error = "option --connect-to needs HOST1:PORT1:HOST2:PORT2, not \"" + value + "\"";
        ok = false;
      }
      if (ok) o.connectTo.push_back(value);
    } else if (name == "--dns") {
      ok = takeValue();
      if (ok && !ValidDNSServer(value)) {
        res.error = "option --dns needs ADDRESS[:PORT], not \"" + value + "\"";
        ok = false;
      }
      if (ok) o.dns = value;
    } else if (name == "--cacert") {
      ok = takeValue();
      if (ok && value.empty()) {
        res.error = "option --cacert needs a file";
        ok = false;
      }
      if (ok) o.caFile = value;
    } else if (name == "--shard") {
      ok = takeValue();
      if (ok && !ParseShard(value, &o.shardIndex, &o.shardCount)) {
        res.error = "option --shard needs K/N with 0 <= K < N, not \"" + value + "\"";
        ok = false;
      }
    } else {
      res.error = "unknown option " + name;
      ok = false;
    }
    if (!ok) return res;
  }
  if (!o.resume.empty() && o.noJournal) res.error = "--resume and --no-journal cannot be combined";
  return res;
}

MergeParseResult ParseMergeArgs(const std::vector<std::string>& args) {
  MergeParseResult res;
  MergeOptions& o = res.options;
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsDone || arg.empty() || arg[0] != '-') {
      o.sources.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    std::string name = arg, value;
    bool haveValue = false;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      haveValue = true;
    }
    if (name != "--out" && name != "--input") {
      res.error = "unknown merge option " + name;
      return res;
    }
    if (!haveValue) {
      if (i + 1 >= args.size()) {
        res.error = "option " + name + " needs a value";
        return res;
      }
      value = args[++i];
    }
    if (value.empty()) {
      res.error = "option " + name + " needs a " + (name == "--out" ? "folder" : "file");
      return res;
    }
    (name == "--out" ? o.out : o.input) = value;
  }
  if (o.out.empty()) {
    res.error = "merge needs --out FOLDER";
  } else if (o.sources.empty()) {
    res.error = "merge needs the run folders of the shards";
  }
  return res;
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
         "  --workers N        concurrent workers (1 - 100000)\n"
         "  --pages N          pages per domain, home page included (1 - 12)\n"
         "  --timeout SEC      per-request HTTP timeout (3 - 60)\n"
         "  --cpu-limit PCT    CPU pacing of the workers (0 = off, up to 95)\n"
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
         "  --version          show the version\n"
         "\n"
         "       " + std::string(kProgramName) + " merge --out FOLDER [--input FILE] RUN_FOLDER...\n"
         "\n"
         "Makes FOLDER one run folder from the run folders of the shards of a run\n"
         "(--shard K/N), or from files of --jsonl lines: the rows in the order of the\n"
         "input FILE, else sorted by domain. Missing or unfinished shards, a domain in\n"
         "two shards and shards run with other options are errors; nothing is written\n"
         "then.\n"
         "\n"
         "Ctrl+C once stops the run and still writes the exports; twice ends at once.\n"
         "Exit status: 0 done, 1 usage error, 2 no valid domains, 3 run folder not made,\n"
         "4 an export not written, 5 the run folder cannot be resumed, 6 the shards\n"
         "cannot be merged, 128 + N stopped by signal N (130 Ctrl+C, 143 SIGTERM,\n"
         "129 SIGHUP, 141 standard output closed).\n";
}

enricher::Settings ResolveConfig(const enricher::Settings& s, const Options& o) {
  using namespace enricher;
  Settings c = s;
  c.Workers = clampInt(o.workers.value_or(s.Workers), kWorkersRange.min, kWorkersRange.max);
  c.MaxPages = clampInt(o.pages.value_or(s.MaxPages), kPagesRange.min, kPagesRange.max);
  c.TimeoutSec = clampInt(o.timeoutSec.value_or(s.TimeoutSec), kTimeoutRange.min, kTimeoutRange.max);
  c.CPULimitPct = clampInt(o.cpuLimitPct.value_or(s.CPULimitPct), kCPULimitRange.min, kCPULimitRange.max);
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
  if (!(seconds >= 0) || !std::isfinite(seconds)) return "--:--";
  const auto total = static_cast<long long>(seconds);
  char buf[32];
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
  }
  return buf;
}

std::string FormatProgress(const Progress& p) {
  const double rate = p.elapsedSec > 0 ? static_cast<double>(p.done) / p.elapsedSec : 0;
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

std::string RecordJSON(const enricher::DomainResult& r) { return enricher::RecordToJSON(r); }

std::string RecordLine(const enricher::DomainResult& r, int row) {
  std::string line = RecordJSON(r);
  line.pop_back();  // the object's closing brace
  line += ",\"row\":" + std::to_string(row) + "}";
  return line;
}

}  // namespace gwcli
