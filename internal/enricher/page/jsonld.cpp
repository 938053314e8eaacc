#include "enricher/page/jsonld.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "enricher/page/contacts.h"
#include "enricher/page/literal_scan.h"
#include "enricher/page/visible_text.h"
#include "enricher/text/json_string.h"
#include "enricher/text/text.h"
#include "enricher/text/url.h"

namespace enricher {
namespace {

constexpr size_t npos = std::string_view::npos;

// JSON-LD blocks read per page.
constexpr int kMaxJSONLD = 10;

// JSON-LD nodes nested deeper than this are not walked.
constexpr int kMaxJSONLDDepth = 64;

const RE2& blockPattern() {
  // Sites also write the type unquoted.
  static const auto* re = new RE2(
      R"((?is)<script[^>]+type=["']?application/ld\+json["']?[^>]*>(.*?)<\/script>)", pagePatternOptions());
  return *re;
}

// The block with the departures from JSON that sites ship in JSON-LD
// repaired, for a second parse after the first failed: "//" and "/* */"
// comments (a leading comment line, or "//<![CDATA[" wrappers), a raw line
// break, tab or other control byte inside a string, a comma before a closing
// bracket, and a block wrapped whole in "<![CDATA[ ... ]]>" or
// "<!-- ... -->". Strings are otherwise copied byte for byte; text that is
// still not JSON fails the second parse too.
std::string repairedJSONLD(std::string_view block) {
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
        appendJSONControlEscape(out, static_cast<unsigned char>(c));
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
                  std::set<std::string>& socials, const StringIntake* countryIntake) {
  if (depth > kMaxJSONLDDepth) return;
  if (v.is_array()) {
    for (const auto& e : v) walkJSONLDAt(e, depth + 1, company, emailIntake, phoneIntake, socials, countryIntake);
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
  if (auto country = v.find("addressCountry"); countryIntake != nullptr && country != v.end()) {
    if (country->is_string()) {
      (*countryIntake)(country->get_ref<const std::string&>());
    } else if (auto name = country->find("name"); country->is_object() && name != country->end() &&
                                                  name->is_string()) {
      (*countryIntake)(name->get_ref<const std::string&>());
    }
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
    walkJSONLDAt(member, depth + 1, company, emailIntake, phoneIntake, socials, countryIntake);
  }
}

}  // namespace

void walkJSONLD(const nlohmann::json& value, std::string& companyName,
                const StringIntake& emailIntake, const StringIntake& phoneIntake,
                std::set<std::string>& socials, const StringIntake* countryIntake) {
  walkJSONLDAt(value, 0, companyName, emailIntake, phoneIntake, socials, countryIntake);
}

void readJSONLDBlocks(std::string_view body, std::string_view lower, bool fast,
                      std::string_view charset, std::string& companyName, const StringIntake& emailIntake,
                      const StringIntake& phoneIntake, std::set<std::string>& socials,
                      const StringIntake* countryIntake) {
  LiteralCursor type(lower, "application/ld+json");
  auto probe = [&](size_t pos) {
    if (!fast) return wholeText(pos);
    size_t o = type.next(pos);
    if (o == npos) return Probe{};
    // The start tag holds no ">" before its type attribute.
    size_t gt = lower.substr(0, o).rfind('>');
    return Probe{gt == npos || gt < pos ? pos : gt + 1};
  };
  eachMatch(blockPattern(), body, kMaxJSONLD, probe, [&](const std::string_view* g) {
    std::string_view block = trimASCIISpace(g[1]);
    std::string fixed;
    if (!isValidUTF8(block)) {
      fixed = textAsUTF8(block, charset);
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
      walkJSONLD(doc, companyName, emailIntake, phoneIntake, socials, countryIntake);
    } catch (...) {
      // A block that cannot be read is skipped like one that does not parse.
    }
  });
}

}  // namespace enricher
