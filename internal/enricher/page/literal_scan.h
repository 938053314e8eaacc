#ifndef GLEANWRIGHT_ENRICHER_PAGE_LITERAL_SCAN_H_
#define GLEANWRIGHT_ENRICHER_PAGE_LITERAL_SCAN_H_

// The scan that applies one pattern to a page: its leftmost non-overlapping
// matches, in order, up to a cap. The definition scans the whole text with
// the pattern. The fast path first jumps to where a match can begin: every
// page pattern either starts with a fixed text (found with a substring
// search in the lower-cased body) or contains a byte ("@", "+") within a
// known distance of its start. Each jump is chosen so that no match can begin
// before it, so both scans give the same matches.
//
// Everything here is pure and safe to call from any thread.

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace enricher {

// The options every pattern that runs over page bodies is compiled with:
// each byte is one character (see bytePatternOptions), with room for the big
// automata of the counted repetitions so that the DFA does not fall back to
// the slow NFA.
RE2::Options pagePatternOptions();

// Where to run the pattern next for a scan position.
struct Probe {
  size_t from = std::string_view::npos;  // npos: no match can follow
  size_t to = std::string_view::npos;    // end of the searched window (npos: to the end)
  bool anchored = false;
  // A match found starting after this position is not trusted (its window may
  // have cut it short); the scan then goes on from retry.
  size_t trustUpTo = std::string_view::npos;
  size_t retry = std::string_view::npos;  // where to go on when nothing (trusted) is found here
  // The pattern has no "^", "$" or "\\b": the window can be handed over as
  // the whole text, which lets the engine take its paths for short texts.
  bool local = false;
};

// Failed probes of one scan before the plain scan takes over.
inline constexpr int kMaxFailedProbes = 256;

// Calls fn(groups) for each of the first cap matches of re in text, where
// groups[0] is the match and groups[1..3] its first capturing groups (empty
// views when absent). probe(pos) says where a match at or after pos can be.
template <class ProbeFn, class Fn>
void eachMatch(const RE2& re, std::string_view text, int cap, ProbeFn probe, Fn fn) {
  constexpr size_t npos = std::string_view::npos;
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
inline Probe wholeText(size_t pos) { return Probe{pos}; }

// The first occurrence of needle in text at or after pos, or npos. Much
// faster than a general search on page text, where the first byte of a
// needle such as "<" or "h" is common.
size_t findLiteral(std::string_view text, size_t pos, std::string_view needle);

// The first byte c in text at or after pos, or npos.
inline size_t findByte(std::string_view text, size_t pos, char c) {
  if (pos >= text.size()) return std::string_view::npos;
  const void* hit = std::memchr(text.data() + pos, c, text.size() - pos);
  return hit == nullptr ? std::string_view::npos : static_cast<const char*>(hit) - text.data();
}

// The first ASCII digit at or after pos, or npos.
size_t findDigit(std::string_view text, size_t pos);

inline bool containsLiteral(std::string_view lower, std::string_view literal) {
  return findLiteral(lower, 0, literal) != std::string_view::npos;
}

// Whether text holds any of the needles.
inline bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Occurrences of a lower-case literal in the lower-cased text, found with one
// forward search each.
class LiteralCursor {
 public:
  LiteralCursor(std::string_view lower, std::string_view literal) : lower_(lower), lit_(literal) {}
  // The first occurrence at or after pos, or npos.
  size_t next(size_t pos) {
    if (next_ == std::string_view::npos && done_) return std::string_view::npos;
    if (!started_ || (next_ != std::string_view::npos && next_ < pos)) {
      started_ = true;
      next_ = findLiteral(lower_, pos, lit_);
      if (next_ == std::string_view::npos) done_ = true;
    }
    return next_;
  }

 private:
  std::string_view lower_;
  std::string_view lit_;
  size_t next_ = std::string_view::npos;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_LITERAL_SCAN_H_
