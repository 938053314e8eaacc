#ifndef GLEANWRIGHT_ENRICHER_PAGE_EXTRACT_H_
#define GLEANWRIGHT_ENRICHER_PAGE_EXTRACT_H_

// Page signal extraction: what one fetched page tells about the site behind
// it (title, description, company name, language, contacts, contact form and
// the same-site links worth visiting next).
//
// Bodies are bytes in whatever encoding the site used; every pattern treats
// each byte as one character, so pages that are not valid UTF-8 are read as
// well as those that are. Every function here is pure: it keeps nothing
// between calls and reads only tables built once, so any number of threads
// may call them at the same time.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/page/contacts.h"
#include "enricher/text/htmlentities.h"
#include "enricher/text/url.h"

namespace enricher {

// What one page yields. Every list is empty when nothing was found.
struct pageSignals {
  std::string Title;        // first title element, cleaned, at most 180 bytes
  std::string Description;  // description meta element, cleaned, at most 240 bytes
  std::string CompanyName;  // site-name meta, else JSON-LD organisation, else from the title
  std::string Language;     // html lang attribute, lower-cased ("en-us")
  std::vector<std::string> BusinessEmails;  // sortEmails order, page host first
  std::vector<std::string> RoleEmails;      // sortEmails order
  std::vector<std::string> Phones;          // dedupePhoneMap order
  std::vector<std::string> WhatsApp;        // canonical links, ascending
  std::vector<std::string> Telegram;        // canonical links, ascending
  std::vector<std::string> Socials;         // canonical profile links, ascending
  std::vector<std::string> ContactForms;    // empty, or the page address without fragment
  std::vector<std::string> Links;           // same-site candidates, best first

  bool operator==(const pageSignals&) const = default;
};

// Reads one page. pageURL is the parsed final address of the page after
// redirects, or nullptr when unknown: then relative links are ignored and
// Links and ContactForms stay empty. body is the page as fetched. Returns the
// empty record for an empty body. Never fails; the caller keeps ownership of
// both arguments.
//
// Links holds scheme://host[:port]/path addresses (no query, no fragment) of
// same-site pages whose decoded path has a positive scoreInternalLink,
// highest score first, then shorter first, then in byte order. The path is
// the resolved link's as written, escapes kept (bytes a request cannot carry
// bare are escaped), so each address can be fetched as it stands.
pageSignals ExtractPageSignals(const Url* pageURL, std::string_view body);

// The body as a reader sees it: script, style, svg, noscript and template
// elements, then comments, then tags each replaced by one blank, and then
// character references decoded.
std::string visibleText(std::string_view body);

// Tags replaced by blanks, character references decoded, white space
// collapsed and trimmed, then cut to at most maxBytes bytes (a cut counts
// bytes) and trimmed again. context says whether text is element text or an
// attribute value, whose references follow the attribute rule.
std::string cleanText(std::string_view text, size_t maxBytes,
                      HTMLContext context = HTMLContext::kText);

// A company name from a cleaned title ("Home | Acme Widgets" gives "Acme
// Widgets", "Acme - Home" gives "Acme"); the title itself when it has no
// usable separator and is at most 60 bytes; empty otherwise.
std::string deriveCompanyFromTitle(std::string_view title);

// Whether the page carries a contact form: a qualifying form element, or on a
// contact-like path (see path) a hosted form marker. path is the decoded path
// of the page address.
bool hasContactForm(std::string_view body, std::string_view path);

// A callback that takes one candidate string (an e-mail address or a number).
using StringIntake = std::function<void(std::string_view)>;

// Walks a parsed JSON-LD value: names the company (only while companyName is
// empty) from the first organisation-like node, hands "email" and "telephone"
// strings to the intakes and adds canonical "sameAs" profile links to socials.
// Nesting deeper than a fixed bound is not walked, so hostile input cannot
// exhaust the stack.
void walkJSONLD(const nlohmann::json& value, std::string& companyName,
                const StringIntake& emailIntake, const StringIntake& phoneIntake,
                std::set<std::string>& socials);

// Ranks a same-site link by its decoded path: 100 or 85 for contact and lead
// pages, 70 or 55 for company pages, 30 for legal and location pages, 0 for
// everything else (0 means: not a candidate).
int scoreInternalLink(std::string_view path);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_EXTRACT_H_
