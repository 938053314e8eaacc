#include "enricher/page/phones.h"

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>

#include "enricher/input/normalize.h"
#include "enricher/page/countries.h"
#include "enricher/page/literal_scan.h"

namespace enricher {
namespace {

struct PhonePatterns {
  RE2 date;
  RE2 version;
  RE2 coordinate;

  PhonePatterns()
      : date("^(?:19|20)[0-9]{2}[\\-/\\.][0-1]?[0-9][\\-/\\.][0-3]?[0-9]$|"
             "^[0-3]?[0-9][\\-/\\.][0-1]?[0-9][\\-/\\.](?:19|20)[0-9]{2}$",
             bytePatternOptions()),
        version("^[0-9]+\\.[0-9]+\\.[0-9]+(?:\\.[0-9]+)?$", bytePatternOptions()),
        // A map position ("+48.858370"): one decimal point, six or more
        // decimals. A number's groups are seldom that long after a point.
        coordinate("^[+\\-]?[0-9]+\\.[0-9]{6,}$", bytePatternOptions()) {}
};

const PhonePatterns& patterns() {
  static const auto* p = new PhonePatterns();
  return *p;
}

constexpr std::string_view kPhoneTrim = ".,;:!?\"'<>[]{}";

bool validDigitCount(std::string_view digits) { return digits.size() >= 7 && digits.size() <= 15; }

// The no-break spaces that pages put between a number's groups (U+00A0, and
// U+202F of French typography), in UTF-8.
constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
constexpr std::string_view kNarrowNoBreakSpace = "\xE2\x80\xAF";

// A version-shaped number that a phone library vouched for is a number when
// every group after the first has three digits or more ("1.800.669.6607",
// "210.812.5500"); "2.10.150.3000" stays a version.
bool isDottedNumber(std::string_view s) {
  size_t dot = s.find('.');
  while (dot != std::string_view::npos) {
    size_t next = s.find('.', dot + 1);
    size_t len = (next == std::string_view::npos ? s.size() : next) - dot - 1;
    if (len < 3) return false;
    dot = next;
  }
  return true;
}

// Whether every group of digits in run is a year ("2019 2020 2021",
// "1998-2024"): archive lists and ranges, never a number, and common enough
// that the library should not be asked about them.
bool isYearList(std::string_view run) {
  size_t i = 0;
  while (i < run.size()) {
    if (run[i] < '0' || run[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < run.size() && run[j] >= '0' && run[j] <= '9') ++j;
    std::string_view group = run.substr(i, j - i);
    if (group.size() != 4 || !(group.starts_with("19") || group.starts_with("20"))) return false;
    i = j;
  }
  return true;
}

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberMatch;
using i18n::phonenumbers::PhoneNumberMatcher;
using i18n::phonenumbers::PhoneNumberUtil;

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes a written number is made of, besides digits, within one line.
constexpr bool isNumberPunct(char c) {
  return c == ' ' || c == '\t' || c == '.' || c == '-' || c == '(' || c == ')' || c == '/' ||
         c == '+';
}

// Per byte: 1 for a digit, 2 for a number's punctuation, 0 for anything
// else; the run scan reads every byte of a page's text.
constexpr std::array<unsigned char, 256> kRunByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (isDigit(static_cast<char>(c))) t[c] = 1;
    else if (isNumberPunct(static_cast<char>(c))) t[c] = 2;
  }
  return t;
}();

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

bool isLetterByte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }

// Country-code domains whose sites are mostly not of that country.
constexpr std::array<std::string_view, 14> kGenericCountryDomains = {
    "io", "co", "me", "tv", "ai", "fm", "ly", "to", "cc", "ws", "gg", "app", "eu", "su",
};

// The usual country of a language tag without a region.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kLanguageCountry = {{
    {"en", "US"}, {"de", "DE"}, {"fr", "FR"}, {"es", "ES"}, {"it", "IT"}, {"nl", "NL"},
    {"pt", "PT"}, {"pl", "PL"}, {"cs", "CZ"}, {"sk", "SK"}, {"hu", "HU"}, {"ro", "RO"},
    {"bg", "BG"}, {"el", "GR"}, {"sv", "SE"}, {"da", "DK"}, {"nb", "NO"}, {"no", "NO"},
    {"fi", "FI"}, {"et", "EE"}, {"lv", "LV"}, {"lt", "LT"}, {"sl", "SI"}, {"hr", "HR"},
    {"tr", "TR"}, {"ru", "RU"}, {"uk", "UA"}, {"ja", "JP"}, {"ko", "KR"}, {"zh", "CN"},
}};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool isKnownRegion(const PhoneNumberUtil& util, const std::string& region) {
  return region.size() == 2 && util.GetCountryCodeForRegion(region) != 0;
}

// Labels of a fax line, lower case, as pages write them before the number.
constexpr std::array<std::string_view, 14> kFaxLabels = {
    "fax", "telefax", "faks", "faksi", "faxe", "telefaks", "t\xC3\xA9l\xC3\xA9" "copie",
    "telecopie", "t\xC3\xA9l\xC3\xA9" "copieur", "fax no", "fax nr", "faxnummer",
    "\xD1\x84\xD0\xB0\xD0\xBA\xD1\x81",  // Russian, Ukrainian, Bulgarian
    "\xCF\x86\xCE\xB1\xCE\xBE",          // Greek
};

}  // namespace

std::string digitsOnly(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::string collapseSpace(std::string_view s) {
  // Runs are those of the pattern \s+ (no vertical tab); the ends are then
  // trimmed of every white-space byte.
  std::string out;
  out.reserve(s.size());
  bool inRun = false;
  for (char c : s) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    if (space) {
      if (!inRun) out.push_back(' ');
      inRun = true;
    } else {
      out.push_back(c);
      inRun = false;
    }
  }
  std::string_view t = trimASCIISpace(out);
  return std::string(t);
}

std::optional<CleanPhoneResult> cleanPhone(std::string_view candidate, PhoneSource source) {
  // No-break spaces separate groups like blanks; the display form shows blanks.
  std::string spaced;
  if (candidate.find(kNoBreakSpace) != std::string_view::npos ||
      candidate.find(kNarrowNoBreakSpace) != std::string_view::npos) {
    spaced = std::string(candidate);
    for (std::string_view nbsp : {kNoBreakSpace, kNarrowNoBreakSpace}) {
      for (size_t at = 0; (at = spaced.find(nbsp, at)) != std::string::npos; ++at) {
        spaced.replace(at, nbsp.size(), " ");
      }
    }
    candidate = spaced;
  }
  // Trimmed until stable: "555-123-4567. ." keeps no blank or full stop at
  // its end, so a display form cleans to itself.
  std::string_view s = candidate;
  for (std::string_view t = trimChars(trimASCIISpace(s), kPhoneTrim); t.size() != s.size();
       t = trimChars(trimASCIISpace(s), kPhoneTrim)) {
    s = t;
  }
  if (s.empty() || s.size() > 28) return std::nullopt;
  // tel: links and JSON-LD values are not narrowed by a pattern; a control
  // byte that is no blank (a NUL, a vertical tab) means the text is no number.
  for (unsigned char c : s) {
    if ((c < 0x20 && c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7F) {
      return std::nullopt;
    }
  }
  if (RE2::FullMatch(s, patterns().date) ||
      (RE2::FullMatch(s, patterns().version) &&
       !(source == PhoneSource::kLibrary && isDottedNumber(s))) ||
      RE2::FullMatch(s, patterns().coordinate)) {
    return std::nullopt;
  }
  if (std::count(s.begin(), s.end(), '(') != std::count(s.begin(), s.end(), ')')) {
    return std::nullopt;
  }
  std::string key = digitsOnly(s);
  if (!validDigitCount(key)) return std::nullopt;
  if (key == "1234567890" || key == "0123456789" || key == "123456789" || key == "9876543210") {
    return std::nullopt;
  }
  if (key.find_first_not_of(key[0]) == std::string::npos) return std::nullopt;
  // A bare run of ten or more digits in text is more often an identifier
  // than a number; a tel: link says what it holds.
  if (source != PhoneSource::kTelLink && key.size() >= 10 &&
      s.find_first_of(" +-().") == std::string_view::npos) {
    return std::nullopt;
  }
  return CleanPhoneResult{collapseSpace(s), std::move(key)};
}

std::vector<std::string> dedupePhoneMap(PhoneMap& phones) {
  for (auto it = phones.begin(); it != phones.end();) {
    if (it->first.size() == 10 && phones.contains("1" + it->first)) {
      it = phones.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::string> out;
  out.reserve(phones.size());
  for (const auto& [key, display] : phones) out.push_back(display);
  std::sort(out.begin(), out.end());
  return out;
}

std::string addressCountryRegion(std::string_view country) {
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  if (std::string region = upper(trimASCIISpace(country)); isKnownRegion(util, region)) return region;
  return std::string(regionOfCountryName(country));
}

std::string pagePhoneRegion(std::string_view host, std::string_view language,
                            std::string_view addressCountry,
                            const std::vector<std::string>& plusNumbers) {
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  size_t dot = host.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view tld = host.substr(dot + 1);
    if (tld.size() == 2 &&
        std::find(kGenericCountryDomains.begin(), kGenericCountryDomains.end(), tld) ==
            kGenericCountryDomains.end()) {
      std::string region = tld == "uk" ? std::string("GB") : upper(tld);
      if (isKnownRegion(util, region)) return region;
    }
  }
  std::string_view lang = language.substr(0, language.find_first_of("-_"));
  if (size_t sep = language.find_first_of("-_"); sep != std::string_view::npos) {
    std::string region = upper(language.substr(sep + 1, 2));
    if (language.size() - sep - 1 == 2 && isKnownRegion(util, region)) return region;
  }
  if (std::string region = addressCountryRegion(addressCountry); !region.empty()) return region;
  std::map<std::string, int> dialled;
  for (const std::string& n : plusNumbers) {
    PhoneNumber number;
    if (util.Parse(n, "ZZ", &number) != PhoneNumberUtil::NO_PARSING_ERROR) continue;
    std::string region;
    util.GetRegionCodeForCountryCode(number.country_code(), &region);
    if (isKnownRegion(util, region)) ++dialled[region];
  }
  if (!dialled.empty()) {
    return std::max_element(dialled.begin(), dialled.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
  }
  const std::string lowerLang = asciiLower(lang);
  for (const auto& [code, country] : kLanguageCountry) {
    if (lowerLang == code) return std::string(country);
  }
  return "US";
}

std::vector<FoundPhone> findPhonesByLibrary(std::string_view text, std::string_view region,
                                            const std::vector<std::string_view>& known,
                                            size_t maxFound) {
  // A number is at most some 30 bytes; longer runs are tables of figures, and
  // a page gives the library a bounded number of stretches.
  constexpr size_t kLongestRun = 80;
  constexpr int kMaxStretches = 64;
  // The matcher reads the character on each side of a number (a letter there
  // means a code, not a number): that much context comes with a stretch.
  constexpr size_t kContext = 4;
  std::vector<FoundPhone> found;
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  const std::string regionCode(region);
  int stretches = 0;
  size_t i = 0;
  while (i < text.size() && found.size() < maxFound && stretches < kMaxStretches) {
    i = findDigit(text, i);
    if (i == std::string_view::npos) break;
    size_t start = i;
    while (start > 0 && isNumberPunct(text[start - 1])) --start;
    int digits = 0;
    bool separated = false;
    size_t end = i;
    for (bool prevDigit = true; end < text.size(); ++end) {
      const unsigned char cls = kRunByteClass[static_cast<unsigned char>(text[end])];
      if (cls == 0) break;
      if (cls == 1) {
        ++digits;
        separated |= !prevDigit;
      }
      prevDigit = cls == 1;
    }
    i = end;
    if (digits < 7 || !separated || end - start > kLongestRun || isYearList(text.substr(start, end - start))) {
      continue;
    }
    int knownDigits = 0;
    for (std::string_view k : known) {
      const size_t at = static_cast<size_t>(k.data() - text.data());
      if (at >= start && at + k.size() <= end) {
        knownDigits += static_cast<int>(std::count_if(k.begin(), k.end(), isDigit));
      }
    }
    if (knownDigits >= digits) continue;
    ++stretches;
    size_t from = start;
    for (size_t k = 0; k < kContext && from > 0 && !isLineBreak(text[from - 1]); ++k) --from;
    while (from > 0 && from < start && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
    size_t to = end;
    for (size_t k = 0; k < kContext && to < text.size() && !isLineBreak(text[to]); ++k) ++to;
    while (to < text.size() && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) ++to;
    const std::string window(text.substr(from, to - from));
    PhoneNumberMatcher matcher(util, window, regionCode, PhoneNumberMatcher::VALID, 8);
    PhoneNumberMatch match;
    while (found.size() < maxFound && matcher.HasNext() && matcher.Next(&match)) {
      // The match's start counts bytes of the window; a find that is not
      // there as said, or overlaps the one before, is not taken.
      const std::string& raw = match.raw_string();
      const size_t at = static_cast<size_t>(match.start());
      if (at >= window.size() || window.compare(at, raw.size(), raw) != 0) continue;
      if (!found.empty() && from + at < found.back().at + found.back().text.size()) continue;
      std::string e164;
      util.Format(match.number(), PhoneNumberUtil::E164, &e164);
      found.push_back(FoundPhone{from + at, text.substr(from + at, raw.size()), std::move(e164)});
    }
  }
  return found;
}

std::string phoneE164(std::string_view text, std::string_view region) {
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  PhoneNumber number;
  std::string out;
  if (util.Parse(std::string(text), std::string(region), &number) == PhoneNumberUtil::NO_PARSING_ERROR) {
    util.Format(number, PhoneNumberUtil::E164, &out);
  }
  return out;
}

bool isFaxLabelled(std::string_view text, size_t at) {
  // The label: the words after the previous number (or the line start), at
  // most a few words back.
  constexpr size_t kLabelBytes = 40;
  size_t from = at;
  while (from > 0 && at - from < kLabelBytes && !isLineBreak(text[from - 1]) &&
         !isDigit(text[from - 1])) {
    --from;
  }
  // Letters of every case ("FAX", "ФАКС", "ΦΑΞ", "TÉLÉCOPIE") read as the
  // lower-case labels do.
  std::string label = LowerUTF8(text.substr(from, at - from));
  // What separates a label from its number: blanks, ":", ".", "-", "(", "#".
  while (!label.empty() && std::string_view(" \t:.-(#=\xC2\xA0").find(label.back()) != std::string_view::npos) {
    label.pop_back();
  }
  const bool colon = text.substr(from, at - from).find(':') != std::string_view::npos;
  auto endsWithWord = [&](std::string_view word) {
    if (!label.ends_with(word)) return false;
    size_t before = label.size() - word.size();
    if (before > 0 && isLetterByte(static_cast<unsigned char>(label[before - 1]))) return false;
    // "Tel./Fax", "Phone & Fax": the number is the phone as well.
    std::string_view head = trimASCIISpace(std::string_view(label).substr(0, before));
    return !(head.ends_with('/') || head.ends_with('&') || head.ends_with('+') ||
             head.ends_with(" and") || head.ends_with(" und") || head.ends_with(" et") ||
             head.ends_with(" y") || head.ends_with(" e"));
  };
  for (std::string_view word : kFaxLabels) {
    if (endsWithWord(word)) return true;
  }
  // A lone "F" is a fax label only as "F:" (next to "T:" for the phone).
  return colon && endsWithWord("f");
}

}  // namespace enricher
