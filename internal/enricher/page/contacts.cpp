#include "enricher/page/contacts.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "enricher/input/normalize.h"

namespace enricher {
namespace {

// Domains whose addresses are never a site's contact: error trackers, example
// and placeholder domains from templates and form hints, hosts that only turn
// up in page code, and the local host.
constexpr std::array<std::string_view, 27> kJunkEmailDomains = {
    // error tracking, and a site builder's internal and error-tracking domains
    "sentry.io", "wixpress.com", "sentry.wixpress.com", "sentry-next.wixpress.com",
    // reserved example domains
    "example.com", "example.org", "example.net",
    // template and form placeholders
    "domain.com", "yourdomain.com", "yoursite.com", "yourwebsite.com", "yourcompany.com",
    "company.com", "website.com", "mysite.com", "email.com", "test.com",
    // hosts found in page code
    "w3.org", "schema.org", "jsdelivr.net", "cloudflare.com", "cloudfront.net",
    "amazonaws.com", "jquery.com", "wordpress.org", "gravatar.com",
    // the local host
    "localhost.localdomain",
};

const std::unordered_set<std::string_view>& roleLocalParts() {
  static const auto* set = new std::unordered_set<std::string_view>{
      "info", "sales", "support", "contact", "hello", "hi", "admin", "administrator",
      "billing", "accounts", "accounting", "hr", "careers", "jobs", "press", "media",
      "marketing", "office", "team", "help", "helpdesk", "legal", "privacy", "security",
      "abuse", "postmaster", "webmaster", "orders", "order", "enquiry", "enquiries",
      "inquiry", "inquiries", "bookings", "booking", "reservations", "noreply", "no-reply",
      "donotreply", "do-not-reply", "mailer-daemon", "customerservice", "service",
      "customercare", "feedback", "newsletter", "subscribe", "unsubscribe", "partners",
      "partnership", "general", "reception", "mail", "email", "contact-us", "contactus",
  };
  return *set;
}

constexpr std::array<std::string_view, 22> kSocialSkipList = {
    "sharer", "share", "intent/", "dialog/", "tr", "plugins/", "privacy", "terms",
    "policies", "help", "about", "login", "signup", "register", "home", "search",
    "hashtag/", "watch", "embed/", "sponsors", "features", "pricing",
};

struct ContactPatterns {
  RE2 hexHash;

  ContactPatterns() : hexHash("^[0-9a-f]{32,64}$", bytePatternOptions()) {}
};

const ContactPatterns& patterns() {
  static const auto* p = new ContactPatterns();
  return *p;
}

constexpr std::string_view kEmailTrim = ".,;:!?\"'<>()[]{}";

bool isJunkDomain(std::string_view domain) {
  for (std::string_view junk : kJunkEmailDomains) {
    if (domain == junk) return true;
    if (domain.size() > junk.size() && domain.ends_with(junk) &&
        domain[domain.size() - junk.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool validDigitCount(std::string_view digits) { return digits.size() >= 7 && digits.size() <= 15; }

// First segments that name a service's own pages, never an account: lower
// case, compared with the lower-cased segment.
constexpr std::array<std::string_view, 26> kFacebookSections = {
    "business", "groups", "events", "watch", "dialog", "sharer", "plugins", "hashtag", "login",
    "policies", "privacy", "help", "ads", "gaming", "marketplace", "people", "photo", "story",
    "permalink", "app_scoped_user_id", "pages", "media", "notes", "reel", "stories", "settings",
};
constexpr std::array<std::string_view, 17> kXSections = {
    "intent", "i", "home", "search", "share", "status", "hashtag", "explore", "settings",
    "notifications", "messages", "compose", "login", "logout", "signup", "tos", "privacy",
};
constexpr std::array<std::string_view, 9> kInstagramSections = {
    "p", "reel", "reels", "stories", "accounts", "explore", "tv", "direct", "developer",
};
constexpr std::array<std::string_view, 10> kGitHubSections = {
    "orgs", "topics", "marketplace", "enterprise", "explore", "trending", "collections",
    "settings", "notifications", "new",
};

template <size_t N>
bool isSection(const std::array<std::string_view, N>& sections, std::string_view segment) {
  const std::string lower = asciiLower(segment);
  return std::find(sections.begin(), sections.end(), lower) != sections.end();
}

// A Graph API version ("v2.7"): "v", a digit, then digits and dots.
bool isAPIVersion(std::string_view segment) {
  if (segment.size() < 2 || (segment[0] != 'v' && segment[0] != 'V') || segment[1] < '0' ||
      segment[1] > '9') {
    return false;
  }
  return segment.find_first_not_of("0123456789.", 1) == std::string_view::npos;
}

// Whether a decoded path segment can stand in a canonical link as it is: no
// blank, control byte or character that would need an escape or end the
// path ("%0A" decodes to a line break, "%3F" to a "?", "%25" to a "%").
// Letters beyond ASCII stay.
bool isLinkSegment(std::string_view segment) {
  for (unsigned char c : segment) {
    if (c <= 0x20 || c == 0x7F) return false;
    if (c < 0x80 && std::string_view("\"#%/<>?[\\]^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isFacebookProfile(std::string_view first) {
  if (first.size() < 2 || first == "profile.php" || isAPIVersion(first)) return false;
  if (asciiLower(first).ends_with(".php")) return false;
  return !isSection(kFacebookSections, first);
}

}  // namespace

std::string linkHost(const Url& url) {
  std::string host = url.Hostname();
  if (host.starts_with("www.")) host.erase(0, 4);
  return asciiLower(host);
}

std::optional<std::string> cleanEmail(std::string_view candidate) {
  std::string text = asciiLower(trimASCIISpace(candidate));
  std::string_view s = trimChars(text, kEmailTrim);
  if (s.starts_with("mailto:")) s.remove_prefix(7);
  if (s.starts_with("u003e") || s.starts_with("u002f")) s.remove_prefix(5);
  // "mailto: jane@acme.com" in a JSON-LD value: the blank after the prefix
  // is not part of the address.
  s = trimASCIISpace(s);
  if (s.size() < 6 || s.size() > 254) return std::nullopt;
  // Candidates from mailto: links and JSON-LD values are not narrowed by a
  // pattern: a blank, line break or control byte inside means the text is
  // not one address, and would split the one-address-a-line lists.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  size_t at = s.find('@');
  if (at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view local = s.substr(0, at);
  std::string_view domain = s.substr(at + 1);
  if (local.empty() || local.size() > 64) return std::nullopt;
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  if (domain.empty() || domain.front() == '-' || domain.back() == '-') return std::nullopt;
  size_t lastDot = domain.rfind('.');
  if (lastDot == std::string_view::npos) return std::nullopt;
  if (domain.starts_with("2x.") || domain.starts_with("3x.")) return std::nullopt;
  std::string_view tld = domain.substr(lastDot + 1);
  if (tld.size() < 2 || tld.size() > 24 || isFileExtension(tld) ||
      !RE2::FullMatch(tld, topLevelLabelPattern())) {
    return std::nullopt;
  }
  if (isJunkDomain(domain)) return std::nullopt;
  if (RE2::FullMatch(local, patterns().hexHash)) return std::nullopt;
  static constexpr std::array<std::string_view, 6> kPlaceholders = {
      "yourname", "youremail", "name", "user", "someone", "email"};
  if (std::find(kPlaceholders.begin(), kPlaceholders.end(), local) != kPlaceholders.end() &&
      (domain.starts_with("domain.") || domain.starts_with("example.") ||
       domain.starts_with("company."))) {
    return std::nullopt;
  }
  return std::string(s);
}

bool isRoleEmail(std::string_view email) {
  size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view local = email.substr(0, at);
  size_t plus = local.find('+');
  if (plus != std::string_view::npos && plus > 0) local = local.substr(0, plus);
  return roleLocalParts().contains(local);
}

std::string cleanWhatsApp(std::string_view link) {
  std::optional<Url> url = ParseURL(trimASCIISpace(link));
  if (!url) return "";
  std::string host = linkHost(*url);
  if (host == kWhatsAppShortHost || host == kWhatsAppAPIHost) {
    std::string digits = host == kWhatsAppShortHost
                             ? digitsOnly(trimChars(url->DecodedPath(), "/"))
                             : digitsOnly(url->QueryValue("phone"));
    if (!validDigitCount(digits)) return "";
    return "https://" + std::string(kWhatsAppShortHost) + "/" + digits;
  }
  if (host == kWhatsAppGroupHost) {
    std::string path = url->DecodedPath();
    std::string_view code = trimChars(path, "/");
    if (code.size() < 10 || code.size() > 40 || !isLinkSegment(code)) {
      return "";
    }
    return "https://" + std::string(kWhatsAppGroupHost) + "/" + std::string(code);
  }
  return "";
}

std::string cleanTelegram(std::string_view link) {
  std::optional<Url> url = ParseURL(trimASCIISpace(link));
  if (!url) return "";
  std::string host = linkHost(*url);
  if (host != kTelegramShortHost && host != kTelegramLongHost) return "";
  std::string path = url->DecodedPath();
  std::string_view name = trimChars(path, "/");
  if (name.empty()) return "";
  name = name.substr(0, name.find('/'));
  std::string lower = asciiLower(name);
  static constexpr std::array<std::string_view, 7> kServicePaths = {
      "share", "iv", "proxy", "socks", "addstickers", "joinchat", "s"};
  if (std::find(kServicePaths.begin(), kServicePaths.end(), lower) != kServicePaths.end()) {
    return "";
  }
  if (name.size() < 4 || name.size() > 40 || !isLinkSegment(name)) return "";
  return "https://" + std::string(kTelegramShortHost) + "/" + std::string(name);
}

std::string cleanSocial(const Url& url) {
  std::string host = linkHost(url);
  if (host.starts_with("m.")) host.erase(0, 2);
  static constexpr std::array<std::string_view, 9> kSocialHosts = {
      "x.com", "twitter.com", "facebook.com", "fb.com", "instagram.com",
      "linkedin.com", "youtube.com", "tiktok.com", "github.com"};
  if (std::find(kSocialHosts.begin(), kSocialHosts.end(), host) == kSocialHosts.end()) return "";
  const std::string decoded = url.DecodedPath();
  std::string_view path = trimChars(decoded, "/");
  if (path.empty()) return "";
  const std::string p = asciiLower(path);
  for (std::string_view entry : kSocialSkipList) {
    std::string_view bare = entry.ends_with('/') ? entry.substr(0, entry.size() - 1) : entry;
    if (p == bare || p.starts_with(entry)) return "";
  }
  std::vector<std::string_view> segs;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    segs.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string_view first = segs[0];
  // Only the segments a canonical link keeps are tested: the first always,
  // the second where LinkedIn and YouTube keep it.
  if (!isLinkSegment(first)) return "";
  auto link = [](std::string_view base, std::string_view rest) {
    return std::string(base) + std::string(rest);
  };
  if (host == "x.com" || host == "twitter.com") {
    if (first.size() >= 2 && first.size() <= 30 && !isSection(kXSections, first)) {
      return link("https://x.com/", first);
    }
  } else if (host == "facebook.com" || host == "fb.com") {
    if (isFacebookProfile(first)) {
      return link("https://www.facebook.com/", first);
    }
  } else if (host == "instagram.com") {
    if (first.size() >= 2 && !isSection(kInstagramSections, first)) {
      return link("https://www.instagram.com/", first);
    }
  } else if (host == "linkedin.com") {
    if ((p.starts_with("company/") || p.starts_with("in/") || p.starts_with("school/")) &&
        segs.size() >= 2 && !segs[1].empty() && isLinkSegment(segs[1])) {
      return link("https://www.linkedin.com/", asciiLower(first) + "/" + std::string(segs[1]));
    }
  } else if (host == "youtube.com") {
    // "channel//x" names no channel, and "@acme//videos" names the channel,
    // not a page "/" under it.
    const bool named = segs.size() >= 2 && !segs[1].empty();
    if (named && !isLinkSegment(segs[1])) return "";
    if (path.starts_with('@') ||
        ((p.starts_with("c/") || p.starts_with("channel/") || p.starts_with("user/")) && named)) {
      std::string out = link("https://www.youtube.com/", first);
      if (named) out += "/" + std::string(segs[1]);
      return out;
    }
  } else if (host == "tiktok.com") {
    if (path.starts_with('@')) return link("https://www.tiktok.com/", first);
  } else if (host == "github.com") {
    if (segs.size() == 1 && first.size() >= 2 && !isSection(kGitHubSections, first)) {
      return link("https://github.com/", first);
    }
  }
  return "";
}

std::vector<std::string> sortedKeys(const std::set<std::string>& set) {
  return std::vector<std::string>(set.begin(), set.end());
}

std::vector<std::string> sortEmails(const std::set<std::string>& emails, std::string_view host) {
  std::vector<std::string> out = sortedKeys(emails);
  if (host.empty()) return out;
  const std::string atHost = "@" + std::string(host);
  const std::string dotHost = "." + std::string(host);
  std::stable_partition(out.begin(), out.end(), [&](const std::string& e) {
    return e.ends_with(atHost) || e.ends_with(dotHost);
  });
  return out;
}

}  // namespace enricher
