#include "enricher/page/links.h"

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <set>

#include "enricher/page/literal_scan.h"
#include "enricher/text/text.h"

namespace enricher {
namespace {

constexpr size_t npos = std::string_view::npos;

// href values read per page.
constexpr int kMaxLinks = 800;

const RE2& hrefPattern() {
  // A quoted value (either quote closes it) or an unquoted one, which ends
  // at white space or ">"; blanks may stand around the "=".
  static const auto* re = new RE2(R"((?is)href\s*=\s*(?:["']([^"'#][^"']*)["']|([^\s"'#<>`][^\s"'<>`]*)))",
                                  pagePatternOptions());
  return *re;
}

bool isPlainReferenceByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == '!' || c == '$' || c == '&' ||
         c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
         c == '@' || c == '?' || c == ':';
}

bool hasDotSegment(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '.' || (i > 0 && path[i - 1] != '/')) continue;
    size_t j = i + 1;
    if (j < path.size() && path[j] == '.') ++j;
    if (j == path.size() || path[j] == '/') return true;
  }
  return false;
}

// A resolved path as it can be sent: escapes kept as written; a byte that
// no request line may carry unescaped (a blank, a quote, angle brackets and
// braces, the grave accent, any byte above 0x7E) escaped the way browsers
// do, so a link written "/Contact Us.html" is fetched as "/Contact%20Us.html".
std::string requestPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
        c == '}') {
      out.push_back('%');
      out.push_back(kUpperHexDigits[c >> 4]);
      out.push_back(kUpperHexDigits[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool endsUnquotedValue(char c) {
  return isPatternSpace(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// The fast form of the link pattern at a known "href" (any case) at o:
// blanks, "=", blanks, then either a quote, a value that does not begin with
// "#" and holds no quote, and a closing quote of either kind; or an unquoted
// value up to white space, a quote, "<", ">" or "`". Returns the value, or
// nullopt.
std::optional<std::string_view> hrefValueAt(std::string_view body, size_t o, size_t* end) {
  size_t q = o + 4;
  while (q < body.size() && isPatternSpace(body[q])) ++q;
  if (q >= body.size() || body[q] != '=') return std::nullopt;
  ++q;
  while (q < body.size() && isPatternSpace(body[q])) ++q;
  if (q >= body.size()) return std::nullopt;
  if (body[q] == '"' || body[q] == '\'') {
    size_t v = q + 1;
    if (v < body.size() && body[v] != '#' && body[v] != '"' && body[v] != '\'') {
      size_t close = body.find_first_of("\"'", v + 1);
      if (close != npos) {
        *end = close + 1;
        return body.substr(v, close - v);
      }
    }
    return std::nullopt;
  }
  if (body[q] == '#' || endsUnquotedValue(body[q])) return std::nullopt;
  size_t v = q;
  while (q < body.size() && !endsUnquotedValue(body[q])) ++q;
  *end = q;
  return body.substr(v, q - v);
}

}  // namespace

void eachHref(std::string_view body, std::string_view lower, bool fast, const TextRanges& comments,
              const std::function<void(std::string_view)>& fn) {
  if (!fast) {
    int found = 0;
    eachMatch(hrefPattern(), body, std::numeric_limits<int>::max(), wholeText,
              [&](const std::string_view* g) {
                if (found >= kMaxLinks ||
                    inRanges(comments, static_cast<size_t>(g[0].data() - body.data()))) {
                  return;
                }
                ++found;
                fn(g[1].empty() ? g[2] : g[1]);
              });
    return;
  }
  // A link read twice changes nothing for the reader, so repeats of the same
  // text are skipped.
  std::set<std::string_view> seen;
  int found = 0;
  size_t pos = 0;
  while (found < kMaxLinks) {
    size_t o = findLiteral(lower, pos, "href");
    if (o == npos) break;
    size_t end = 0;
    std::optional<std::string_view> value = hrefValueAt(body, o, &end);
    if (!value) {
      pos = o + 1;
      continue;
    }
    pos = end;
    if (inRanges(comments, o)) continue;
    ++found;
    if (seen.insert(*value).second) fn(*value);
  }
}

std::optional<Url> resolvePlainReference(const Url& base, std::string_view ref) {
  if (ref.empty() || ref.starts_with("//")) return std::nullopt;
  if (base.scheme != "http" && base.scheme != "https") return std::nullopt;
  for (unsigned char c : ref) {
    if (!isPlainReferenceByte(c)) return std::nullopt;
  }
  size_t q = ref.find('?');
  std::string_view refPath = ref.substr(0, q);
  if (refPath.empty()) return std::nullopt;
  Url out;
  if (refPath[0] == '/') {
    out.path = refPath;
  } else {
    // A ":" in a relative reference may start a scheme; leave it to the parser.
    if (refPath.find(':') != npos) return std::nullopt;
    if (base.path.find('%') != std::string::npos) return std::nullopt;
    size_t slash = base.path.rfind('/');
    out.path = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
    out.path.append(refPath);
  }
  if (hasDotSegment(out.path)) return std::nullopt;
  out.scheme = base.scheme;
  out.userinfo = base.userinfo;
  out.host = base.host;
  out.port = base.port;
  if (q != npos) {
    out.hasQuery = true;
    out.query = ref.substr(q + 1);
  }
  return out;
}

void SiteLinks::add(const Url& u) {
  int score = scoreInternalLink(u.DecodedPath());
  if (score <= 0) return;
  // The address is kept as the link wrote it, not decoded: the site may
  // know "/Contact%20Us.html" but not "/Contact Us.html", and "/team%2Fabout"
  // is not "/team/about".
  std::string key = u.scheme + "://" + u.HostWithPort() + requestPath(u.path);
  auto [it, inserted] = scores_.try_emplace(std::move(key), score);
  if (!inserted) it->second = std::max(it->second, score);
}

std::vector<std::string> SiteLinks::takeRanked() {
  std::vector<std::pair<std::string, int>> ranked(scores_.begin(), scores_.end());
  scores_.clear();
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first.size() < b.first.size();
  });
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (auto& [key, score] : ranked) out.push_back(std::move(key));
  return out;
}

int scoreInternalLink(std::string_view path) {
  const std::string t = asciiLower(trimASCIISpace(path));
  if (t.empty() || t == "/") return 0;
  static constexpr std::array<std::string_view, 12> kFileEnds = {
      ".pdf", ".jpg", ".jpeg", ".png", ".gif", ".svg", ".webp", ".zip", ".mp4", ".css", ".js", ".xml"};
  for (std::string_view e : kFileEnds) {
    if (t.ends_with(e)) return 0;
  }
  if (std::count(t.begin(), t.end(), '/') > 4 || t.size() > 80) return 0;
  // Every keyword begins with "/", and t holds at most four of them: a
  // keyword occurs in t only at one of those positions.
  size_t slashes[4];
  size_t nslash = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '/') slashes[nslash++] = i;
  }
  auto occurs = [&](std::string_view k) {
    for (size_t i = 0; i < nslash; ++i) {
      if (t.compare(slashes[i], k.size(), k) == 0) return true;
    }
    return false;
  };
  bool follows[256] = {};
  for (size_t i = 0; i < nslash; ++i) {
    if (slashes[i] + 1 < t.size()) follows[static_cast<unsigned char>(t[slashes[i] + 1])] = true;
  }
  auto tiered = [&](std::initializer_list<std::string_view> keys, int exact, int inside) {
    for (std::string_view k : keys) {
      if (!follows[static_cast<unsigned char>(k[1])]) continue;  // k occurs nowhere in t
      if (t == k || t.ends_with(k) ||
          (t.size() > k.size() && t.starts_with(k) && t[k.size()] == '/')) {
        return exact;
      }
      if (occurs(k)) return inside;
    }
    return 0;
  };
  int s = tiered({"/contact", "/contact-us", "/contactus", "/get-in-touch", "/kontakt", "/contacto",
                  "/nous-contacter", "/contatti", "/quote", "/request-quote", "/get-a-quote", "/book",
                  "/demo", "/inquiry", "/enquiry"},
                 100, 85);
  if (s > 0) return s;
  s = tiered({"/about", "/about-us", "/aboutus", "/team", "/our-team", "/company", "/support",
              "/help", "/imprint", "/impressum", "/chi-siamo", "/sobre", "/uber-uns"},
             70, 55);
  if (s > 0) return s;
  for (std::string_view k : {"/legal", "/privacy", "/terms", "/locations", "/offices"}) {
    if (t == k || (t.size() > k.size() && t.starts_with(k) && t[k.size()] == '/')) return 30;
  }
  return 0;
}

}  // namespace enricher
