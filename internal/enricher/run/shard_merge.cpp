#include "enricher/run/shard_merge.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "enricher/run/journal_format.h"
#include "enricher/run/journal_reader.h"
#include "enricher/run/output.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace enricher {
namespace {

using Kind = MergeResult::Kind;

MergeResult problem(Kind kind, std::string detail) {
  MergeResult r;
  r.kind = kind;
  r.detail = std::move(detail);
  return r;
}

MergeResult journalProblem(const std::string& name, const JournalError& err) {
  MergeResult r = problem(err.kind == JournalError::Kind::kMissing ? Kind::kMissingSource : Kind::kJournal,
                          name + ": " + err.detail);
  r.journal = err.kind;
  return r;
}

// One source: a shard's journal, or a file of JSON lines.
struct Source {
  std::string name;  // as the user gave it
  std::string file;  // what is read
  bool journal = false;
  JournalHeader header;
  LineFile in;       // for pass two
};

// Where a domain's record is: the source and the byte offset of its line.
struct Place {
  uint32_t source = 0;
  uint64_t offset = 0;
};

// Pass one over a journal: its header, and the offset of the last line of
// every row (a later line for a row replaces an earlier one). Every line is
// parsed whole, as a resume parses it, so both refuse the same damage.
MergeResult scanJournal(Source& s, const std::stop_token& stop, std::vector<int64_t>* lastLine) {
  bool complete = false;
  uint64_t valid = 0;
  JournalError err = ReadJournalFile(s.file, &s.header, &complete, &valid,
                                     [&](uint64_t offset, JournalEntry& e) -> JournalError {
                                       if (stop.stop_requested()) return {JournalError::Kind::kIO, "stopped"};
                                       if (lastLine->empty()) lastLine->assign(s.header.Domains.size(), -1);
                                       (*lastLine)[static_cast<size_t>(e.Row)] = static_cast<int64_t>(offset);
                                       return {};
                                     });
  if (err) return journalProblem(s.name, err);
  if (lastLine->empty()) lastLine->assign(s.header.Domains.size(), -1);
  if (!complete) return problem(Kind::kMissingShard, s.name + ": the run did not complete (resume it first)");
  for (size_t row = 0; row < lastLine->size(); ++row) {
    if ((*lastLine)[row] < 0) {
      return problem(Kind::kMissingShard, s.name + ": no record of " + s.header.Domains[row]);
    }
  }
  return {};
}

// Pass one over JSON lines: the offset of the last line of every domain. A
// last line without its line feed is a torn write, ignored as in a journal.
MergeResult scanJSONLines(Source& s, const std::stop_token& stop,
                          std::vector<std::pair<std::string, uint64_t>>* lines) {
  LineFile in;
  if (JournalError err = in.Open(s.file)) return journalProblem(s.name, err);
  std::unordered_map<std::string, size_t> seen;
  std::string line;
  uint64_t offset = 0;
  bool terminated = false;
  for (int64_t lineNo = 1; !stop.stop_requested(); ++lineNo) {
    const LineFile::Status st = in.Next(kMaxJournalLineBytes, &line, &terminated, &offset);
    if (st == LineFile::Status::kEnd) break;
    if (st == LineFile::Status::kError) return journalProblem(s.name, {JournalError::Kind::kIO, in.Error()});
    if (st == LineFile::Status::kTooLong) return journalProblem(s.name, JournalLineTooLong(lineNo));
    if (!terminated) break;
    if (line.empty()) continue;
    DomainResult r;
    if (!ParseRecordJSON(line, &r) || r.Domain.empty()) {
      return journalProblem(s.name, {JournalError::Kind::kDamaged, "line " + std::to_string(lineNo) +
                                                                       " is not a record"});
    }
    auto [it, fresh] = seen.emplace(r.Domain, lines->size());
    if (fresh) {
      lines->emplace_back(r.Domain, offset);
    } else {
      (*lines)[it->second].second = offset;
    }
  }
  return {};
}

// What pass one found in one source.
struct Scan {
  MergeResult result;
  std::vector<int64_t> lastLine;                          // a journal's
  std::vector<std::pair<std::string, uint64_t>> lines;  // a JSON-lines file's
};

// Sources read at once in pass one: more would add the trees of as many
// headers (a shard's lists all its domains) for little time.
constexpr size_t kScanThreads = 4;

MergeResult scanSource(Source& s, const std::stop_token& stop, Scan* scan) {
  std::error_code ec;
  const auto path = platform::PathFromUTF8(s.name);
  const auto type = std::filesystem::status(path, ec).type();
  if (type == std::filesystem::file_type::not_found) {
    return problem(Kind::kMissingSource, s.name + " does not exist");
  }
  if (type == std::filesystem::file_type::directory) {
    s.journal = true;
    s.file = platform::JoinPath(s.name, std::string(kJournalName));
    if (std::filesystem::status(platform::PathFromUTF8(s.file), ec).type() ==
        std::filesystem::file_type::not_found) {
      return problem(Kind::kMissingShard, s.name + " holds no run journal: the shard never ran");
    }
  } else {
    s.file = s.name;
  }
  if (MergeResult r = s.journal ? scanJournal(s, stop, &scan->lastLine) : scanJSONLines(s, stop, &scan->lines)) {
    return r;
  }
  if (JournalError err = s.in.Open(s.file)) return journalProblem(s.name, err);
  return {};
}

// The shards must be one run's: one shard count, each shard once and all of
// them, the same options and program version.
MergeResult checkShards(const std::vector<Source>& sources) {
  const Source* first = nullptr;
  std::vector<const Source*> byIndex;
  for (const Source& s : sources) {
    if (!s.journal) continue;
    if (first == nullptr) {
      first = &s;
      byIndex.assign(static_cast<size_t>(std::max(1, s.header.ShardCount)), nullptr);
    }
    const JournalHeader& a = first->header;
    const JournalHeader& b = s.header;
    if (a.Version != b.Version || a.Pages != b.Pages || a.TimeoutMs != b.TimeoutMs ||
        a.RetryOn429 != b.RetryOn429) {
      return problem(Kind::kOptions, s.name + " was run with other options or another version than " +
                                         first->name);
    }
    if (a.ShardCount != b.ShardCount) {
      return problem(Kind::kOptions, s.name + " is one of " + std::to_string(b.ShardCount) + " shards, " +
                                         first->name + " one of " + std::to_string(a.ShardCount));
    }
    const size_t k = static_cast<size_t>(b.ShardIndex);
    if (k >= byIndex.size()) return problem(Kind::kJournal, s.name + ": the shard number is out of range");
    if (byIndex[k] != nullptr) {
      return problem(Kind::kDuplicate, "shard " + std::to_string(k) + " is both " + byIndex[k]->name +
                                           " and " + s.name);
    }
    byIndex[k] = &s;
  }
  for (size_t k = 0; k < byIndex.size(); ++k) {
    if (byIndex[k] == nullptr) {
      return problem(Kind::kMissingShard, "shard " + std::to_string(k) + " of " +
                                              std::to_string(byIndex.size()) + " is missing");
    }
  }
  return {};
}

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

// The start of the names of out's staging folders: ".NAME.merge.".
std::string stagingPrefix(const std::string& out) {
  return "." + platform::UTF8FromPath(platform::PathFromUTF8(out).filename()) + ".merge.";
}

// A fresh folder name beside out for the merge to build in.
std::string stagingFolder(const std::string& out) {
  unsigned char rnd[4];
  platform::RandomBytes(rnd, sizeof rnd);
  char tail[64];
  std::snprintf(tail, sizeof tail, "%d.%02x%02x%02x%02x", platform::ProcessId(), rnd[0], rnd[1], rnd[2], rnd[3]);
  return platform::JoinPath(platform::ParentDir(out), stagingPrefix(out) + tail);
}

// The process id in a staging folder's name after its prefix ("PID.XXXXXXXX"),
// or 0 when the rest is not of that shape.
int stagingOwner(std::string_view rest) {
  const size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 9 || rest.size() - dot - 1 != 8) return 0;
  int pid = 0;
  for (char c : rest.substr(0, dot)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  for (char c : rest.substr(dot + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return pid;
}

// Removes the staging folders of out that merges killed on this machine left
// (their process is gone); a live merge's folder, this process's and any of
// another shape stay. The id is only this machine's: a folder a merge on
// another machine is building has a process id that means nothing here, and
// such a merge into the same folder at the same time is not supported.
void removeDeadStaging(const std::string& out) {
  const std::string prefix = stagingPrefix(out);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(platform::PathFromUTF8(platform::ParentDir(out)), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = platform::UTF8FromPath(it->path().filename());
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const int pid = stagingOwner(std::string_view(name).substr(prefix.size()));
    std::error_code typeErr;
    if (pid == 0 || pid == platform::ProcessId() || platform::ProcessRunning(pid) ||
        !it->is_directory(typeErr)) {
      continue;
    }
    std::error_code rmErr;
    std::filesystem::remove_all(it->path(), rmErr);
  }
}

bool folderHasFiles(const std::string& dir) {
  std::error_code ec;
  const auto p = platform::PathFromUTF8(dir);
  if (!std::filesystem::exists(p, ec)) return false;
  if (!std::filesystem::is_directory(p, ec)) return true;
  return !std::filesystem::is_empty(p, ec);
}

MergeResult stopped() { return problem(Kind::kStopped, "the merge was stopped"); }

MergeResult writeRows(std::vector<Source>& sources, std::unordered_map<std::string, Place>& places,
                      const std::vector<std::string>& rows, const std::string& dir, const std::stop_token& stop) {
  StreamingExporter out(dir);
  if (std::string err = out.Open(); !err.empty()) return problem(Kind::kOutput, err);
  std::string line;
  for (const std::string& domain : rows) {
    if (stop.stop_requested()) return stopped();
    const Place& p = places[domain];
    Source& s = sources[p.source];
    DomainResult r;
    bool terminated = false;
    uint64_t offset = 0;
    bool ok = s.in.Seek(p.offset) && s.in.Next(kMaxJournalLineBytes, &line, &terminated, &offset) ==
                                          LineFile::Status::kLine;
    if (ok && s.journal) {
      JournalEntry e;
      ok = ParseJournalLine(line, &e) == JournalLine::kRecord;
      if (ok) r = std::move(e.Record);
    } else if (ok) {
      ok = ParseRecordJSON(line, &r);
    }
    if (!ok || r.Domain != domain) return problem(Kind::kJournal, s.name + " changed while it was merged");
    if (std::string err = out.Add(r); !err.empty()) return problem(Kind::kOutput, err);
  }
  if (stop.stop_requested()) return stopped();
  if (std::string err = out.Finish(); !err.empty()) return problem(Kind::kOutput, err);
  return {};
}

// Puts the finished folder in out's place; out is absent or an empty folder.
MergeResult publish(const std::string& staging, const std::string& out) {
  std::error_code ec;
  const auto to = platform::PathFromUTF8(out);
  std::filesystem::remove(to, ec);  // only an empty folder goes
  std::filesystem::rename(platform::PathFromUTF8(staging), to, ec);
  if (ec) return problem(Kind::kOutput, "rename " + staging + " to " + out + ": " + ec.message());
  return {};
}

}  // namespace

MergeResult MergeRuns(const MergeRequest& req) {
  if (req.Sources.empty()) return problem(Kind::kMissingShard, "no run folders to merge");
  const std::string out = withoutTrailingSeparators(req.Out);
  if (folderHasFiles(out)) return problem(Kind::kOutputExists, req.Out + " already holds files");
  removeDeadStaging(out);
  const std::stop_token& stop = req.Stop;

  // Pass one: where each domain's record is. Each source is read and checked
  // on its own, a few at a time (parsing every line is most of a merge's
  // work), and the results are taken in the sources' order, so the verdict is
  // the one a merge reading them one after another would give.
  std::vector<Source> sources(req.Sources.size());
  std::vector<Scan> scans(req.Sources.size());
  for (size_t i = 0; i < req.Sources.size(); ++i) sources[i].name = req.Sources[i];
  {
    std::atomic<size_t> next{0}, firstFailed{sources.size()};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < sources.size();) {
        if (i > firstFailed.load()) continue;  // its verdict would never be seen
        scans[i].result = scanSource(sources[i], stop, &scans[i]);
        if (!scans[i].result) continue;
        for (size_t f = firstFailed.load(); i < f && !firstFailed.compare_exchange_weak(f, i);) {
        }
      }
    };
    const size_t n = std::min<size_t>(sources.size(), kScanThreads);
    std::vector<std::thread> threads;
    for (size_t t = 1; t < n; ++t) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads only make it slower
      }
    }
    work();
    for (std::thread& t : threads) t.join();
  }
  if (stop.stop_requested()) return stopped();  // a source cut short may look damaged
  std::unordered_map<std::string, Place> places;
  std::vector<std::string> order;  // domains in first-seen order, when no input order is given
  for (size_t i = 0; i < sources.size(); ++i) {
    Source& s = sources[i];
    Scan& scan = scans[i];
    if (scan.result) return std::move(scan.result);
    auto add = [&](const std::string& domain, uint64_t offset) -> MergeResult {
      auto [it, fresh] = places.emplace(domain, Place{static_cast<uint32_t>(i), offset});
      if (!fresh) {
        return problem(Kind::kDuplicate, domain + " is in both " + sources[it->second.source].name +
                                             " and " + s.name);
      }
      if (req.InputOrder.empty()) order.push_back(domain);
      return {};
    };
    if (s.journal) {
      for (size_t row = 0; row < scan.lastLine.size(); ++row) {
        if (MergeResult r = add(s.header.Domains[row], static_cast<uint64_t>(scan.lastLine[row]))) return r;
      }
      scan.lastLine = std::vector<int64_t>();
    } else {
      for (auto& [domain, offset] : scan.lines) {
        if (MergeResult r = add(domain, offset)) return r;
      }
      scan.lines = std::vector<std::pair<std::string, uint64_t>>();
    }
  }
  if (MergeResult r = checkShards(sources)) return r;

  // The rows' order, and with an input every domain of it in some shard.
  if (req.InputOrder.empty()) {
    std::sort(order.begin(), order.end());
  } else {
    for (const std::string& d : req.InputOrder) {
      if (places.find(d) == places.end()) {
        return problem(Kind::kMissingShard, d + " of the input is in no shard");
      }
    }
    if (places.size() != req.InputOrder.size()) {
      std::unordered_map<std::string_view, bool> inInput;
      for (const std::string& d : req.InputOrder) inInput.emplace(d, true);
      for (const auto& [d, place] : places) {
        if (!inInput.count(d)) {
          return problem(Kind::kMismatch, sources[place.source].name + " holds " + d +
                                              ", which is not in the input");
        }
      }
    }
  }
  const std::vector<std::string>& rows = req.InputOrder.empty() ? order : req.InputOrder;
  if (stop.stop_requested()) return stopped();

  // Pass two: the records in row order, one at a time, into the exports,
  // in a folder of their own until all is written.
  const std::string staging = stagingFolder(out);
  MergeResult failed = writeRows(sources, places, rows, staging, stop);
  if (!failed) failed = publish(staging, out);
  if (failed) {
    std::error_code ec;
    std::filesystem::remove_all(platform::PathFromUTF8(staging), ec);
    return failed;
  }
  MergeResult done;
  done.rows = rows.size();
  return done;
}

}  // namespace enricher
