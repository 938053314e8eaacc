// Technology detection over a 4 MiB lower-cased page text, the most the
// crawl hands over, with and without response headers; the one-pass marker
// search against one substring search per marker.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>

#include "enricher/page/tech.h"
#include "enricher/page/tech_test_util.h"

namespace {

// Built once, on the first call, and then shared by all the benchmarks. The fixed seed makes each
// process scan the same bytes, so timings of separate runs can be compared.
const std::string& pageText() {
  static const std::string text = [] {
    std::mt19937 rng(11);
    static const char* const kPieces[] = {
        "<div class=\"container\"><p>", "</p></div>", "<a href=\"/blog/post\">read more</a>",
        "<script>window.datalayer=window.datalayer||[];function gtag(){datalayer.push(arguments)}</script>",
        "<img src=\"/images/hero.jpg\" alt=\"our team\">", "quality widgets since 1900 ",
        "<link rel=\"stylesheet\" href=\"/assets/main.css\">", "{\"id\":42,\"name\":\"item\"},",
        "<span class=\"price\">$19.99</span>", "contact us today for a free quote ",
    };
    std::string t;
    // The loop may overshoot this by part of a piece, and the markers add more; the resize at the
    // end cuts the text back to exactly 4,194,304 bytes.
    const size_t target = 4u << 20;
    while (t.size() < target) t += kPieces[rng() % std::size(kPieces)];
    // A few real markers, spread out, as a WordPress shop page would carry.
    const char* const kMarkers[] = {"/wp-content/", "wc-add-to-cart", "googletagmanager.com/gtm.js",
                                    "static.klaviyo.com", "fbq('init'"};
    // The five markers go in at about 1/6, 2/6, up to 5/6 of the text. The first lands at or just
    // past byte 699,050 and the last near 3,495,000, far enough from the end that the final cut
    // cannot remove it.
    for (size_t i = 0; i < std::size(kMarkers); ++i) {
      t.insert(t.size() / (std::size(kMarkers) + 1) * (i + 1), kMarkers[i]);
    }
    t.resize(target);
    return t;
  }();
  return text;
}

const enricher::HeaderMap& headers() {
  static const enricher::HeaderMap h = {
      {"Server", {"cloudflare"}},
      {"Cf-Ray", {"8a1b2c3d4e5f-AMS"}},
      {"Content-Type", {"text/html; charset=utf-8"}},
      {"X-Powered-By", {"PHP/8.2"}},
      {"Set-Cookie", {"woocommerce_items_in_cart=1; path=/", "wp_woocommerce_session_x=y; path=/"}},
      {"Vary", {"Accept-Encoding"}},
  };
  return h;
}

// Both detectors run through this one loop, so they get the same text, headers and host name and
// differ only in fn. The "detected" counter shows whether they found equally many technologies.
template <class Fn>
void runDetect(benchmark::State& state, Fn fn, bool withHeaders) {
  const std::string& text = pageText();
  size_t found = 0;
  for (auto _ : state) {
    enricher::techSignals s = fn(text, withHeaders ? &headers() : nullptr, "acme.com.cdn.cloudflare.net");
    found = s.TechAll.size();
    // Keeps the compiler from discarding a result that is otherwise barely used.
    benchmark::DoNotOptimize(s);
  }
  // Throughput counts the page text alone, so header bytes do not raise the figure.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["detected"] = static_cast<double>(found);
}

void BM_DetectTech_OnePass(benchmark::State& state) {
  runDetect(state, enricher::DetectTech, state.range(0) != 0);
}
void BM_DetectTech_PerMarker(benchmark::State& state) {
  runDetect(state, enricher::detectTechByDefinition, state.range(0) != 0);
}

// Argument 0 passes a null header pointer, 1 passes the shared header map.
BENCHMARK(BM_DetectTech_OnePass)->ArgName("headers")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectTech_PerMarker)->ArgName("headers")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
