#include "enricher/run/shard_merge.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "enricher/run/journal_format.h"
#include "enricher/run/output.h"
#include "platform/fs.h"

namespace enricher {
namespace {

using Kind = MergeResult::Kind;

MergeResult problem(Kind kind, std::string detail) {
  MergeResult r;
  r.kind = kind;
  r.detail = std::move(detail);
  return r;
}

// One source: a shard's journal, or a file of JSON lines.
struct Source {
  std::string name;  // as the user gave it
  std::string file;  // what is read
  bool journal = false;
  JournalHeader header;
  std::unique_ptr<std::ifstream> in;
};

// Where a domain's record is: the source and the byte offset of its line.
struct Place {
  uint32_t source = 0;
  int64_t offset = -1;
};

// Reads the next line of in without its line feed. Returns false at the end;
// *torn is set when the last line had no line feed (a write cut short).
bool nextLine(std::ifstream& in, std::string* line, int64_t* offset, bool* torn) {
  *offset = static_cast<int64_t>(in.tellg());
  if (!std::getline(in, *line)) return false;
  *torn = in.eof();
  return true;
}

// Pass one over a journal: its header, and the offset of the last line of
// every row (a later line for a row replaces an earlier one).
MergeResult scanJournal(Source& s, std::vector<int64_t>* lastLine) {
  std::string line;
  int64_t offset;
  bool torn = false;
  if (!nextLine(*s.in, &line, &offset, &torn) || torn || !ParseJournalHeader(line, &s.header)) {
    return problem(Kind::kJournal, s.name + ": the journal's first line is not a journal header");
  }
  lastLine->assign(s.header.Domains.size(), -1);
  bool complete = false;
  JournalLineKey key;
  for (int lineNo = 2; nextLine(*s.in, &line, &offset, &torn); ++lineNo) {
    const JournalLine kind = ReadJournalLineKey(line, !torn, &key);
    if (kind == JournalLine::kBad) {
      if (torn) break;  // the crash came mid-write: ignored
      return problem(Kind::kJournal, s.name + ": journal line " + std::to_string(lineNo) + " is damaged");
    }
    if (kind == JournalLine::kComplete) {
      complete = true;
      continue;
    }
    if (static_cast<size_t>(key.Row) >= s.header.Domains.size() ||
        s.header.Domains[static_cast<size_t>(key.Row)] != key.Domain) {
      return problem(Kind::kJournal, s.name + ": journal line " + std::to_string(lineNo) +
                                         " does not match the run's domain list");
    }
    (*lastLine)[static_cast<size_t>(key.Row)] = offset;
  }
  if (!complete) return problem(Kind::kMissingShard, s.name + ": the run did not complete (resume it first)");
  for (size_t row = 0; row < lastLine->size(); ++row) {
    if ((*lastLine)[row] < 0) {
      return problem(Kind::kMissingShard, s.name + ": no record of " + s.header.Domains[row]);
    }
  }
  return {};
}

// Pass one over JSON lines: the offset of the last line of every domain.
MergeResult scanJSONLines(Source& s, std::vector<std::pair<std::string, int64_t>>* lines) {
  std::unordered_map<std::string, size_t> seen;
  std::string line;
  int64_t offset;
  bool torn = false;
  for (int lineNo = 1; nextLine(*s.in, &line, &offset, &torn); ++lineNo) {
    if (line.empty()) continue;
    DomainResult r;
    if (!ParseRecordJSON(line, &r) || r.Domain.empty()) {
      if (torn) break;
      return problem(Kind::kJournal, s.name + ": line " + std::to_string(lineNo) + " is not a record");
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

bool folderHasFiles(const std::string& dir) {
  std::error_code ec;
  const auto p = platform::PathFromUTF8(dir);
  if (!std::filesystem::exists(p, ec)) return false;
  if (!std::filesystem::is_directory(p, ec)) return true;
  return !std::filesystem::is_empty(p, ec);
}

}  // namespace

MergeResult MergeRuns(const MergeRequest& req) {
  if (req.Sources.empty()) return problem(Kind::kMissingShard, "no run folders to merge");
  if (folderHasFiles(req.Out)) return problem(Kind::kOutputExists, req.Out + " already holds files");

  // Pass one: where each domain's record is.
  std::vector<Source> sources(req.Sources.size());
  std::unordered_map<std::string, Place> places;
  std::vector<std::string> order;  // domains in first-seen order, when no input order is given
  for (size_t i = 0; i < req.Sources.size(); ++i) {
    Source& s = sources[i];
    s.name = req.Sources[i];
    std::error_code ec;
    const auto path = platform::PathFromUTF8(s.name);
    if (std::filesystem::is_directory(path, ec)) {
      s.journal = true;
      s.file = platform::JoinPath(s.name, std::string(kJournalName));
      if (!std::filesystem::is_regular_file(platform::PathFromUTF8(s.file), ec)) {
        return problem(Kind::kMissingShard, s.name + " holds no run journal: the shard never ran");
      }
    } else {
      s.file = s.name;
    }
    s.in = std::make_unique<std::ifstream>(platform::PathFromUTF8(s.file), std::ios::binary);
    if (!*s.in) return problem(Kind::kJournal, "cannot open " + s.file);

    auto add = [&](const std::string& domain, int64_t offset) -> MergeResult {
      auto [it, fresh] = places.emplace(domain, Place{static_cast<uint32_t>(i), offset});
      if (!fresh) {
        return problem(Kind::kDuplicate, domain + " is in both " + sources[it->second.source].name +
                                             " and " + s.name);
      }
      if (req.InputOrder.empty()) order.push_back(domain);
      return {};
    };
    if (s.journal) {
      std::vector<int64_t> lastLine;
      if (MergeResult r = scanJournal(s, &lastLine)) return r;
      for (size_t row = 0; row < lastLine.size(); ++row) {
        if (MergeResult r = add(s.header.Domains[row], lastLine[row])) return r;
      }
    } else {
      std::vector<std::pair<std::string, int64_t>> lines;
      if (MergeResult r = scanJSONLines(s, &lines)) return r;
      for (auto& [domain, offset] : lines) {
        if (MergeResult r = add(domain, offset)) return r;
      }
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

  // Pass two: the records in row order, one at a time, into the exports.
  StreamingExporter out(req.Out);
  if (std::string err = out.Open(); !err.empty()) return problem(Kind::kOutput, err);
  std::string line;
  for (const std::string& domain : rows) {
    const Place& p = places[domain];
    std::ifstream& in = *sources[p.source].in;
    in.clear();
    in.seekg(p.offset);
    DomainResult r;
    bool ok = static_cast<bool>(std::getline(in, line));
    if (ok && sources[p.source].journal) {
      JournalEntry e;
      ok = ParseJournalLine(line, &e) == JournalLine::kRecord;
      if (ok) r = std::move(e.Record);
    } else if (ok) {
      ok = ParseRecordJSON(line, &r);
    }
    if (!ok || r.Domain != domain) {
      return problem(Kind::kJournal, sources[p.source].name + " changed while it was merged");
    }
    if (std::string err = out.Add(r); !err.empty()) return problem(Kind::kOutput, err);
  }
  if (std::string err = out.Finish(); !err.empty()) return problem(Kind::kOutput, err);
  MergeResult done;
  done.rows = rows.size();
  return done;
}

}  // namespace enricher
