// Page signal extraction over generated pages that look like real ones: a
// head with meta elements and JSON-LD, inline scripts and styles, SVG icons,
// a navigation of links, article text with a few contacts.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "enricher/page/extract.h"
#include "enricher/page/extract_test_util.h"
#include "enricher/page/visible_text.h"
#include "enricher/text/url.h"

namespace {

// Builds a synthetic page from a fixed random seed and times extraction over it, so a given target
// size yields the same bytes on every run. The two extraction functions go through one shared
// template and differ in nothing but the function called, which makes their figures comparable
// size by size. Text extraction is timed alone on the same kind of page, and one more benchmark
// swaps the page for a short piece repeated up to 2 MiB. Input is built before the timed loops, so
// its cost stays out of the results.
std::string makePage(size_t targetBytes) {
  std::mt19937 rng(7);
  // The word caf\xE9 ends in a lone Latin-1 byte, which is malformed UTF-8 although the head
  // declares utf-8, so a page that draws it also exercises bytes that do not decode.
  static const char* const kWords[] = {"widgets", "quality", "service", "since", "our", "team",
                                       "delivers", "the", "best", "solutions", "for", "your",
                                       "business", "and", "home", "with", "care", "caf\xE9",
                                       "2024", "results", "customers", "worldwide"};
  auto words = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      s += kWords[rng() % std::size(kWords)];
      s += ' ';
    }
    return s;
  };
  std::string p =
      "<!DOCTYPE html><html lang=\"en-US\"><head><meta charset=\"utf-8\">"
      "<title>Acme Widgets | Quality widgets since 1900</title>"
      "<meta name=\"description\" content=\"Acme makes quality widgets &amp; gadgets.\">"
      "<meta property=\"og:site_name\" content=\"Acme Widgets\">"
      "<link rel=\"stylesheet\" href=\"/wp-content/themes/acme/style.css?ver=6.4\">"
      "<script src=\"https://www.googletagmanager.com/gtag/js?id=G-XYZ\" async></script>"
      "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"Organization\","
      "\"name\":\"Acme Widgets Ltd\",\"email\":\"info@acme.com\",\"telephone\":\"+1 555 123 4567\","
      "\"sameAs\":[\"https://www.facebook.com/acmewidgets\",\"https://www.linkedin.com/company/acme\"]}</script>"
      "<style>";
  for (int i = 0; i < 120; ++i) {
    p += ".c" + std::to_string(i) + "{margin:0 auto;padding:4px 8px;color:#333;font:14px/1.4 sans-serif}";
  }
  p += "</style></head><body><header><nav>";
  static const char* const kNav[] = {"/", "/about", "/about-us", "/contact", "/contact-us", "/services",
                                     "/products", "/blog", "/team", "/careers", "/privacy", "/terms",
                                     "/support/faq", "/get-a-quote", "/locations"};
  // 45 links over 15 paths repeat each path three times with freshly drawn text.
  for (int i = 0; i < 45; ++i) {
    p += "<a class=\"nav-link\" href=\"";
    p += kNav[i % std::size(kNav)];
    p += "\">" + words(2) + "</a>";
  }
  p += "</nav></header><main>";
  int section = 0;
  // Stops once 3000 bytes or fewer remain, so the final size is near the target, not exact. Adding
  // 3000 on the left, rather than subtracting it from targetBytes, avoids unsigned wrap-around for
  // tiny targets; those simply get no sections.
  while (p.size() + 3000 < targetBytes) {
    ++section;
    // The modulus keeps the class within the rules c0 to c119 written in the head: section 125
    // uses c5.
    p += "<section class=\"c" + std::to_string(section % 120) + "\"><h2>" + words(4) + "</h2>";
    p += "<svg viewBox=\"0 0 24 24\"><path d=\"M12 2L2 7l10 5 10-5-10-5zm0 13l-10-5v6l10 5 10-5v-6l-10 5z\"/></svg>";
    for (int k = 0; k < 4; ++k) {
      p += "<p>" + words(40);
      // About one paragraph in nine gets this address. Paragraphs of one section can repeat it,
      // while different sections have different ones.
      if (rng() % 9 == 0) p += " Write to sales" + std::to_string(section) + "@acme.com today. ";
      // The last group keeps four digits, 1000 to 9999: section 25 gives 1025, and section 9000
      // wraps to 1000.
      if (rng() % 11 == 0) p += " Call (555) 123-" + std::to_string(1000 + section % 9000) + ". ";
      p += "</p>";
    }
    p += "<ul>";
    for (int k = 0; k < 5; ++k) {
      // Post numbers do not overlap between sections: section 1 links post-5 to post-9 and section
      // 2 starts at post-10.
      p += "<li><a href=\"/blog/post-" + std::to_string(section * 5 + k) + "?utm_source=home\">" +
           words(3) + "</a></li>";
    }
    p += "</ul>";
    if (section % 3 == 0) {
      p += "<script>window.dataLayer=window.dataLayer||[];dataLayer.push({\"event\":\"view\",\"section\":" +
           std::to_string(section) + ",\"items\":[";
      // The last item ends with a comma too, which a JavaScript array literal allows and strict
      // JSON does not.
      for (int k = 0; k < 30; ++k) p += "{\"id\":" + std::to_string(k) + ",\"name\":\"item " + words(2) + "\"},";
      p += "]});</script>";
    }
    if (section % 7 == 0) p += "<!-- section " + std::to_string(section) + " " + words(10) + " -->";
    p += "</section>";
  }
  p += "<form action=\"/contact\" method=\"post\"><input type=\"email\" name=\"email\">"
       "<textarea name=\"message\"></textarea><button>Send</button></form>"
       "<footer><a href=\"https://twitter.com/acme\">X</a><a href=\"https://instagram.com/acme\">IG</a>"
       "<a href=\"https://wa.me/15551234567\">WhatsApp</a><a href=\"mailto:hello@acme.com\">mail</a>"
       "<a href=\"tel:+15551234567\">call</a></footer></main></body></html>";
  return p;
}

template <class Fn>
void runExtract(benchmark::State& state, Fn fn) {
  const std::string page = makePage(static_cast<size_t>(state.range(0)));
  const enricher::Url url = *enricher::ParseURL("https://www.acme.com/");
  // Declared outside the loop so that the last iteration's count can be reported; the input is the
  // same in all of them.
  size_t links = 0;
  for (auto _ : state) {
    enricher::pageSignals s = fn(&url, page, "text/html; charset=utf-8");
    links = s.Links.size();
    benchmark::DoNotOptimize(s);
  }
  // Uses the real page size, because makePage only approximates the requested one.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.counters["links"] = static_cast<double>(links);
}

void BM_ExtractPageSignals(benchmark::State& state) { runExtract(state, enricher::ExtractPageSignals); }
void BM_ExtractPageSignalsByDefinition(benchmark::State& state) {
  runExtract(state, enricher::extractPageSignalsByDefinition);
}

void BM_VisibleText(benchmark::State& state) {
  const std::string page = makePage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(enricher::visibleText(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}

// Bodies of 2 MiB that make one pattern start or almost match everywhere.
// Each should cost about as much as an ordinary page of that size.
const char* const kHostilePieces[] = {"<", "@", "a@", "+", "+1 ", "555 555 ", "x [at] y",
                                      "https://api.whatsapp.com/send?", "href=\"", "<form><textarea>",
                                      "&amp"};

void BM_ExtractHostile(benchmark::State& state) {
  // The argument is an index into kHostilePieces, not a size as in the other benchmarks.
  const std::string_view piece = kHostilePieces[state.range(0)];
  // Whole pieces are appended, so the body can pass 2 MiB by less than one piece: the 3-byte "+1 "
  // ends at 2097153 bytes.
  std::string page;
  while (page.size() < (2u << 20)) page += piece;
  const enricher::Url url = *enricher::ParseURL("https://www.acme.com/contact");
  // No content type is passed, so the parameter's default applies here, unlike in runExtract.
  for (auto _ : state) benchmark::DoNotOptimize(enricher::ExtractPageSignals(&url, page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
  // The benchmark's name shows just the index, so the label tells which piece a row belongs to.
  state.SetLabel(std::string(piece));
}

// Targets are 51200, 512000 and 2097152 bytes. A steady byte rate across them means the time grows
// linearly with page size.
BENCHMARK(BM_ExtractPageSignals)->Arg(50 << 10)->Arg(500 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExtractPageSignalsByDefinition)->Arg(50 << 10)->Arg(500 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);
// DenseRange includes both ends, hence the minus one: the 11 pieces run as arguments 0 to 10.
BENCHMARK(BM_ExtractHostile)->DenseRange(0, std::size(kHostilePieces) - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VisibleText)->Arg(500 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
