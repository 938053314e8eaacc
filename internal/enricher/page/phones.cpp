#include "enricher/page/phones.h"

#include <re2/re2.h>

#include <algorithm>

#include "enricher/input/normalize.h"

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
  if (RE2::FullMatch(s, patterns().date) || RE2::FullMatch(s, patterns().version) ||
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
  if (source == PhoneSource::kText && key.size() >= 10 &&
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

}  // namespace enricher
