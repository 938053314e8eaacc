#ifndef GLEANWRIGHT_ENRICHER_PAGE_COUNTRIES_H_
#define GLEANWRIGHT_ENRICHER_PAGE_COUNTRIES_H_

// The country that a structured address names in words ("Germany",
// "Deutschland", "United Kingdom", "España"), for the region a page's
// numbers are read in. A small table of the countries that pages most often
// name, in English and in their own languages: no locale data, so every
// build reads them alike. Pure; safe to call from any thread.

#include <string>
#include <string_view>

namespace enricher {

// name as the table's keys are written: Unicode simple lower case, accents
// of Latin letters and Greek tonos dropped ("é" to "e", "ß" to "ss", "ł" to
// "l", "ά" to "α"), full stops removed ("U.S.A." to "usa"), runs of blanks,
// hyphens and commas made one blank, trimmed, and a leading "the " dropped.
std::string countryNameKey(std::string_view name);

// The region code (two upper-case letters) of the country that name names,
// in English or natively, or by its three-letter code ("DEU"); empty when
// the table does not know it.
std::string_view regionOfCountryName(std::string_view name);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_COUNTRIES_H_
