#ifndef GLEANWRIGHT_ENRICHER_PAGE_PHONES_H_
#define GLEANWRIGHT_ENRICHER_PAGE_PHONES_H_

// The rules that decide which strings found on a page count as phone
// numbers, the form each is kept in, and how the final list is ordered.
//
// Every function is deterministic, keeps no state between calls and reads
// only constant tables, so all of them may be called from any number of
// threads at once. A candidate that fails a rule is dropped silently.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/text/text.h"

namespace enricher {

// Text helpers shared by the page readers (case, trimming and UTF-8 are in
// text.h). White space is ASCII: blank, tab, line feed, vertical tab, form
// feed, carriage return.
// The ASCII digits of s, in order.
std::string digitsOnly(std::string_view s);
// s with every run of blank, tab, line feed, form feed or carriage return
// replaced by one blank, then trimmed of white space at both ends.
std::string collapseSpace(std::string_view s);

// Phone map: digit key -> display form. Keeps the first display form per key.
using PhoneMap = std::map<std::string, std::string>;

// A number that cleanPhone accepted.
struct CleanPhoneResult {
  std::string display;  // as the page showed it, trimmed, white space collapsed
  std::string key;      // the display form's ASCII digits alone
};

// Where a phone candidate was found.
enum class PhoneSource {
  kText,     // page text or a structured value
  kTelLink,  // a "tel:" link, which declares a number
  kLibrary,  // text in which the phone library found a valid number
};

// Returns the display form and digit key when candidate looks like a phone
// number (7 to 15 digits, not a date, version, map coordinate, counter or,
// outside tel: links, a bare run of ten or more digits); nullopt otherwise.
// No-break spaces (U+00A0, U+202F) count as blanks and are blanks in the
// display form. A number the library found may be dotted like a version
// ("1.800.669.6607") when every group after the first has three digits or more.
std::optional<CleanPhoneResult> cleanPhone(std::string_view candidate,
                                           PhoneSource source = PhoneSource::kText);

// Removes every 10-digit key whose "1"-prefixed twin is also present (a
// North-American number seen with and without its country code), then
// returns the remaining display forms in ascending byte order.
std::vector<std::string> dedupePhoneMap(PhoneMap& phones);

// The region (two upper-case letters) of a structured address's country:
// a two-letter code the phone library knows (any case), or a country's name
// or three-letter code as regionOfCountryName reads it; empty otherwise.
std::string addressCountryRegion(std::string_view country);

// The region (two upper-case letters) whose national numbers a page most
// likely shows: the host's country-code top-level domain, else the region of
// its language tag ("de-AT"), else addressCountryRegion(addressCountry), else
// the country most of its "+" numbers dial, else the country of a bare
// language ("de"), else "US". Generic domains (.com, .io, .tv, ...) say
// nothing.
std::string pagePhoneRegion(std::string_view host, std::string_view language,
                            std::string_view addressCountry,
                            const std::vector<std::string>& plusNumbers);

// Where a number begins and the text the page wrote for it.
struct FoundPhone {
  size_t at;
  std::string_view text;
  std::string e164;  // "+442079460321"
};

// The number's E.164 form ("+442079460321") as the library reads text in
// region's plan; empty when it reads no number.
std::string phoneE164(std::string_view text, std::string_view region);

// The numbers that the phone library finds in text, read in region's
// national plan, in order. Only stretches that can hold a number are handed
// to the library: runs of digits and phone punctuation on one line with seven
// digits or more and a separator among them. A line break ends a number, and
// the library splits numbers joined by "/". A stretch whose digits all lie in
// the numbers of known (views into text, in any order) is not asked again:
// the library is slow next to the patterns. At most maxFound results.
std::vector<FoundPhone> findPhonesByLibrary(std::string_view text, std::string_view region,
                                            const std::vector<std::string_view>& known,
                                            size_t maxFound);

// Whether the number that begins at text[at] is labelled as a fax ("Fax:",
// "Telefax", "Faks", "Télécopie", "Факс", "Φαξ", "F:", ...), in any letter
// case, in the words just before it on its line. "Tel./Fax" labels a number
// that is both and is no fax alone.
bool isFaxLabelled(std::string_view text, size_t at);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_PHONES_H_
