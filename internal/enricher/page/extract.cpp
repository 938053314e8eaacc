#include "enricher/page/extract.h"
#include "enricher/page/extract_test_util.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "enricher/text/htmlentities.h"
#include "enricher/input/normalize.h"

namespace enricher {
namespace {

constexpr size_t npos = std::string_view::npos;

// Match caps per page.
constexpr int kMaxJSONLD = 10;
constexpr int kMaxLinks = 800;
constexpr int kMaxEmails = 200;
constexpr int kMaxObfuscatedEmails = 50;
constexpr int kMaxPhones = 100;
constexpr int kMaxChatLinks = 20;
constexpr int kMaxForms = 25;

// JSON-LD nodes nested deeper than this are not walked.
constexpr int kMaxJSONLDDepth = 64;

struct PagePatterns {
  RE2 element, comment, tag, space;
  RE2 title, descName, descContent, siteProp, siteContent, lang, jsonld, link, form;
  RE2 email, obfuscatedEmail, intlPhone, naPhone, whatsapp, telegram;

  static RE2::Options options() {
    RE2::Options o = bytePatternOptions();
    // The counted repetitions of the contact patterns make big automata;
    // room for them keeps the DFA from falling back to the slow NFA.
    o.set_max_mem(64 << 20);
    return o;
  }

  PagePatterns()
      : element(R"((?is)<(script|style|svg|noscript|template)\b[^>]*>.*?</(script|style|svg|noscript|template)>)",
                options()),
        comment(R"((?s)<!--.*?-->)", options()),
        tag(R"(<[^>]+>)", options()),
        space(R"(\s+)", options()),
        title(R"((?is)<title[^>]*>(.*?)</title>)", options()),
        descName(R"((?is)<meta[^>]+name=["']description["'][^>]+content=["']([^"']+)["'])", options()),
        descContent(R"((?is)<meta[^>]+content=["']([^"']+)["'][^>]+name=["']description["'])", options()),
        siteProp(R"((?is)<meta[^>]+property=["']og:site_name["'][^>]+content=["']([^"']+)["'])", options()),
        siteContent(R"((?is)<meta[^>]+content=["']([^"']+)["'][^>]+property=["']og:site_name["'])", options()),
        lang(R"((?is)<html[^>]+lang=["']([a-zA-Z]{2,8}(?:-[a-zA-Z0-9]{2,8})?)["'])", options()),
        // Sites also write the type unquoted.
        jsonld(R"((?is)<script[^>]+type=["']?application/ld\+json["']?[^>]*>(.*?)<\/script>)", options()),
        link(R"((?is)href=["']([^"'#][^"']*)["'])", options()),
        form(R"((?is)<form\b([^>]*)>(.*?)</form>)", options()),
        email(R"((?i)\b[a-z0-9._%+\-]{1,64}@[a-z0-9.\-]{1,253}\.[a-z]{2,24}\b)", options()),
        obfuscatedEmail(
            R"((?i)\b([a-z0-9._%+\-]{1,64})\s*(?:\[at\]|\(at\)|\{at\})\s*([a-z0-9.\-]{1,200})\s*(?:\[dot\]|\(dot\)|\{dot\})\s*([a-z]{2,24})\b)",
            options()),
        intlPhone(
            R"((?:^|[\s(>:,;|])(\+[1-9][0-9]{0,2}[\s.\-()]{0,3}(?:[0-9][\s.\-()]{0,2}){6,13}[0-9])(?:$|[\s)<.,;|]))",
            options()),
        naPhone(
            R"((?:^|[\s(>:,;|])(\(?(?:[2-9][0-9]{2})\)?[\s.\-]+[0-9]{3}[\s.\-]+[0-9]{4})(?:$|[\s)<.,;|]))",
            options()),
        whatsapp(
            R"((?i)https?://(?:wa\.me/[0-9]{7,16}|api\.whatsapp\.com/send\?[^"'\s<>]*phone=[0-9+]{7,16}[^"'\s<>]*|chat\.whatsapp\.com/[A-Za-z0-9]{10,40}))",
            options()),
        telegram(R"((?i)https?://(?:t\.me|telegram\.me)/([A-Za-z0-9_]{4,40}))", options()) {}
};

const PagePatterns& pagePatterns() {
  static const auto* p = new PagePatterns();
  return *p;
}

// ---------------------------------------------------------------------------
// Finding matches. Every pattern is applied as a scan for its leftmost
// non-overlapping matches, in order, up to a cap. The definition scans the
// whole text with the pattern. The fast path first jumps to where a match can
// begin: every pattern here either starts with a fixed text (found with a
// substring search in the lower-cased body) or contains a byte ("@", "+")
// within a known distance of its start. Each jump is chosen so that no match
// can begin before it, so both scans give the same matches.

// Where to run the pattern next for a scan position.
struct Probe {
  size_t from = npos;  // npos: no match can follow
  size_t to = npos;    // end of the searched window (npos: to the end)
  bool anchored = false;
  // A match found starting after this position is not trusted (its window may
  // have cut it short); the scan then goes on from retry.
  size_t trustUpTo = npos;
  size_t retry = npos;  // where to go on when nothing (trusted) is found here
  // The pattern has no "^", "$" or "\\b": the window can be handed over as
  // the whole text, which lets the engine take its paths for short texts.
  bool local = false;
};

// Failed probes of one scan before the plain scan takes over.
constexpr int kMaxFailedProbes = 256;

template <class ProbeFn, class Fn>
void eachMatch(const RE2& re, std::string_view text, int cap, ProbeFn probe, Fn fn) {
  constexpr int kGroups = 4;
  re2::StringPiece sp[kGroups];
  std::string_view g[kGroups];
  const int ngroups = std::min(kGroups, re.NumberOfCapturingGroups() + 1);
  size_t pos = 0;
  int found = 0;
  int failedProbes = 0;
  size_t failedBytes = 0;  // an anchored try may read up to the end of the text
  while (found < cap && pos <= text.size()) {
    Probe p = probe(pos);
    if (p.from == npos) return;
    // Failed tries (anchored, or in a window) each cost a scan; on hostile
    // input (megabytes of "@", or of a chat link's start that never
    // completes) they would add up to many passes over the text. After
    // many of them, or once they have covered as many bytes as the text
    // holds, one ordinary scan of the rest takes over, which is linear.
    if (p.retry != npos && (failedProbes > kMaxFailedProbes || failedBytes > text.size())) {
      p = Probe{p.from};
    }
    const size_t to = p.to == npos ? text.size() : std::min(p.to, text.size());
    const RE2::Anchor anchor = p.anchored ? RE2::ANCHOR_START : RE2::UNANCHORED;
    bool ok = p.local && p.from <= to
                  ? re.Match(re2::StringPiece(text.data() + p.from, to - p.from), 0, to - p.from,
                             anchor, sp, ngroups)
                  : re.Match(re2::StringPiece(text.data(), text.size()), p.from, to, anchor, sp,
                             ngroups);
    for (int i = 0; ok && i < ngroups; ++i) g[i] = std::string_view(sp[i].data(), sp[i].size());
    size_t start = ok ? static_cast<size_t>(g[0].data() - text.data()) : npos;
    if (!ok || (p.trustUpTo != npos && start > p.trustUpTo)) {
      ++failedProbes;
      failedBytes += to > p.from ? to - p.from : 0;
      if (p.retry == npos) return;
      pos = p.retry;
      continue;
    }
    fn(g);
    ++found;
    size_t end = start + g[0].size();
    pos = end > start ? end : end + 1;
  }
}

// The plain definition: search the rest of the text.
Probe wholeText(size_t pos) { return Probe{pos}; }

// The first occurrence of needle (at least 2 bytes) in text at or after pos.
// Candidates are the positions where both the needle's first and its last
// byte sit at the right distance, tested 16 at a time; only those are
// compared in full. Much faster than a general search on page text, where
// the first byte of a needle such as "<" or "h" is common.
size_t findLiteral(std::string_view text, size_t pos, std::string_view needle) {
  const size_t m = needle.size();
  if (pos >= text.size() || text.size() - pos < m || m < 2) {
    if (m == 0 || pos >= text.size()) return m == 0 && pos <= text.size() ? pos : npos;
    return text.find(needle, pos);
  }
  const char* base = text.data();
  const size_t lastStart = text.size() - m;  // last position a match can start
  size_t i = pos;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  for (; i + 16 <= lastStart + 1; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + m - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(base + i + bit + 1, needle.data() + 1, m - 2) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= lastStart; ++i) {
    if (base[i] == needle[0] && std::memcmp(base + i + 1, needle.data() + 1, m - 1) == 0) return i;
  }
  return npos;
}

// Occurrences of a lower-case literal in the lower-cased text, found with one
// forward search each.
class LiteralCursor {
 public:
  LiteralCursor(std::string_view lower, std::string_view literal) : lower_(lower), lit_(literal) {}
  // The first occurrence at or after pos, or npos.
  size_t next(size_t pos) {
    if (next_ == npos && done_) return npos;
    if (!started_ || (next_ != npos && next_ < pos)) {
      started_ = true;
      next_ = search(pos);
      if (next_ == npos) done_ = true;
    }
    return next_;
  }

 private:
  size_t search(size_t pos) const {
    return findLiteral(lower_, pos, lit_);
  }

  std::string_view lower_;
  std::string_view lit_;
  size_t next_ = npos;
  bool started_ = false;
  bool done_ = false;
};

size_t findByte(std::string_view text, size_t pos, char c) {
  if (pos >= text.size()) return npos;
  const void* hit = std::memchr(text.data() + pos, c, text.size() - pos);
  return hit == nullptr ? npos : static_cast<const char*>(hit) - text.data();
}

bool containsLiteral(std::string_view lower, std::string_view literal) {
  return findLiteral(lower, 0, literal) != npos;
}

// ---------------------------------------------------------------------------
// Visible text, one hand-written pass per replacement; each does what its
// pattern (element, comment, tag) does under leftmost-first matching.

bool isWordByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool startsWithLower(std::string_view text, size_t pos, std::string_view lowerLit) {
  if (text.size() - pos < lowerLit.size()) return false;
  for (size_t i = 0; i < lowerLit.size(); ++i) {
    if (lowerByte(text[pos + i]) != lowerLit[i]) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 5> kHiddenElements = {"script", "style", "svg", "noscript",
                                                             "template"};

// Length of the hidden-element name that follows "<" at text[p] (with a word
// boundary after it), or 0.
size_t hiddenElementAt(std::string_view text, size_t p) {
  for (std::string_view name : kHiddenElements) {
    if (startsWithLower(text, p + 1, name)) {
      size_t after = p + 1 + name.size();
      if (after == text.size() || !isWordByte(static_cast<unsigned char>(text[after]))) {
        return name.size();
      }
    }
  }
  return 0;
}

// End of the first closing tag of any hidden element at or after pos, or npos.
size_t hiddenCloseEnd(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    size_t at = findLiteral(text, pos, "</");
    if (at == npos) return npos;
    for (std::string_view name : kHiddenElements) {
      size_t close = at + 2 + name.size();
      if (startsWithLower(text, at + 2, name) && close < text.size() && text[close] == '>') {
        return close + 1;
      }
    }
    pos = at + 2;
  }
  return npos;
}

// Replaces hidden elements (script, style, svg, noscript, template) by blanks.
// Returns false, leaving *out alone, when there are none.
bool stripHiddenElements(std::string_view text, std::string* out) {
  size_t copied = 0;
  size_t p = 0;
  bool any = false;
  while ((p = findByte(text, p, '<')) != npos) {
    size_t nameLen = hiddenElementAt(text, p);
    if (nameLen == 0) {
      ++p;
      continue;
    }
    size_t gt = findByte(text, p + 1 + nameLen, '>');
    if (gt == npos) break;  // no later element can close its start tag either
    size_t end = hiddenCloseEnd(text, gt + 1);
    if (end == npos) break;  // nor find a closing tag after its start tag
    if (!any) out->reserve(text.size());
    any = true;
    out->append(text.substr(copied, p - copied));
    out->push_back(' ');
    copied = p = end;
  }
  if (any) out->append(text.substr(copied));
  return any;
}

bool stripComments(std::string_view text, std::string* out) {
  size_t copied = 0;
  size_t p = 0;
  bool any = false;
  while (p < text.size()) {
    size_t at = findLiteral(text, p, "<!--");
    if (at == npos) break;
    size_t close = findLiteral(text, at + 4, "-->");
    if (close == npos) break;
    size_t end = close + 3;
    if (!any) out->reserve(text.size());
    any = true;
    out->append(text.substr(copied, at - copied));
    out->push_back(' ');
    copied = p = end;
  }
  if (any) out->append(text.substr(copied));
  return any;
}

// Replaces every tag ("<" up to the next ">", at least one byte between) by a
// blank, appending the result to *out.
void stripTags(std::string_view text, std::string* out) {
  out->reserve(out->size() + text.size());
  size_t copied = 0;
  size_t p = 0;
  while ((p = findByte(text, p, '<')) != npos) {
    size_t gt = findByte(text, p + 1, '>');
    if (gt == npos) break;
    if (gt == p + 1) {
      ++p;
      continue;
    }
    out->append(text.substr(copied, p - copied));
    out->push_back(' ');
    copied = p = gt + 1;
  }
  out->append(text.substr(copied));
}

std::string visibleTextFast(std::string_view body) {
  std::string noElements, noComments, noTags;
  std::string_view cur = body;
  if (stripHiddenElements(cur, &noElements)) cur = noElements;
  if (stripComments(cur, &noComments)) cur = noComments;
  stripTags(cur, &noTags);
  if (noTags.find('&') == std::string::npos) return noTags;
  return decodeHTMLEntities(noTags);
}

std::string visibleTextByDefinition(std::string_view body) {
  const PagePatterns& pp = pagePatterns();
  std::string s(body);
  RE2::GlobalReplace(&s, pp.element, " ");
  RE2::GlobalReplace(&s, pp.comment, " ");
  RE2::GlobalReplace(&s, pp.tag, " ");
  return decodeHTMLEntities(s);
}

bool isPhoneRunByte(char c) {
  return (c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' ||
         c == '.' || c == '-' || c == '(' || c == ')';
}

// The first ASCII digit at or after pos, or npos.
size_t findDigit(std::string_view text, size_t pos) {
  const char* base = text.data();
  size_t i = pos;
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  for (; i + 16 <= text.size(); i += 16) {
    __m128i x = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i)), zero);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, nine), x)));
    if (mask != 0) return i + static_cast<unsigned>(__builtin_ctz(mask));
  }
#endif
  for (; i < text.size(); ++i) {
    if (base[i] >= '0' && base[i] <= '9') return i;
  }
  return npos;
}

// Whether the text holds "[at]", "(at)" or "{at}" in any letter case (any
// opening and closing bracket), without which the obfuscated-address pattern
// cannot match.
bool hasObfuscatedAt(std::string_view text) {
  auto at = [&](size_t i) {  // text[i..i+3] is a bracketed "at"
    char open = text[i], close = text[i + 3];
    return (open == '[' || open == '(' || open == '{') && lowerByte(text[i + 1]) == 'a' &&
           lowerByte(text[i + 2]) == 't' && (close == ']' || close == ')' || close == '}');
  };
  if (text.size() < 4) return false;
  size_t i = 0;
#if defined(__SSE2__)
  const char* base = text.data();
  const __m128i lowerBit = _mm_set1_epi8(0x20);
  for (; i + 16 + 3 <= text.size(); i += 16) {
    __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + 1)), lowerBit);
    __m128i t = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + 2)), lowerBit);
    __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8('a')), _mm_cmpeq_epi8(t, _mm_set1_epi8('t')));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      if (at(i + static_cast<unsigned>(__builtin_ctz(mask)))) return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + 4 <= text.size(); ++i) {
    if (at(i)) return true;
  }
  return false;
}

// The text the phone patterns read: the no-break spaces that pages put
// between a number's groups (U+00A0, and U+202F of French typography, in
// UTF-8) become blanks. Returns false, leaving *out alone, when there are
// none.
bool blankNoBreakSpaces(std::string_view text, std::string* out) {
  bool any = false;
  std::string pass;
  for (std::string_view nbsp : {std::string_view("\xC2\xA0"), std::string_view("\xE2\x80\xAF")}) {
    size_t at = findLiteral(text, 0, nbsp);
    if (at == npos) continue;
    pass.clear();
    pass.reserve(text.size());
    size_t copied = 0;
    for (; at != npos; at = findLiteral(text, copied, nbsp)) {
      pass.append(text.substr(copied, at - copied));
      pass.push_back(' ');
      copied = at + nbsp.size();
    }
    pass.append(text.substr(copied));
    out->swap(pass);
    text = *out;
    any = true;
  }
  return any;
}

// ---------------------------------------------------------------------------

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string percentDecodedOrRaw(std::string_view s) {
  std::optional<std::string> d = PercentDecode(s, false);
  return d ? std::move(*d) : std::string(s);
}

bool isWhatsAppHost(std::string_view h) {
  return h == kWhatsAppShortHost || h == kWhatsAppAPIHost || h == kWhatsAppGroupHost;
}
bool isTelegramHost(std::string_view h) { return h == kTelegramShortHost || h == kTelegramLongHost; }

// The contact-form decision on a body and its lower-cased copy.
bool contactFormIn(std::string_view body, std::string_view lower, std::string_view path,
                   bool fast) {
  const std::string lpath = asciiLower(path);
  const bool pathHint =
      containsAny(lpath, {"contact", "quote", "inquiry", "enquiry", "book", "demo", "kontakt",
                          "contacto", "support", "get-in-touch"});
  bool found = false;
  LiteralCursor forms(lower, "<form");
  auto probe = [&](size_t pos) {
    if (!fast) return wholeText(pos);
    return Probe{forms.next(pos)};
  };
  const char* base = body.data();
  eachMatch(pagePatterns().form, body, kMaxForms, probe, [&](const std::string_view* g) {
    if (found) return;
    std::string_view attrs = lower.substr(g[1].data() - base, g[1].size());
    std::string_view inner = lower.substr(g[2].data() - base, g[2].size());
    if (containsAny(attrs, {"role=\"search\"", "search-form", "login"}) ||
        containsAny(inner, {"type=\"password\"", "type='password'"})) {
      return;
    }
    bool emailField =
        containsAny(inner, {"type=\"email\"", "type='email'", "name=\"email\"", "name='email'"});
    bool messageWord =
        containsAny(inner, {"message", "inquiry", "enquiry", "quote", "subject", "comment"});
    if (inner.find("<textarea") != std::string_view::npos) {
      found = emailField || messageWord || pathHint;
    } else {
      found = pathHint && emailField && messageWord;
    }
  });
  if (found) return true;
  if (!pathHint) return false;
  return containsAny(lower, {"hbspt.forms.create", "wpcf7-form", "typeform.com", "jotform.com"});
}


// The block with the departures from JSON that sites ship in JSON-LD
// repaired, for a second parse after the first failed: "//" and "/* */"
// comments (a leading comment line, or "//<![CDATA[" wrappers), a raw line
// break, tab or other control byte inside a string, a comma before a closing
// bracket, and a block wrapped whole in "<![CDATA[ ... ]]>" or
// "<!-- ... -->". Strings are otherwise copied byte for byte; text that is
// still not JSON fails the second parse too.
std::string repairedJSONLD(std::string_view block) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(block.size());
  bool inString = false;
  for (size_t i = 0; i < block.size(); ++i) {
    const char c = block[i];
    if (inString) {
      if (c == '\\' && i + 1 < block.size()) {
        out.push_back(c);
        out.push_back(block[++i]);
      } else if (static_cast<unsigned char>(c) < 0x20) {
        switch (c) {
          case '\n': out.append("\\n"); break;
          case '\r': out.append("\\r"); break;
          case '\t': out.append("\\t"); break;
          default:
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
      } else {
        if (c == '"') inString = false;
        out.push_back(c);
      }
      continue;
    }
    if (c == '/' && i + 1 < block.size() && block[i + 1] == '/') {
      size_t eol = block.find_first_of("\r\n", i);
      if (eol == npos) break;
      i = eol - 1;  // the line break stays
      continue;
    }
    if (c == '/' && i + 1 < block.size() && block[i + 1] == '*') {
      size_t close = block.find("*/", i + 2);
      if (close == npos) break;
      out.push_back(' ');
      i = close + 1;
      continue;
    }
    if (c == '}' || c == ']') {
      // Outside a string the last byte written that is not white space is
      // structure: a string always ends in its closing quote. Only a comma
      // after a value goes ("[,]" and ",,}" stay broken).
      size_t last = out.find_last_not_of(" \t\r\n");
      if (last != std::string::npos && last > 0 && out[last] == ',') {
        size_t before = out.find_last_not_of(" \t\r\n", last - 1);
        if (before != std::string::npos &&
            std::string_view("[{,:").find(out[before]) == std::string_view::npos) {
          out.erase(last, 1);
        }
      }
    }
    if (c == '"') inString = true;
    out.push_back(c);
  }
  for (std::string_view inner = trimASCIISpace(out);;) {
    if (inner.starts_with("<![CDATA[") && inner.ends_with("]]>") && inner.size() >= 12) {
      inner = trimASCIISpace(inner.substr(9, inner.size() - 12));
    } else if (inner.starts_with("<!--") && inner.ends_with("-->") && inner.size() >= 7) {
      inner = trimASCIISpace(inner.substr(4, inner.size() - 7));
    } else {
      return std::string(inner);
    }
  }
}

// A parse that keeps only what walkJSONLD reads: a node at the deepest
// walked level still has its members and its "sameAs" elements read, two
// levels further down; everything below is dropped as it is parsed. So a
// block of a million "[" costs about as much memory as its text, not a
// tree of a million arrays.
const nlohmann::json::parser_callback_t& keepWalkedDepth() {
  static const auto* keep = new nlohmann::json::parser_callback_t(
      [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= kMaxJSONLDDepth + 2; });
  return *keep;
}

void walkJSONLDAt(const nlohmann::json& v, int depth, std::string& company,
                  const StringIntake& emailIntake, const StringIntake& phoneIntake,
                  std::set<std::string>& socials) {
  if (depth > kMaxJSONLDDepth) return;
  if (v.is_array()) {
    for (const auto& e : v) walkJSONLDAt(e, depth + 1, company, emailIntake, phoneIntake, socials);
    return;
  }
  if (!v.is_object()) return;
  if (company.empty()) {
    auto t = v.find("@type");
    std::string type = (t != v.end() && t->is_string()) ? asciiLower(t->get_ref<const std::string&>()) : "";
    if (containsAny(type, {"organization", "localbusiness", "corporation", "store"})) {
      auto name = v.find("name");
      if (name != v.end() && name->is_string() &&
          trimASCIISpace(name->get_ref<const std::string&>()).size() >= 2) {
        company = cleanText(name->get_ref<const std::string&>(), 100);
      }
    }
  }
  if (auto e = v.find("email"); e != v.end() && e->is_string()) {
    emailIntake(e->get_ref<const std::string&>());
  }
  if (auto t = v.find("telephone"); t != v.end() && t->is_string()) {
    phoneIntake(t->get_ref<const std::string&>());
  }
  if (auto same = v.find("sameAs"); same != v.end() && same->is_array()) {
    for (const auto& s : *same) {
      if (!s.is_string()) continue;
      if (std::optional<Url> u = ParseURL(s.get_ref<const std::string&>())) {
        std::string social = cleanSocial(*u);
        if (!social.empty()) socials.insert(std::move(social));
      }
    }
  }
  for (const auto& member : v) {
    walkJSONLDAt(member, depth + 1, company, emailIntake, phoneIntake, socials);
  }
}

// Resolves the most common references, a plain absolute path or a plain
// relative path with an optional query ("/about", "team?x=1"), without the
// general parser. nullopt for everything else (schemes, authorities, dot
// segments, escapes, bytes that an address would need escaped), which then
// takes the general path; the result is the same either way.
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

// A resolved path as it can be sent: escapes kept as written; a byte that
// no request line may carry unescaped (a blank, a quote, angle brackets and
// braces, the grave accent, any byte above 0x7E) escaped the way browsers
// do, so a link written "/Contact Us.html" is fetched as "/Contact%20Us.html".
std::string requestPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
        c == '}') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Everything one call works on.
class PageReader {
 public:
  PageReader(const Url* pageURL, std::string_view body, bool fast)
      : url_(pageURL), body_(body), fast_(fast), pp_(pagePatterns()) {
    if (fast_) {
      lowerStore_ = asciiLower(body);
      lower_ = lowerStore_;
    }
  }

  pageSignals read();

 private:
  void emailIntake(std::string_view candidate) {
    std::optional<std::string> e = cleanEmail(candidate);
    if (!e) return;
    (isRoleEmail(*e) ? roles_ : business_).insert(std::move(*e));
  }
  void phoneIntake(std::string_view candidate, PhoneSource source = PhoneSource::kText) {
    std::optional<CleanPhoneResult> p = cleanPhone(candidate, source);
    if (!p) return;
    phones_.try_emplace(std::move(p->key), std::move(p->display));
  }

  // First match of re in the body (group 1), scanning from the first
  // occurrence of literal; empty when there is none.
  std::string_view firstGroup(const RE2& re, std::string_view literal);

  void readHead(pageSignals& out);
  void readJSONLD(pageSignals& out);
  void readLinks();
  void readLink(std::string_view raw);
  void readText();
  void readChatLinks();

  const Url* url_;
  std::string_view body_;
  bool fast_;
  const PagePatterns& pp_;
  std::string lowerStore_;
  std::string_view lower_;
  std::string pageHost_;

  std::set<std::string> business_, roles_, whatsapp_, telegram_, socials_, forms_;
  PhoneMap phones_;
  std::map<std::string, int> linkScores_;
};

std::string_view PageReader::firstGroup(const RE2& re, std::string_view literal) {
  std::string_view group;
  size_t first = fast_ ? LiteralCursor(lower_, literal).next(0) : 0;
  if (first == npos) return group;
  eachMatch(re, body_, 1, [&](size_t pos) { return Probe{std::max(pos, first)}; },
            [&](const std::string_view* g) { group = g[1]; });
  return group;
}

void PageReader::readHead(pageSignals& out) {
  out.Title = cleanText(firstGroup(pp_.title, "<title"), 180);

  const bool mayDescribe = !fast_ || containsLiteral(lower_, "description");
  if (mayDescribe) {
    std::string_view d = firstGroup(pp_.descName, "<meta");
    if (d.data() == nullptr) d = firstGroup(pp_.descContent, "<meta");
    out.Description = cleanText(d, 240, HTMLContext::kAttribute);
  }
  if (!fast_ || containsLiteral(lower_, "og:site_name")) {
    std::string_view s = firstGroup(pp_.siteProp, "<meta");
    if (s.data() == nullptr) s = firstGroup(pp_.siteContent, "<meta");
    out.CompanyName = cleanText(s, 100, HTMLContext::kAttribute);
  }
  out.Language = asciiLower(trimASCIISpace(firstGroup(pp_.lang, "<html")));
}

void PageReader::readJSONLD(pageSignals& out) {
  LiteralCursor type(lower_, "application/ld+json");
  auto probe = [&](size_t pos) {
    if (!fast_) return wholeText(pos);
    size_t o = type.next(pos);
    if (o == npos) return Probe{};
    // The start tag holds no ">" before its type attribute.
    size_t gt = lower_.substr(0, o).rfind('>');
    return Probe{gt == npos || gt < pos ? pos : gt + 1};
  };
  StringIntake email = [this](std::string_view s) { emailIntake(s); };
  StringIntake phone = [this](std::string_view s) { phoneIntake(s); };
  eachMatch(pp_.jsonld, body_, kMaxJSONLD, probe, [&](const std::string_view* g) {
    std::string_view block = trimASCIISpace(g[1]);
    std::string fixed;
    if (!isValidUTF8(block)) {
      fixed = repairUTF8(block);
      block = fixed;
    }
    try {
      nlohmann::json doc = nlohmann::json::parse(block.begin(), block.end(), keepWalkedDepth(), false);
      if (doc.is_discarded()) {
        const std::string repaired = repairedJSONLD(block);
        if (repaired == block) return;
        doc = nlohmann::json::parse(repaired.begin(), repaired.end(), keepWalkedDepth(), false);
        if (doc.is_discarded()) return;
      }
      walkJSONLD(doc, out.CompanyName, email, phone, socials_);
    } catch (...) {
      // A block that cannot be read is skipped like one that does not parse.
    }
  });
}

void PageReader::readLink(std::string_view raw) {
  const std::string decoded = decodeHTMLEntities(raw, HTMLContext::kAttribute);
  std::string_view v = trimASCIISpace(decoded);
  if (v.empty()) return;
  const std::string l = asciiLower(v.substr(0, 11));
  if (l.starts_with("javascript:")) return;
  if (l.starts_with("mailto:")) {
    std::string_view rest = v.substr(7);
    rest = rest.substr(0, rest.find('?'));
    std::string addrs = percentDecodedOrRaw(rest);
    std::string_view all = addrs;
    for (size_t start = 0;;) {
      size_t comma = all.find(',', start);
      emailIntake(all.substr(start, comma - start));
      if (comma == npos) break;
      start = comma + 1;
    }
    return;
  }
  if (l.starts_with("tel:")) {
    phoneIntake(percentDecodedOrRaw(v.substr(4)), PhoneSource::kTelLink);
    return;
  }
  std::optional<Url> u;
  if (url_ != nullptr) {
    if (fast_) u = resolvePlainReference(*url_, v);
    if (!u) u = ResolveReference(*url_, v);
    if (!u || (u->scheme != "http" && u->scheme != "https")) return;
  } else {
    if (!l.starts_with("http://") && !l.starts_with("https://")) return;
    u = ParseURL(v);
    if (!u) return;
  }
  u->hasFragment = false;
  u->fragment.clear();
  const std::string host = linkHost(*u);
  // The chat-link cleaners read only links on their own hosts; asking them
  // about other hosts would parse the address again for nothing.
  if (isWhatsAppHost(host)) {
    std::string w = cleanWhatsApp(u->String());
    if (!w.empty()) {
      whatsapp_.insert(std::move(w));
      return;
    }
  }
  if (isTelegramHost(host)) {
    std::string t = cleanTelegram(u->String());
    if (!t.empty()) {
      telegram_.insert(std::move(t));
      return;
    }
  }
  std::string social = cleanSocial(*u);
  if (!social.empty()) {
    socials_.insert(std::move(social));
    return;
  }
  if (pageHost_.empty() || host != pageHost_) return;
  int score = scoreInternalLink(u->DecodedPath());
  if (score <= 0) return;
  // The address is kept as the link wrote it, not decoded: the site may
  // know "/Contact%20Us.html" but not "/Contact Us.html", and "/team%2Fabout"
  // is not "/team/about".
  std::string key = u->scheme + "://" + u->HostWithPort() + requestPath(u->path);
  auto [it, inserted] = linkScores_.try_emplace(std::move(key), score);
  if (!inserted) it->second = std::max(it->second, score);
}

// The fast form of the link pattern at a known "href=" (any case) at o: a
// quote, a value that does not begin with "#" and holds no quote, and a
// closing quote of either kind. Returns the value, or nullopt.
std::optional<std::string_view> hrefValueAt(std::string_view body, size_t o, size_t* end) {
  size_t q = o + 5;
  if (q >= body.size() || (body[q] != '"' && body[q] != '\'')) return std::nullopt;
  size_t v = q + 1;
  if (v >= body.size() || body[v] == '#' || body[v] == '"' || body[v] == '\'') return std::nullopt;
  size_t close = body.find_first_of("\"'", v + 1);
  if (close == npos) return std::nullopt;
  *end = close + 1;
  return body.substr(v, close - v);
}

void PageReader::readLinks() {
  // A link read twice changes nothing (sets, and a phone map that keeps the
  // first form), so repeats of the same text are skipped.
  std::set<std::string_view> seen;
  if (!fast_) {
    eachMatch(pp_.link, body_, kMaxLinks, wholeText,
              [&](const std::string_view* g) { readLink(g[1]); });
    return;
  }
  int found = 0;
  size_t pos = 0;
  while (found < kMaxLinks) {
    size_t o = findLiteral(lower_, pos, "href=");
    if (o == npos) break;
    size_t end = 0;
    std::optional<std::string_view> value = hrefValueAt(body_, o, &end);
    if (!value) {
      pos = o + 1;
      continue;
    }
    ++found;
    pos = end;
    if (seen.insert(*value).second) readLink(*value);
  }
}

void PageReader::readText() {
  const std::string text = fast_ ? visibleTextFast(body_) : visibleTextByDefinition(body_);
  auto emailProbe = [&](size_t pos) {
    if (!fast_) return wholeText(pos);
    size_t at = findByte(text, pos, '@');
    if (at == npos) return Probe{};
    // A match holds at most 64 bytes before its "@" and 278 after it.
    Probe p{std::max(pos, at >= 64 ? at - 64 : 0)};
    p.to = at + 300;
    p.trustUpTo = at;
    p.retry = at + 1;
    return p;
  };
  eachMatch(pp_.email, text, kMaxEmails, emailProbe,
            [&](const std::string_view* g) { emailIntake(g[0]); });

  if (!fast_ || hasObfuscatedAt(text)) {
    eachMatch(pp_.obfuscatedEmail, text, kMaxObfuscatedEmails, wholeText,
              [&](const std::string_view* g) {
                std::string e;
                e.reserve(g[1].size() + g[2].size() + g[3].size() + 2);
                e.append(g[1]).append("@").append(g[2]).append(".").append(g[3]);
                emailIntake(e);
              });
  }

  std::string blanked;
  const std::string_view phoneText = blankNoBreakSpaces(text, &blanked) ? std::string_view(blanked)
                                                                        : std::string_view(text);
  auto plusProbe = [&](size_t pos) {
    if (!fast_) return wholeText(pos);
    size_t plus = findByte(phoneText, pos, '+');
    if (plus == npos) return Probe{};
    // The number's "+" follows the one byte before it (or the text start);
    // a match is at most 49 bytes long.
    Probe p{std::max(pos, plus >= 1 ? plus - 1 : 0)};
    p.to = plus + 64;
    p.trustUpTo = plus;
    p.retry = plus + 1;
    return p;
  };
  eachMatch(pp_.intlPhone, phoneText, kMaxPhones, plusProbe,
            [&](const std::string_view* g) { phoneIntake(g[1]); });
  // A North-American number is a run of digits, blanks, ".", "-" and
  // parentheses with at least ten digits, plus the byte on each side; the
  // pattern runs only around such runs.
  size_t runEnd = npos;  // end of the run whose window was handed out last
  auto naProbe = [&](size_t pos) {
    if (!fast_) return wholeText(pos);
    if (runEnd != npos && pos < runEnd) {
      // A run may hold several numbers: the rest of its window.
      Probe p{pos};
      p.to = runEnd + 1;
      p.retry = runEnd;
      return p;
    }
    size_t i = pos;
    while ((i = findDigit(phoneText, i)) != npos) {
      // The run around this digit; it cannot begin before pos (the byte
      // before pos ends an earlier run or window).
      size_t start = i;
      while (start > pos && isPhoneRunByte(phoneText[start - 1])) --start;
      int digits = 0;
      for (; i < phoneText.size() && isPhoneRunByte(phoneText[i]); ++i) {
        if (phoneText[i] >= '0' && phoneText[i] <= '9') ++digits;
      }
      if (digits >= 10) {
        runEnd = i;
        Probe p{std::max(pos, start > 0 ? start - 1 : 0)};
        p.to = i + 1;
        p.retry = i;
        return p;
      }
    }
    return Probe{};
  };
  eachMatch(pp_.naPhone, phoneText, kMaxPhones, naProbe,
            [&](const std::string_view* g) { phoneIntake(g[1]); });
}

// Probes for a pattern that begins "http" or "https" right before "://" and
// one of a few host texts; all occurrences of "://" are found with one
// forward search.
class SchemeHostProbe {
 public:
  SchemeHostProbe(std::string_view lower, std::initializer_list<std::string_view> hosts)
      : lower_(lower), sep_(lower, "://"), hosts_(hosts) {}
  Probe operator()(size_t pos) {
    // "https" is 5 bytes: a match starting at or after pos has its "://" at
    // or after pos + 4.
    size_t o = pos + 4;
    for (;; ++o) {
      o = sep_.next(o);
      if (o == npos) return Probe{};
      bool known = false;
      for (std::string_view h : hosts_) {
        if (lower_.substr(o + 3, h.size()) == h) known = true;
      }
      if (known) break;
    }
    Probe p{o >= pos + 5 ? o - 5 : o - 4};
    p.anchored = true;
    // Try "https" at o - 5, then "http" at o - 4, then the next marker.
    p.retry = p.from + 1;
    return p;
  }

 private:
  std::string_view lower_;
  LiteralCursor sep_;
  std::vector<std::string_view> hosts_;
};

void PageReader::readChatLinks() {
  SchemeHostProbe wa(lower_, {"wa.me/", "api.whatsapp.com/send?", "chat.whatsapp.com/"});
  auto waProbe = [&](size_t pos) { return fast_ ? wa(pos) : wholeText(pos); };
  eachMatch(pp_.whatsapp, body_, kMaxChatLinks, waProbe, [&](const std::string_view* g) {
    std::string w = cleanWhatsApp(g[0]);
    if (!w.empty()) whatsapp_.insert(std::move(w));
  });
  SchemeHostProbe tg(lower_, {"t.me/", "telegram.me/"});
  auto tgProbe = [&](size_t pos) { return fast_ ? tg(pos) : wholeText(pos); };
  eachMatch(pp_.telegram, body_, kMaxChatLinks, tgProbe, [&](const std::string_view* g) {
    std::string t = cleanTelegram(g[0]);
    if (!t.empty()) telegram_.insert(std::move(t));
  });
}

pageSignals PageReader::read() {
  pageSignals out;
  if (body_.empty()) return out;
  readHead(out);
  readJSONLD(out);
  if (url_ != nullptr) pageHost_ = linkHost(*url_);
  readLinks();
  readText();
  readChatLinks();
  if (url_ != nullptr) {
    std::string lowerStore;
    std::string_view lower = lower_;
    if (!fast_) {
      lowerStore = asciiLower(body_);
      lower = lowerStore;
    }
    if (contactFormIn(body_, lower, url_->DecodedPath(), fast_)) {
      forms_.insert(url_->StringWithoutFragment());
    }
  }
  if (out.CompanyName.empty() && !out.Title.empty()) {
    out.CompanyName = deriveCompanyFromTitle(out.Title);
  }
  out.BusinessEmails = sortEmails(business_, pageHost_);
  out.RoleEmails = sortEmails(roles_, pageHost_);
  out.Phones = dedupePhoneMap(phones_);
  out.WhatsApp = sortedKeys(whatsapp_);
  out.Telegram = sortedKeys(telegram_);
  out.Socials = sortedKeys(socials_);
  out.ContactForms = sortedKeys(forms_);
  std::vector<std::pair<std::string, int>> ranked(linkScores_.begin(), linkScores_.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first.size() < b.first.size();
  });
  out.Links.reserve(ranked.size());
  for (auto& [key, score] : ranked) out.Links.push_back(std::move(key));
  return out;
}

}  // namespace

pageSignals ExtractPageSignals(const Url* pageURL, std::string_view body) {
  return PageReader(pageURL, body, true).read();
}

pageSignals extractPageSignalsByDefinition(const Url* pageURL, std::string_view body) {
  return PageReader(pageURL, body, false).read();
}

std::string visibleText(std::string_view body) { return visibleTextFast(body); }

std::string cleanText(std::string_view text, size_t maxBytes, HTMLContext context) {
  std::string noTags;
  stripTags(text, &noTags);
  std::string s = collapseSpace(decodeHTMLEntities(noTags, context));
  if (s.size() > maxBytes) {
    s.resize(maxBytes);
    s = std::string(trimASCIISpace(s));
  }
  return s;
}

std::string deriveCompanyFromTitle(std::string_view title) {
  static constexpr std::array<std::string_view, 6> kSeparators = {
      " | ", " - ", " \xE2\x80\x94 ", " \xE2\x80\x93 ", " : ", " :: "};
  static constexpr std::array<std::string_view, 6> kGenericFirst = {
      "home", "welcome", "contact", "contact us", "about", "about us"};
  for (std::string_view sep : kSeparators) {
    size_t firstCut = title.find(sep);
    if (firstCut == npos) continue;
    std::string_view first = trimASCIISpace(title.substr(0, firstCut));
    // The pieces are those of a split from the left, so overlapping
    // separators (" - - ") cut where a left-to-right scan cuts.
    size_t lastCut = firstCut;
    for (size_t at = firstCut; (at = title.find(sep, at + sep.size())) != npos;) lastCut = at;
    std::string_view last = trimASCIISpace(title.substr(lastCut + sep.size()));
    const std::string lowerFirst = asciiLower(first);
    bool generic =
        std::find(kGenericFirst.begin(), kGenericFirst.end(), lowerFirst) != kGenericFirst.end();
    if (generic && last.size() >= 2 && last.size() <= 60) return std::string(last);
    if (first.size() >= 2 && first.size() <= 60) return std::string(first);
  }
  return title.size() <= 60 ? std::string(title) : std::string();
}

bool hasContactForm(std::string_view body, std::string_view path) {
  const std::string lower = asciiLower(body);
  return contactFormIn(body, lower, path, true);
}

void walkJSONLD(const nlohmann::json& value, std::string& companyName,
                const StringIntake& emailIntake, const StringIntake& phoneIntake,
                std::set<std::string>& socials) {
  walkJSONLDAt(value, 0, companyName, emailIntake, phoneIntake, socials);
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
