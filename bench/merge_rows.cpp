// The cost of merging a sharded run: writes the journals of SHARDS shards
// holding ROWS records in all (small records with one e-mail each, and a
// provenance entry), then merges them into one run folder in input order, in
// a child process, and prints the wall time, the time per million rows and
// the child's peak memory.
//
//   merge_rows [ROWS] [SHARDS]      (default 1000000 rows, 12 shards)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enricher/run/journal_format.h"
#include "enricher/run/shard_merge.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int shards = argc > 2 ? std::atoi(argv[2]) : 12;
  const fs::path root = fs::temp_directory_path() / ("gw_merge_bench_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);

  std::vector<std::string> order;
  order.reserve(static_cast<size_t>(rows));
  for (long i = 0; i < rows; ++i) order.push_back("site" + std::to_string(i) + ".bench.test");

  std::vector<std::string> sources;
  for (int k = 0; k < shards; ++k) {
    enricher::JournalHeader h;
    h.Version = "1.0.0.0";
    h.Pages = 4;
    h.TimeoutMs = 12000;
    h.RetryOn429 = true;
    h.ShardIndex = k;
    h.ShardCount = shards;
    for (long i = k; i < rows; i += shards) h.Domains.push_back(order[static_cast<size_t>(i)]);
    const fs::path dir = root / ("shard-" + std::to_string(k));
    fs::create_directories(dir);
    std::ofstream out(dir / "journal.jsonl", std::ios::binary);
    out << enricher::JournalHeaderLine(h);
    for (size_t row = 0; row < h.Domains.size(); ++row) {
      enricher::DomainResult r;
      r.Domain = h.Domains[row];
      r.Status = "OK";
      r.HTTPStatus = 200;
      r.FinalURL = "https://" + r.Domain + "/";
      r.PagesCrawled = 3;
      r.CompanyName = "Company " + std::to_string(row);
      r.AllEmails = {"info@" + r.Domain};
      r.RoleEmails = r.AllEmails;
      r.Provenance = {{"role email", "info@" + r.Domain, r.FinalURL}};
      r.Note = "1 email";
      out << enricher::JournalRecordLine(static_cast<int>(row), r);
    }
    out << enricher::JournalCompleteLine(static_cast<int64_t>(h.Domains.size()), static_cast<int64_t>(h.Domains.size()));
    sources.push_back(dir.string());
  }
  uintmax_t bytes = 0;
  for (const auto& s : sources) bytes += fs::file_size(fs::path(s) / "journal.jsonl");

  const auto t0 = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    enricher::MergeRequest req;
    req.Sources = sources;
    req.Out = (root / "merged").string();
    req.InputOrder = std::move(order);
    const enricher::MergeResult r = enricher::MergeRuns(req);
    if (r) std::fprintf(stderr, "merge failed: %s\n", r.detail.c_str());
    _exit(r ? 1 : 0);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("rows %ld, shards %d, journals %.1f MB: merge %.2f s (%.2f s per million rows), peak RSS %.1f MB%s\n",
              rows, shards, bytes / 1e6, secs, secs * 1e6 / static_cast<double>(rows), usage.ru_maxrss / 1024.0,
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (FAILED)");
  fs::remove_all(root);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
