// The character-reference decoder, in both contexts, against a reference
// written straight from the HTML standard's rules: the longest name of the
// table that the text continues with, looked up for every length. Also: appendDecodedHTML appends exactly what decodeHTMLEntities
// returns, and text without "&" comes back unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "enricher/text/htmlentities.h"
#include "enricher/text/text.h"
#include "fuzz_check.h"

using enricher::HTMLContext;
using fuzzcheck::show;

namespace {

// The included table is made of this type, so the declaration has to come before the include. A
// name keeps its closing ";" when it has one, and reference() tells the two kinds apart by that.
struct NamedReference {
  std::string_view name;  // without "&"
  std::string_view text;  // UTF-8
};

#include "enricher/text/htmlentities_table.inc"

bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Gives -1 for anything that is not a digit of the chosen base, which is what ends the digit loop
// in reference(). Letters count only when hex is set.
int digitValue(unsigned char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Zero, surrogates and values past the last code point become U+FFFD. Values 0x80 to 0x9F go
// through the table: 0x80 takes entry 0 and gives U+20AC, while 0x81 maps to itself.
char32_t numericValue(uint64_t v) {
  static constexpr char32_t kC1[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178,
  };
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
  if (v >= 0x80 && v <= 0x9F) return kC1[v - 0x80];
  return static_cast<char32_t>(v);
}

// Built on the first call and never freed. Keys and values point into kNamedReferences instead of
// copying it, so that table has to outlive the map.
const std::unordered_map<std::string_view, const NamedReference*>& names() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, const NamedReference*>();
    for (const NamedReference& r : kNamedReferences) (*m)[r.name] = &r;
    return m;
  }();
  return *map;
}

std::string reference(std::string_view text, HTMLContext context) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i + 1;
    if (j < text.size() && text[j] == '#') {
      ++j;
      const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
      if (hex) ++j;
      uint64_t v = 0;
      const size_t start = j;
      while (j < text.size() && digitValue(static_cast<unsigned char>(text[j]), hex) >= 0) {
        // The cap keeps a long run of digits from wrapping around to a valid code point. It is far
        // above 0x10FFFF, so a capped value still ends as U+FFFD, and the cap times 16 plus 15
        // fits easily in 64 bits.
        v = std::min<uint64_t>(v * (hex ? 16 : 10) + digitValue(static_cast<unsigned char>(text[j]), hex),
                               0x7FFFFFFF);
        ++j;
      }
      // With no digits, as in "&#;" or "&#xg", only the "&" is written and i moves one byte, so
      // the following rounds copy the rest as plain text.
      if (j == start) {
        out.push_back('&');
        ++i;
        continue;
      }
      // The ";" is optional and is swallowed when present: "&#65;" and "&#65" both give "A".
      if (j < text.size() && text[j] == ';') ++j;
      enricher::appendUTF8(numericValue(v), &out);
      i = j;
      continue;
    }
    // The longest name of the table that the text continues with, whatever
    // bytes follow it.
    const NamedReference* best = nullptr;
    // Lengths are tried from long to short and the first hit ends the loop, so "&notin;" is found
    // whole before the shorter "not" is tried. j is at most text.size(), so the subtraction cannot
    // wrap.
    for (size_t len = std::min(text.size() - j, kLongestEntityName); len > 0 && !best; --len) {
      auto it = names().find(text.substr(j, len));
      if (it != names().end()) best = it->second;
    }
    if (best == nullptr) {
      out.push_back('&');
      ++i;
      continue;
    }
    const size_t next = j + best->name.size();
    // In an attribute, a name without ";" stays literal when "=" or an alphanumeric follows, which
    // keeps query strings intact: "&copy=1" is unchanged there but decodes in text. A name at the
    // very end of the input is decoded in both contexts.
    if (context == HTMLContext::kAttribute && !best->name.ends_with(';') && next < text.size() &&
        (text[next] == '=' || isAlnum(static_cast<unsigned char>(text[next])))) {
      out.push_back('&');
      ++i;
      continue;
    }
    out.append(best->text);
    i = next;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (HTMLContext context : {HTMLContext::kText, HTMLContext::kAttribute}) {
    const std::string got = enricher::decodeHTMLEntities(text, context);
    const std::string want = reference(text, context);
    FUZZ_CHECK(got == want, "decodeHTMLEntities differs from the reference",
               std::string(context == HTMLContext::kText ? "text" : "attribute") + " context\n" +
                   show(text) + "\n  got " + show(got) + "\n want " + show(want));
    // Starting from a non-empty string shows whether existing output is kept; an empty one would
    // not tell appending from overwriting.
    std::string appended = "prefix";
    enricher::appendDecodedHTML(text, &appended, context);
    FUZZ_CHECK(appended == "prefix" + got, "appendDecodedHTML differs from decodeHTMLEntities",
               show(text));
    if (text.find('&') == std::string_view::npos) {
      FUZZ_CHECK(got == text, "text without references changed", show(text));
    }
  }
  return 0;
}
