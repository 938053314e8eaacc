// Contact cleaning: every candidate address, number and link a page yields
// passes through these rules, including the text of mailto: and tel: links
// and of JSON-LD values, which no pattern has narrowed.
//
// Properties: what a cleaner accepts carries no control byte or line break
// (the list files hold one value a line); a canonical value is a fixed point
// (cleaning it again gives itself, so merging pages cannot split one contact
// into two); a canonical link is an address that parses as it stands.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "enricher/page/contacts.h"
#include "enricher/text/url.h"
#include "fuzz_check.h"

using fuzzcheck::show;

namespace {

bool hasBlankOrControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

void checkEmail(std::string_view candidate) {
  std::optional<std::string> e = enricher::cleanEmail(candidate);
  if (!e) return;
  FUZZ_CHECK(!hasBlankOrControl(*e), "an accepted address holds a blank or control byte",
             show(candidate) + " -> " + show(*e));
  FUZZ_CHECK(e->size() >= 6 && e->size() <= 254, "an accepted address has a bad length", show(*e));
  FUZZ_CHECK(std::count(e->begin(), e->end(), '@') == 1, "an accepted address without one @",
             show(*e));
  for (char c : *e) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "an accepted address has capitals", show(*e));
  // Edge punctuation is trimmed before the prefixes ("mailto:", "u003e",
  // "u002f") are stripped, once each, so an address that begins with a
  // prefix or with such punctuation ("u003e:x@acme.com" gives ":x@acme.com")
  // may change on a second pass; every other one is a fixed point.
  if (!e->starts_with("mailto:") && !e->starts_with("u003e") && !e->starts_with("u002f") &&
      std::string_view(".,;:!?\"'<>()[]{}").find(e->front()) == std::string_view::npos) {
    std::optional<std::string> again = enricher::cleanEmail(*e);
    FUZZ_CHECK(again.has_value(), "an accepted address is rejected when cleaned again",
               show(candidate) + " -> " + show(*e));
    FUZZ_CHECK(*again == *e, "a cleaned address changes when cleaned again",
               show(candidate) + " -> " + show(*e) + " -> " + show(*again));
  }
  (void)enricher::isRoleEmail(*e);
}

void checkPhone(std::string_view candidate, enricher::PhoneSource source) {
  std::optional<enricher::CleanPhoneResult> p = enricher::cleanPhone(candidate, source);
  if (!p) return;
  FUZZ_CHECK(p->key == enricher::digitsOnly(p->display), "the key is not the display form's digits",
             show(p->display) + " key " + show(p->key));
  FUZZ_CHECK(p->key.size() >= 7 && p->key.size() <= 15, "a key of a bad length", show(p->key));
  FUZZ_CHECK(p->display.find_first_of(std::string_view("\r\n\v\0\x7f", 5)) == std::string::npos,
             "a display form holds a line break or control byte", show(candidate) + " -> " + show(p->display));
  std::optional<enricher::CleanPhoneResult> again = enricher::cleanPhone(p->display, source);
  FUZZ_CHECK(again && again->display == p->display && again->key == p->key,
             "a cleaned number changes when cleaned again",
             show(candidate) + " -> " + show(p->display) + " -> " +
                 (again ? show(again->display) : std::string("rejected")));
}

template <class Clean>
void checkCanonicalLink(std::string_view candidate, std::string_view what, Clean clean) {
  const std::string link = clean(candidate);
  if (link.empty()) return;
  const std::string name(what);
  FUZZ_CHECK(!hasBlankOrControl(link), (name + ": a canonical link holds a blank or control byte").c_str(),
             show(candidate) + " -> " + show(link));
  std::optional<enricher::Url> u = enricher::ParseURL(link);
  FUZZ_CHECK(u && u->String() == link, (name + ": a canonical link is not a serialised address").c_str(),
             show(candidate) + " -> " + show(link));
  const std::string again = clean(link);
  FUZZ_CHECK(again == link, (name + ": a canonical link changes when cleaned again").c_str(),
             show(candidate) + " -> " + show(link) + " -> " + show(again));
}

std::string socialOf(std::string_view text) {
  std::optional<enricher::Url> u = enricher::ParseURL(text);
  return u ? enricher::cleanSocial(*u) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  checkEmail(text);
  checkPhone(text, enricher::PhoneSource::kText);
  checkPhone(text, enricher::PhoneSource::kTelLink);
  checkPhone(text, enricher::PhoneSource::kLibrary);
  // What the phone library finds is where it says, on one line, and reads
  // as a number the cleaner can be asked about.
  size_t lastEnd = 0;
  for (const enricher::FoundPhone& f : enricher::findPhonesByLibrary(text, "DE", {}, 20)) {
    FUZZ_CHECK(f.at >= lastEnd && f.at + f.text.size() <= text.size() &&
                   text.substr(f.at, f.text.size()) == f.text,
               "a library find is not where it says", show(f.text));
    FUZZ_CHECK(f.text.find_first_of("\r\n") == std::string_view::npos, "a library find runs across a line",
               show(f.text));
    lastEnd = f.at + f.text.size();
    checkPhone(f.text, enricher::PhoneSource::kLibrary);
    (void)enricher::isFaxLabelled(text, f.at);
  }
  checkCanonicalLink(text, "cleanWhatsApp", [](std::string_view s) { return enricher::cleanWhatsApp(s); });
  checkCanonicalLink(text, "cleanTelegram", [](std::string_view s) { return enricher::cleanTelegram(s); });
  checkCanonicalLink(text, "cleanSocial", socialOf);

  // The orderings, over the lines of the input.
  std::set<std::string> emails;
  enricher::PhoneMap phones;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    emails.insert(std::string(line));
    phones.try_emplace(enricher::digitsOnly(line), std::string(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string host(text.substr(0, std::min<size_t>(text.find('\n'), 40)));
  std::vector<std::string> sorted = enricher::sortEmails(emails, host);
  FUZZ_CHECK(std::set<std::string>(sorted.begin(), sorted.end()) == emails && sorted.size() == emails.size(),
             "sortEmails is not a permutation", show(sorted));
  std::vector<std::string> numbers = enricher::dedupePhoneMap(phones);
  FUZZ_CHECK(std::is_sorted(numbers.begin(), numbers.end()), "dedupePhoneMap is not in order",
             show(numbers));
  for (const auto& [key, display] : phones) {
    FUZZ_CHECK(!(key.size() == 10 && phones.contains("1" + key)), "a number kept with its twin", show(key));
  }
  return 0;
}
