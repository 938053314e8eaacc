#include "enricher/page/visible_text.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>

#include "enricher/page/contacts.h"
#include "enricher/page/literal_scan.h"
#include "enricher/text/text.h"
#include "platform/charset.h"

namespace enricher {
namespace {

constexpr size_t npos = std::string_view::npos;

bool isWordByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool startsWithLower(std::string_view text, size_t pos, std::string_view lowerLit) {
  if (text.size() - pos < lowerLit.size()) return false;
  for (size_t i = 0; i < lowerLit.size(); ++i) {
    if (asciiLowerByte(text[pos + i]) != lowerLit[i]) return false;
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

// Elements that start a new line or block where a reader sees the page: a
// tag of one of them ends the text before it like a line break, so that a
// number never runs on into the next line.
constexpr std::array<std::string_view, 32> kBlockElements = {
    "br", "p", "div", "li", "ul", "ol", "dl", "dt", "dd", "tr", "td", "th", "table", "h1", "h2",
    "h3", "h4", "h5", "h6", "hr", "section", "article", "header", "footer", "address", "nav",
    "aside", "main", "blockquote", "form", "pre", "option",
};

// Whether the tag whose bytes between "<" and ">" are inner opens or closes a
// block element: its name, after an optional "/", ends at the tag's end, a
// blank or a "/".
bool isBlockTag(std::string_view inner) {
  if (!inner.empty() && inner[0] == '/') inner.remove_prefix(1);
  size_t n = 0;
  while (n < inner.size() && isWordByte(static_cast<unsigned char>(inner[n]))) ++n;
  if (n == 0 || (n < inner.size() && inner[n] != ' ' && inner[n] != '\t' && inner[n] != '\n' &&
                 inner[n] != '\f' && inner[n] != '\r' && inner[n] != '/')) {
    return false;
  }
  // Every tag of the page comes here: no allocation, and most names are
  // told apart by their length and first letter.
  constexpr size_t kLongestName = 10;
  if (n > kLongestName) return false;
  char buf[kLongestName];
  for (size_t k = 0; k < n; ++k) buf[k] = asciiLowerByte(inner[k]);
  const std::string_view name(buf, n);
  for (std::string_view block : kBlockElements) {
    if (block.size() == n && block[0] == name[0] && block == name) return true;
  }
  return false;
}

char tagReplacement(std::string_view inner) { return isBlockTag(inner) ? '\n' : ' '; }

// Replaces every tag ("<" up to the next ">", at least one byte between) by a
// blank, or by a line break for a block element's tag, appending the result
// to *out.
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
    out->push_back(tagReplacement(text.substr(p + 1, gt - p - 1)));
    copied = p = gt + 1;
  }
  out->append(text.substr(copied));
}

// The replacements as patterns, for the definition. An inline element
// hidden by its style holds no markup; "display" and "none" are matched as
// pages write them, in lower case, so a literal search finds every page
// where the pattern can match.
struct MarkupPatterns {
  RE2 element, hiddenInline, comment, tag;
  MarkupPatterns()
      : element(R"((?is)<(script|style|svg|noscript|template)\b[^>]*>.*?</(script|style|svg|noscript|template)>)",
                pagePatternOptions()),
        hiddenInline(
            R"(<(?i:span|b|i|em|strong|font|small|a|u|s|sub|sup|ins|del|label)\b[^>]*display\s*:\s*none[^>]*>[^<]*</(?i:span|b|i|em|strong|font|small|a|u|s|sub|sup|ins|del|label)\s*>)",
            pagePatternOptions()),
        comment(R"((?s)<!--.*?-->)", pagePatternOptions()),
        tag(R"(<([^>]+)>)", pagePatternOptions()) {}
};

const MarkupPatterns& markupPatterns() {
  static const auto* p = new MarkupPatterns();
  return *p;
}

// Each match of the tag pattern, left to right, replaced by what its inner
// bytes call for.
std::string replaceTagsByDefinition(std::string_view s) {
  const RE2& tag = markupPatterns().tag;
  std::string out;
  re2::StringPiece rest(s.data(), s.size());
  re2::StringPiece inner;
  while (RE2::PartialMatch(rest, tag, &inner)) {
    const size_t begin = static_cast<size_t>(inner.data() - rest.data()) - 1;
    out.append(rest.data(), begin);
    out.push_back(tagReplacement(std::string_view(inner.data(), inner.size())));
    rest.remove_prefix(begin + inner.size() + 2);
  }
  out.append(rest.data(), rest.size());
  return out;
}

}  // namespace

std::string visibleText(std::string_view body) {
  std::string noElements, noHidden, noComments, noTags;
  std::string_view cur = body;
  if (stripHiddenElements(cur, &noElements)) cur = noElements;
  // Rare enough in text outside scripts and styles that the pattern itself
  // serves where the literal occurs.
  if (findLiteral(cur, 0, "display") != npos) {
    noHidden = std::string(cur);
    RE2::GlobalReplace(&noHidden, markupPatterns().hiddenInline, "");
    cur = noHidden;
  }
  if (stripComments(cur, &noComments)) cur = noComments;
  stripTags(cur, &noTags);
  if (noTags.find('&') == std::string::npos) return noTags;
  return decodeHTMLEntities(noTags);
}

std::string visibleTextByDefinition(std::string_view body) {
  const MarkupPatterns& mp = markupPatterns();
  std::string s(body);
  RE2::GlobalReplace(&s, mp.element, " ");
  RE2::GlobalReplace(&s, mp.hiddenInline, "");
  RE2::GlobalReplace(&s, mp.comment, " ");
  return decodeHTMLEntities(replaceTagsByDefinition(s));
}

std::string cleanText(std::string_view text, size_t maxBytes, HTMLContext context) {
  std::string noTags;
  stripTags(text, &noTags);
  std::string s = collapseSpace(decodeHTMLEntities(noTags, context));
  if (s.size() > maxBytes) {
    // Back to the start of the character the cut would split.
    size_t cut = maxBytes;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
         ++back) {
      --cut;
    }
    if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = maxBytes;
    s.resize(cut);
    s = std::string(trimASCIISpace(s));
  }
  return s;
}

TextRanges commentRanges(std::string_view body, bool fast) {
  TextRanges out;
  if (!fast) {
    eachMatch(markupPatterns().comment, body, std::numeric_limits<int>::max(), wholeText,
              [&](const std::string_view* g) {
                const size_t at = static_cast<size_t>(g[0].data() - body.data());
                out.emplace_back(at, at + g[0].size());
              });
    return out;
  }
  for (size_t p = 0; (p = findLiteral(body, p, "<!--")) != npos;) {
    size_t close = findLiteral(body, p + 4, "-->");
    if (close == npos) break;
    out.emplace_back(p, close + 3);
    p = close + 3;
  }
  return out;
}

bool inRanges(const TextRanges& ranges, size_t pos) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), pos,
                             [](size_t p, const std::pair<size_t, size_t>& r) { return p < r.first; });
  return it != ranges.begin() && pos < std::prev(it)->second;
}

namespace {

// The label after "charset" at text[i] (any case): blanks, "=", blanks, an
// optional quote, then the label's bytes.
std::string charsetLabelAt(std::string_view text, size_t i) {
  i += 7;
  auto blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  blanks();
  if (i >= text.size() || text[i] != '=') return "";
  ++i;
  blanks();
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
  size_t start = i;
  while (i < text.size() && (isWordByte(static_cast<unsigned char>(text[i])) || text[i] == '-' ||
                             text[i] == '.' || text[i] == ':')) {
    ++i;
  }
  return asciiLower(text.substr(start, i - start));
}

// The charset label of contentType, or "" when it names none.
std::string contentTypeCharset(std::string_view contentType) {
  const std::string type = asciiLower(contentType);
  for (size_t at = 0; (at = type.find("charset", at)) != std::string::npos; at += 7) {
    std::string label = charsetLabelAt(type, at);
    if (!label.empty()) return label;
  }
  return "";
}

}  // namespace

std::string declaredCharset(std::string_view contentType, std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return "utf-8";
  if (std::string label = contentTypeCharset(contentType); !label.empty()) return label;
  const std::string head = asciiLower(body.substr(0, 4096));
  for (size_t m = 0; (m = head.find("<meta", m)) != std::string::npos; m += 5) {
    const size_t end = std::min(head.find('>', m), head.size());
    const std::string_view tag = std::string_view(head).substr(m, end - m);
    for (size_t at = 0; (at = tag.find("charset", at)) != std::string::npos; at += 7) {
      std::string label = charsetLabelAt(tag, at);
      if (!label.empty()) return label;
    }
  }
  return "";
}

namespace {

bool isUTF16Label(std::string_view label) {
  return label == "utf-16" || label == "utf-16le" || label == "utf-16be" || label == "ucs-2" ||
         label == "unicode" || label == "iso-10646-ucs-2" || label == "csunicode" || label == "unicodefeff" ||
         label == "unicodefffe";
}

}  // namespace

std::optional<std::string> utf16BodyAsUTF8(std::string_view contentType, std::string_view body) {
  if (body.starts_with("\xFF\xFE")) return utf16ToUTF8(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return utf16ToUTF8(body.substr(2), true);
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Markup's ASCII letters carry a zero byte each: after them (at odd
  // offsets) little-endian, before them big-endian.
  const std::string_view head = body.substr(0, 1024);
  if (head.find('\0') == std::string_view::npos) return std::nullopt;
  size_t even = 0, odd = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\0') ++(i % 2 == 0 ? even : odd);
  }
  const std::string header = contentTypeCharset(contentType);
  bool declared = isUTF16Label(header);
  if (header.empty()) {
    std::string ascii;
    for (char c : body.substr(0, 8192)) {
      if (c != '\0') ascii.push_back(c);
    }
    declared = isUTF16Label(declaredCharset("", ascii));
  }
  if (!declared) return std::nullopt;
  return utf16ToUTF8(body, even > odd);
}

bool isLegacyCharset(std::string_view charset) {
  return !charset.empty() && platform::ClassifyCharset(charset) == platform::CharsetKind::kLegacy;
}

std::string textAsUTF8(std::string_view text, std::string_view charset) {
  // Text that is already well-formed UTF-8 is taken for it whatever the
  // page declares: pages that declare Latin-1 and are written in UTF-8 are
  // common, while legacy text beyond ASCII seldom forms valid UTF-8. Only
  // ISO-2022-JP hides its letters behind ASCII escapes.
  if (isValidUTF8(text) && text.find('\x1B') == std::string_view::npos) return std::string(text);
  if (isLegacyCharset(charset)) {
    std::optional<std::string> converted = platform::ConvertToUTF8(charset, text);
    if (converted) return isValidUTF8(*converted) ? std::move(*converted) : repairUTF8(*converted);
  }
  return repairUTF8(text);
}

}  // namespace enricher
