// Export writing and the Results filters over tables of realistic records.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "enricher/run/journal_format.h"
#include "enricher/run/output.h"

namespace {

// Builds tables of result records from the row number alone, so equal sizes give equal data, and
// times three consumers of them: the exporter, the filter and the journal line formatter. The
// tables are made before the timed loops. The first two take the row count as an argument, while
// the journal benchmark cycles through a fixed table of 1000 rows.
std::vector<enricher::DomainResult> table(int n) {
  std::vector<enricher::DomainResult> t;
  t.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::string d = "site" + std::to_string(i) + ".example";
    enricher::DomainResult r;
    r.Domain = d;
    // Rows 0, 5, 10 and so on are Unreachable but keep their other fields filled, so they stay
    // about as large as the rest.
    r.Status = i % 5 ? "OK" : "Unreachable";
    r.HTTPStatus = 200;
    r.FinalURL = "https://" + d + "/";
    r.PagesCrawled = 4;
    r.CompanyName = "Company " + std::to_string(i) + ", Ltd";
    r.Title = "Welcome to " + d + " \xE2\x80\x94 Home";
    r.Description = "We make \"things\" since 1990, in Z\xC3\xBCrich.";
    r.Language = "en";
    r.BusinessEmails = {"jane" + std::to_string(i) + "@" + d};
    r.RoleEmails = {"info@" + d, "sales@" + d};
    r.AllEmails = {"info@" + d, "jane" + std::to_string(i) + "@" + d, "sales@" + d};
    r.Phones = {"+1 415 555 " + std::to_string(1000 + i % 9000)};
    r.Socials = {"https://x.com/c" + std::to_string(i), "https://www.linkedin.com/company/c" + std::to_string(i)};
    r.ContactForms = {"https://" + d + "/contact"};
    // The flags below follow the same remainder: row 3 is Shopify and e-commerce, row 4 is
    // WordPress.
    r.TechAll = {"Cloudflare", "Google Analytics", i % 3 ? "WordPress" : "Shopify"};
    r.IsWordPress = i % 3 != 0;
    r.IsShopify = i % 3 == 0;
    r.IsEcommerce = r.IsShopify;
    r.SSLIssuer = "Let's Encrypt";
    r.SSLExpiryDays = 60;
    r.HasSSL = true;
    r.Note = "OK: 4 pages";
    r.DurationMs = 800 + i % 400;
    t.push_back(std::move(r));
  }
  return t;
}

void BM_WriteAll(benchmark::State& state) {
  auto t = table(static_cast<int>(state.range(0)));
  auto dir = std::filesystem::temp_directory_path() / "gw_output_bench";
  // Clears anything an interrupted run left under this fixed name, before the exporter is created
  // on it.
  std::filesystem::remove_all(dir);
  enricher::RunExporter ex(dir.string());
  for (auto _ : state) {
    std::string err = ex.WriteAll(t);
    if (!err.empty()) state.SkipWithError(err.c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteAll)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FilterResults(benchmark::State& state) {
  auto t = table(static_cast<int>(state.range(0)));
  // The second argument picks the query. The non-zero one has extra spaces and an upper-case U
  // umlaut, where the descriptions hold the lower-case letter, so ASCII case folding alone would
  // not equate them.
  const char* query = state.range(1) ? "  Z\xC3\x9CRICH shop " : "";
  for (auto _ : state) benchmark::DoNotOptimize(enricher::FilterResults(t, "Has Email", query));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FilterResults)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

// One journal record line, as the runner makes it for every finished domain
// under the batch's callback lock.
void BM_JournalRecordLine(benchmark::State& state) {
  std::vector<enricher::DomainResult> t = table(1000);
  for (auto& r : t) {
    // With the socials below, each record gets four provenance entries: two role addresses and two
    // profiles.
    for (const auto& e : r.RoleEmails) r.Provenance.push_back({"role email", e, r.FinalURL});
    for (const auto& s : r.Socials) r.Provenance.push_back({"social", s, r.FinalURL + "about"});
  }
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    // The row number keeps growing while the records repeat: iteration 1000 formats record 0
    // again, as row 1000.
    std::string line = enricher::JournalRecordLine(static_cast<int>(i), t[i % t.size()]);
    bytes += line.size();
    benchmark::DoNotOptimize(line);
    ++i;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // By now i equals the number of iterations, so this is the mean line length.
  state.counters["bytes/line"] = static_cast<double>(bytes) / static_cast<double>(i);
}
BENCHMARK(BM_JournalRecordLine);

BENCHMARK_MAIN();
