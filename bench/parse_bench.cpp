// ParseInput over one million mixed lines: hosts, addresses, e-mail
// addresses, CSV rows and junk, in roughly the proportions of a pasted export.
#include <benchmark/benchmark.h>

#include <string>

#include "enricher/input/normalize.h"

namespace {

// Generates a repeatable text by cycling through six line shapes, then times ParseInput over the
// whole of it. The number of domains found is reported beside the speed, so a change in parsing
// results shows up together with a change in time.
std::string mixedInput(int lines) {
  std::string s;
  s.reserve(static_cast<size_t>(lines) * 40);
  for (int i = 0; i < lines; ++i) {
    int site = i % 50000;
    switch (i % 6) {
      case 0: s += "site" + std::to_string(site) + ".com\n"; break;
      case 1: s += "https://www.site" + std::to_string(site) + ".co.uk/about?ref=" + std::to_string(i) + "\n"; break;
      case 2: s += "info@shop" + std::to_string(site) + ".de\n"; break;
      case 3: s += "\"Acme " + std::to_string(i) + "\",brand" + std::to_string(site) + ".io,sales@brand.io\n"; break;
      case 4: s += "logo" + std::to_string(i) + ".png 10.0.0." + std::to_string(i % 255) + "\n"; break;
      default: s += "  just some words here  \n"; break;
    }
  }
  return s;
}

void BM_ParseInputMillionLines(benchmark::State& state) {
  const int lines = 1000000;
  // The library may call this function several times while choosing an iteration count; static
  // builds the text just once.
  static const std::string input = mixedInput(lines);
  size_t domains = 0;
  for (auto _ : state) {
    enricher::ParsedInput p = enricher::ParseInput(input);
    domains = p.domains.size();
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
  // This counter kind multiplies by the iterations and divides by the time, so the per-iteration
  // line count is passed.
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["domains"] = static_cast<double>(domains);
}
BENCHMARK(BM_ParseInputMillionLines)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
