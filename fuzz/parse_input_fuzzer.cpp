// Input parsing: the text a user pastes or loads. Differential: the byte
// scan must split where the splitter pattern matches. Properties: the list
// holds unique hosts that are themselves accepted host names, and reading
// the list back gives the same list.

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "enricher/input/normalize.h"
#include "fuzz_check.h"

using fuzzcheck::show;

namespace {

// A listed host normalises to itself. Only one leading "www." is ever
// removed, so "www.www.example.com" lists "www.example.com", which would
// lose its "www." on a second pass: such hosts are not normalised again.
void checkHost(const std::string& host) {
  FUZZ_CHECK(!host.empty() && host.size() <= 253, "listed host has a bad length", show(host));
  FUZZ_CHECK(RE2::FullMatch(host, enricher::hostNamePattern()), "listed host is not a host name",
             show(host));
  if (host.starts_with("www.")) return;
  std::string again;
  bool ok = enricher::NormalizeDomain(host, &again);
  FUZZ_CHECK(ok, "listed host is rejected when normalised again", show(host));
  FUZZ_CHECK(again == host, "listed host normalises to another host", show(host) + " -> " + show(again));
}

// ParseInput by its definition: split at every match of the splitter
// pattern, found by the pattern itself, and normalise every piece.
enricher::ParsedInput parseByDefinition(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  enricher::ParsedInput out;
  std::set<std::string> seen;
  auto take = [&](std::string_view token) {
    std::string host;
    if (!enricher::NormalizeDomain(token, &host)) return;
    if (seen.insert(host).second) {
      out.domains.push_back(host);
    } else {
      ++out.duplicates;
    }
  };
  size_t pos = 0;
  re2::StringPiece sep;
  while (pos <= text.size() &&
         enricher::splitterPattern().Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                                           RE2::UNANCHORED, &sep, 1)) {
    const size_t start = static_cast<size_t>(sep.data() - text.data());
    take(text.substr(pos, start - pos));
    pos = start + sep.size();
  }
  take(text.substr(std::min(pos, text.size())));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const enricher::ParsedInput parsed = enricher::ParseInput(text);
  const enricher::ParsedInput byDefinition = parseByDefinition(text);
  FUZZ_CHECK(parsed.domains == byDefinition.domains && parsed.duplicates == byDefinition.duplicates,
             "ParseInput differs from splitting by the pattern",
             show(parsed.domains) + " " + std::to_string(parsed.duplicates) + "\n-- definition\n" +
                 show(byDefinition.domains) + " " + std::to_string(byDefinition.duplicates));
  std::set<std::string> unique(parsed.domains.begin(), parsed.domains.end());
  FUZZ_CHECK(unique.size() == parsed.domains.size(), "a host is listed twice",
             show(parsed.domains));
  FUZZ_CHECK(parsed.duplicates >= 0, "negative duplicates count", std::to_string(parsed.duplicates));

  std::string joined;
  for (const std::string& host : parsed.domains) {
    checkHost(host);
    joined.append(host).push_back('\n');
  }
  const enricher::ParsedInput again = enricher::ParseInput(joined);
  bool wwwTwice = false;
  for (const std::string& host : parsed.domains) wwwTwice |= host.starts_with("www.");
  if (!wwwTwice) {
    FUZZ_CHECK(again.domains == parsed.domains && again.duplicates == 0,
               "the list read back is another list",
               show(parsed.domains) + " -> " + show(again.domains));
  }

  // The whole text as one token.
  std::string host = "not cleared";
  if (enricher::NormalizeDomain(text, &host)) {
    checkHost(host);
  } else {
    FUZZ_CHECK(host.empty(), "a rejected token leaves a host behind", show(host));
  }
  return 0;
}
