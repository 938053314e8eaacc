#ifndef GLEANWRIGHT_ENRICHER_PAGE_EXTRACT_H_
#define GLEANWRIGHT_ENRICHER_PAGE_EXTRACT_H_

// Page signal extraction: what one fetched page tells about the site behind
// it (title, description, company name, language, contacts, contact form and
// the same-site links worth visiting next). The reader brings together the
// units beside it: visible_text (the text a reader sees), jsonld (structured
// data), links (href values and the ranking of candidates), contact_form,
// and contacts (cleaning what was found); literal_scan is how every pattern
// is applied.
//
// Bodies are bytes in whatever encoding the site used; every pattern treats
// each byte as one character, so pages that are not valid UTF-8 are read as
// well as those that are, and the texts found are converted afterwards. Every function here is pure: it keeps nothing
// between calls and reads only tables built once, so any number of threads
// may call them at the same time.

#include <string>
#include <string_view>
#include <vector>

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
// Links and ContactForms stay empty. body is the page as fetched;
// contentType is the response's Content-Type header (empty when there was
// none), whose charset, else the page's meta charset, says how the title,
// description, company name and text are converted to UTF-8. Every text of
// the record is UTF-8 (what is not becomes U+FFFD). Returns the empty record
// for an empty body. Never fails; the caller keeps ownership of the
// arguments.
//
// What the page's comments hold (links, mailto: and tel: links, text) is
// not on the page. Addresses behind Cloudflare's e-mail protection are
// decoded, and those written "jane (at) acme (dot) com", "jane(a)acme.com",
// "jane(@)acme.com" or "jane at acme dot com" are read.
//
// Links holds scheme://host[:port]/path addresses (no query, no fragment) of
// same-site pages whose decoded path has a positive scoreInternalLink,
// highest score first, then shorter first, then in byte order. The path is
// the resolved link's as written, escapes kept (bytes a request cannot carry
// bare are escaped), so each address can be fetched as it stands.
pageSignals ExtractPageSignals(const Url* pageURL, std::string_view body,
                               std::string_view contentType = {});

// A company name from a cleaned title ("Home | Acme Widgets" gives "Acme
// Widgets", "Acme - Home" gives "Acme"); the title itself when it has no
// usable separator and is at most 60 bytes; empty otherwise.
std::string deriveCompanyFromTitle(std::string_view title);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_EXTRACT_H_
