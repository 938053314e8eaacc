#ifndef GLEANWRIGHT_ENRICHER_PAGE_CONTACTS_H_
#define GLEANWRIGHT_ENRICHER_PAGE_CONTACTS_H_

// The rules that decide which strings found on a page count as e-mail
// addresses, phone numbers, WhatsApp, Telegram and social profile links, the
// canonical form each is kept in, and how the final lists are ordered.
//
// Every function is deterministic, keeps no state between calls and reads
// only constant tables, so all of them may be called from any number of
// threads at once. A candidate that fails a rule is dropped silently: the
// cleaners return nullopt or an empty string, never an error.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/text/text.h"
#include "enricher/text/url.h"

namespace enricher {

// Host names of the outside services whose links are recognised.
inline constexpr std::string_view kWhatsAppShortHost = "wa.me";
inline constexpr std::string_view kWhatsAppAPIHost = "api.whatsapp.com";
inline constexpr std::string_view kWhatsAppGroupHost = "chat.whatsapp.com";
inline constexpr std::string_view kTelegramShortHost = "t.me";
inline constexpr std::string_view kTelegramLongHost = "telegram.me";

// Phone map: digit key -> display form. Keeps the first display form per key.
using PhoneMap = std::map<std::string, std::string>;

// A number that cleanPhone accepted.
struct CleanPhoneResult {
  std::string display;  // as the page showed it, trimmed, white space collapsed
  std::string key;      // the display form's ASCII digits alone
};

// Text helpers shared by the page readers (case, trimming and UTF-8 are in
// text.h). White space is ASCII: blank, tab, line feed, vertical tab, form
// feed, carriage return.
// The ASCII digits of s, in order.
std::string digitsOnly(std::string_view s);
// s with every run of blank, tab, line feed, form feed or carriage return
// replaced by one blank, then trimmed of white space at both ends.
std::string collapseSpace(std::string_view s);

// The host as link rules compare it: the address's host name without port,
// one leading "www." removed (matched as written, before lower-casing), then
// ASCII lower-cased.
std::string linkHost(const Url& url);

// Returns the cleaned (lower-cased, trimmed, "mailto:"-free) address when
// candidate is an acceptable contact address; nullopt when any rule rejects
// it (bad shape, file-name-like or junk domain, hash-like local part,
// template placeholder).
std::optional<std::string> cleanEmail(std::string_view candidate);

// Whether the cleaned address has a role local part ("info", "sales", ...),
// ignoring a "+tag" sub-address. False when there is no "@" or it comes first.
bool isRoleEmail(std::string_view email);

// Where a phone candidate was found.
enum class PhoneSource {
  kText,     // page text or a structured value
  kTelLink,  // a "tel:" link, which declares a number
};

// Returns the display form and digit key when candidate looks like a phone
// number (7 to 15 digits, not a date, version, map coordinate, counter or,
// outside tel: links, a bare run of ten or more digits); nullopt otherwise.
// No-break spaces (U+00A0, U+202F) count as blanks and are blanks in the
// display form.
std::optional<CleanPhoneResult> cleanPhone(std::string_view candidate,
                                           PhoneSource source = PhoneSource::kText);

// Returns "https://wa.me/<digits>" for a chat link (short link or the API's
// send link with a phone value of 7 to 15 digits), "https://chat.whatsapp.com/<code>"
// for a group invitation; empty when link is not a usable WhatsApp link.
std::string cleanWhatsApp(std::string_view link);

// Returns "https://t.me/<name>" (name case kept) for a Telegram link to a
// public name of 4 to 40 bytes; empty for service paths and anything else.
std::string cleanTelegram(std::string_view link);

// Returns the canonical profile link for an address on X/Twitter, Facebook,
// Instagram, LinkedIn, YouTube, TikTok, GitHub or Pinterest that names a
// profile; empty for share, login, policy and content pages, for the
// services' own sections ("facebook.com/groups", "facebook.com/careers",
// "x.com/intent", "twitter.com/en/tos", API versions, ".php" scripts) and for
// other hosts. Regional, mobile and web hosts ("de-de.facebook.com",
// "m.facebook.com", "fr.linkedin.com", "pinterest.co.uk") are the main host;
// the skip list compares whole first segments; a trailing escaped blank is
// dropped. Facebook's "pages/NAME/ID", "people/NAME/ID" and
// "profile.php?id=N", LinkedIn's "pub/..." and "showcase/NAME", YouTube's
// custom channels ("youtube.com/NAME") and "twitter.com/#!/NAME" are
// profiles, each with a canonical link of its own.
std::string cleanSocial(const Url& url);

// Returns the addresses in ascending byte order; with a non-empty host,
// stably moved so that addresses at host or one of its sub-domains come first.
std::vector<std::string> sortEmails(const std::set<std::string>& emails, std::string_view host);

// Returns the members in ascending byte order.
std::vector<std::string> sortedKeys(const std::set<std::string>& set);

// Removes every 10-digit key whose "1"-prefixed twin is also present (a
// North-American number seen with and without its country code), then
// returns the remaining display forms in ascending byte order.
std::vector<std::string> dedupePhoneMap(PhoneMap& phones);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_CONTACTS_H_
