#include "enricher/input/normalize.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_set>

#include "enricher/text/url.h"

namespace enricher {
namespace {

constexpr std::string_view kEdgePunctuation = ".,;:!?\"'<>()[]{}";

const std::unordered_set<std::string_view>& fileExtensions() {
  static const std::unordered_set<std::string_view> set = {
      "png", "jpg",  "jpeg", "gif", "svg",  "webp", "ico", "css",  "js",   "mjs",
      "map", "woff", "woff2", "ttf", "eot", "otf",  "pdf", "zip",  "tar",  "gz",
      "rar", "7z",   "mp3",  "mp4", "avi",  "mov",  "wav", "exe",  "dll",  "msi",
      "txt", "csv",  "tsv",  "xml", "json", "yaml", "yml", "html", "htm",  "php",
      "asp", "aspx", "jsp",  "doc", "docx", "xls",  "xlsx", "ppt", "pptx"};
  return set;
}

// The address without its port when that port is all digits but out of the
// 16-bit range, which the URL parser refuses; the port is dropped anyway, so
// the host still counts. nullopt when there is no such port.
std::optional<std::string> withoutOversizedPort(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  start += 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = authority.substr(colon + 1);
  if (port.size() <= 5 && (port.size() < 5 || port <= "65535")) return std::nullopt;
  if (authority.find(']', colon) != std::string_view::npos) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string out(url.substr(0, start + colon));
  out.append(url.substr(end));
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

RE2::Options bytePatternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& splitterPattern() {
  static const RE2 re(R"([\s,;\t"'<>()\[\]{}|]+)", bytePatternOptions());
  return re;
}

const RE2& hostNamePattern() {
  static const RE2 re(R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$)",
                      bytePatternOptions());
  return re;
}

const RE2& topLevelLabelPattern() {
  static const RE2 re(R"(^(?:[a-z]{2,24}|xn--[a-z0-9]{2,59})$)", bytePatternOptions());
  return re;
}

bool isFileExtension(std::string_view label) { return fileExtensions().count(label) > 0; }

bool NormalizeDomain(std::string_view token, std::string* host) {
  host->clear();
  std::string_view t = trimUnicodeSpace(token);
  if (t.empty()) return false;
  t = trimChars(t, kEdgePunctuation);
  if (t.empty()) return false;

  bool hasScheme = t.find("://") != std::string_view::npos;
  size_t at = t.rfind('@');
  if (at != std::string_view::npos && at != 0 && !hasScheme) t = t.substr(at + 1);

  std::string candidate;
  if (hasScheme) {
    std::optional<Url> u = ParseURL(t);
    if (!u) {
      if (std::optional<std::string> shorter = withoutOversizedPort(t)) u = ParseURL(*shorter);
    }
    if (!u || u->host.empty()) return false;
    candidate = u->HostWithPort();
  } else if (startsWithLowerASCII(t, "mailto:")) {
    candidate = std::string(t.substr(7));
  } else {
    candidate = std::string(t.substr(0, t.find_first_of("/?#")));
  }

  std::string h, port;
  if (SplitHostPort(candidate, &h, &port)) {
    candidate = h;
  } else if (candidate.size() > 1 && candidate.find(':', 1) != std::string::npos &&
             candidate.find(']') == std::string::npos) {
    candidate.resize(candidate.rfind(':'));
  }

  std::string_view c = trimUnicodeSpace(candidate);
  std::string out(c);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (out.compare(0, 4, "www.") == 0) out.erase(0, 4);

  if (out.empty() || out.size() > 253) return false;
  if (IsIPAddress(out)) return false;
  if (!RE2::FullMatch(out, hostNamePattern())) return false;
  std::string_view last = std::string_view(out).substr(out.rfind('.') + 1);
  if (!RE2::FullMatch(last, topLevelLabelPattern()) || isFileExtension(last)) return false;
  if (out == "localhost.localdomain" || endsWith(out, ".local") || endsWith(out, ".internal")) {
    return false;
  }
  *host = std::move(out);
  return true;
}

namespace {

// The splitter is a run of single-byte characters, so which bytes it matches
// can be read off the compiled pattern once; splitting is then one byte scan
// instead of a regex search per token.
const std::array<bool, 256>& splitterBytes() {
  static const std::array<bool, 256> table = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; ++b) {
      char c = static_cast<char>(b);
      t[b] = RE2::FullMatch(re2::StringPiece(&c, 1), splitterPattern());
    }
    return t;
  }();
  return table;
}

}  // namespace

ParsedInput ParseInput(std::string_view text) {
  static constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  if (text.substr(0, kBOM.size()) == kBOM) text.remove_prefix(kBOM.size());

  ParsedInput result;
  // The hosts seen so far, as positions in result.domains rather than copies
  // of them: a list of millions of names would otherwise be held twice.
  const std::vector<std::string>& list = result.domains;
  auto hashAt = [&list](size_t i) { return std::hash<std::string>()(list[i]); };
  auto sameAt = [&list](size_t a, size_t b) { return list[a] == list[b]; };
  std::unordered_set<size_t, decltype(hashAt), decltype(sameAt)> seen(16, hashAt, sameAt);
  const std::array<bool, 256>& isSep = splitterBytes();
  std::string host;
  size_t pos = 0;
  const size_t n = text.size();
  while (true) {
    size_t end = pos;
    while (end < n && !isSep[static_cast<unsigned char>(text[end])]) ++end;
    if (NormalizeDomain(text.substr(pos, end - pos), &host)) {
      result.domains.push_back(host);
      if (!seen.insert(result.domains.size() - 1).second) {
        result.domains.pop_back();
        ++result.duplicates;
      }
    } else if (end > pos) {
      ++result.rejected;
      if (result.firstRejected.size() < kRejectedSample) result.firstRejected.emplace_back(text.substr(pos, end - pos));
    }
    if (end == n) break;
    pos = end;
    while (pos < n && isSep[static_cast<unsigned char>(text[pos])]) ++pos;
  }
  return result;
}

}  // namespace enricher
