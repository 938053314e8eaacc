#ifndef GLEANWRIGHT_ENRICHER_PAGE_JSONLD_H_
#define GLEANWRIGHT_ENRICHER_PAGE_JSONLD_H_

// The structured data of a page: its JSON-LD blocks, read the way a browser's
// script would read them (with the departures from JSON that sites ship
// repaired), and what they say about the company behind the site. Pure;
// safe to call from any thread.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace enricher {

// A callback that takes one candidate string (an e-mail address or a number).
using StringIntake = std::function<void(std::string_view)>;

// Walks a parsed JSON-LD value: names the company (only while companyName is
// empty) from the first organisation-like node, hands "email" and "telephone"
// strings to the intakes and adds canonical "sameAs" profile links to socials.
// With countryIntake, every "addressCountry" (a code or a name, or a Country
// node's "name") goes there too: the region that a page's numbers are in.
// Nesting deeper than a fixed bound is not walked, so hostile input cannot
// exhaust the stack.
void walkJSONLD(const nlohmann::json& value, std::string& companyName,
                const StringIntake& emailIntake, const StringIntake& phoneIntake,
                std::set<std::string>& socials, const StringIntake* countryIntake = nullptr);

// Reads the first ten JSON-LD script elements of body and walks each block
// that parses, as walkJSONLD does. A block that is not JSON is parsed again
// with its common departures repaired ("//" and "/* */" comments, control
// bytes inside strings, a comma before a closing bracket, a CDATA or comment
// wrapper); one that still does not parse is skipped. Bytes that are not
// UTF-8 are first converted from charset (the page's declared encoding, as
// textAsUTF8 does). When fast, lower is body with ASCII letters
// lower-cased and is used to jump to the blocks; otherwise the whole body is
// scanned with the pattern (the definition) and lower is not read.
void readJSONLDBlocks(std::string_view body, std::string_view lower, bool fast,
                      std::string_view charset, std::string& companyName, const StringIntake& emailIntake,
                      const StringIntake& phoneIntake, std::set<std::string>& socials,
                      const StringIntake* countryIntake = nullptr);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_JSONLD_H_
