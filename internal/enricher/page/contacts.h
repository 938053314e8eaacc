#ifndef GLEANWRIGHT_ENRICHER_PAGE_CONTACTS_H_
#define GLEANWRIGHT_ENRICHER_PAGE_CONTACTS_H_

// The rules that decide which strings found on a page count as e-mail
// addresses, WhatsApp, Telegram and social profile links, the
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
#include "enricher/page/phones.h"
#include "enricher/text/url.h"

namespace enricher {

// Host names of the outside services whose links are recognised.
inline constexpr std::string_view kWhatsAppShortHost = "wa.me";
inline constexpr std::string_view kWhatsAppAPIHost = "api.whatsapp.com";
inline constexpr std::string_view kWhatsAppGroupHost = "chat.whatsapp.com";
inline constexpr std::string_view kTelegramShortHost = "t.me";
inline constexpr std::string_view kTelegramLongHost = "telegram.me";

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

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_CONTACTS_H_
