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
constexpr std::array<std::string_view, 42> kFacebookSections = {
    "business", "groups", "events", "watch", "dialog", "sharer", "plugins", "hashtag", "login",
    "policies", "privacy", "help", "ads", "gaming", "marketplace", "people", "photo", "story",
    "permalink", "app_scoped_user_id", "pages", "media", "notes", "reel", "stories", "settings",
    "badges", "careers", "campaign", "legal", "terms", "recover", "reg", "fundraisers",
    "bookmarks", "friends", "messages", "live", "places", "directory", "pg", "photos",
};
constexpr std::array<std::string_view, 17> kXSections = {
    "intent", "i", "home", "search", "share", "status", "hashtag", "explore", "settings",
    "notifications", "messages", "compose", "login", "logout", "signup", "tos", "privacy",
};
constexpr std::array<std::string_view, 14> kInstagramSections = {
    "p", "reel", "reels", "stories", "accounts", "explore", "tv", "direct", "developer",
    "legal", "about", "web", "emails", "challenge",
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
// Letters beyond ASCII stay when they are well-formed UTF-8.
bool isLinkSegment(std::string_view segment) {
  for (unsigned char c : segment) {
    if (c <= 0x20 || c == 0x7F) return false;
    if (c < 0x80 && std::string_view("\"#%/<>?[\\]^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  // A name beyond ASCII must be text: the link goes into UTF-8 lists.
  return isValidUTF8(segment);
}

bool isFacebookProfile(std::string_view first) {
  if (first.size() < 2 || first == "profile.php" || isAPIVersion(first)) return false;
  if (asciiLower(first).ends_with(".php")) return false;
  return !isSection(kFacebookSections, first);
}


constexpr std::array<std::string_view, 42> kYouTubeSections = {
    "watch", "embed", "results", "playlist", "feed", "shorts", "live", "redirect", "about",
    "account", "premium", "kids", "music", "gaming", "attribution_link", "howyoutubeworks", "yt",
    "t", "creators", "ads", "signin", "logout", "upload", "hashtag", "trending", "v", "api",
    "iframe_api", "player_api", "img", "jobs", "new", "intl", "policy", "static", "s", "e",
    "subscription_manager", "supported_browsers", "channel", "c", "user",
};
constexpr std::array<std::string_view, 24> kPinterestSections = {
    "pin", "search", "ideas", "categories", "today", "explore", "business", "about", "login",
    "oauth", "settings", "resource", "topics", "news_hub", "discover", "shopping", "videos",
    "create", "signup", "password", "policy", "_", "board", "source",
};

// Letters, digits, "_" and the bytes of extra: the names X, Pinterest and
// YouTube's custom channels allow.
bool isHandle(std::string_view s, std::string_view extra = "") {
  for (unsigned char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '_' && extra.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Whether a lower-cased first segment is on the skip list, whose entries
// name whole segments ("tr" is "/tr", not "/treyhunner").
bool inSkipList(std::string_view lowerSegment) {
  for (std::string_view entry : kSocialSkipList) {
    if (entry.ends_with('/')) entry.remove_suffix(1);
    if (lowerSegment == entry) return true;
  }
  return false;
}

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The service a social host belongs to, its regional, mobile and web hosts
// ("de-de.facebook.com", "m.facebook.com", "web.facebook.com",
// "fr.linkedin.com", "mobile.twitter.com") taken for the main one; empty for
// other hosts.
std::string socialHost(std::string host) {
  static constexpr std::array<std::string_view, 10> kSocialHosts = {
      "x.com", "twitter.com", "facebook.com", "fb.com", "instagram.com", "linkedin.com",
      "youtube.com", "tiktok.com", "github.com", "pinterest.com"};
  auto known = [](std::string_view h) {
    return std::find(kSocialHosts.begin(), kSocialHosts.end(), h) != kSocialHosts.end();
  };
  if (!known(host)) {
    size_t dot = host.find('.');
    if (dot == std::string::npos) return "";
    const std::string_view label = std::string_view(host).substr(0, dot);
    const std::string rest = host.substr(dot + 1);
    const bool device = label == "m" || label == "mobile" || label == "web" || label == "mbasic" ||
                        label == "touch";
    auto alpha = [](std::string_view s) {
      return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    };
    // A language or region: "de", "de-de", "es-la".
    const bool region = (label.size() == 2 && alpha(label)) ||
                        (label.size() == 5 && label[2] == '-' && alpha(label.substr(0, 2)) &&
                         alpha(label.substr(3)));
    const bool regional = rest == "facebook.com" || rest == "linkedin.com" || rest == "pinterest.com";
    if (!known(rest) || !(device || (region && regional))) {
      // Pinterest's country hosts: "pinterest.de", "pinterest.co.uk".
      if (host.starts_with("pinterest.")) {
        std::string_view tld = std::string_view(host).substr(10);
        if (tld.starts_with("co.") || tld.starts_with("com.")) tld = tld.substr(tld.find('.') + 1);
        if (tld.size() == 2 && alpha(tld)) return "pinterest.com";
      }
      return "";
    }
    host = rest;
  }
  return host == "fb.com" ? "facebook.com" : host;
}

// Facebook: a page or person name, "pg/NAME" (a page's tab), "pages/NAME/ID"
// and "people/NAME/ID" (pages without a name of their own) and
// "profile.php?id=N", each with a canonical link of its own.
std::string facebookProfile(const Url& url, const std::vector<std::string_view>& segs) {
  const std::string_view first = segs[0];
  const std::string lower = asciiLower(first);
  if ((lower == "pages" || lower == "people") && segs.size() >= 3 && !segs[1].empty() &&
      asciiLower(segs[1]) != "category" && isLinkSegment(segs[1]) && isDigits(segs[2])) {
    return "https://www.facebook.com/" + lower + "/" + std::string(segs[1]) + "/" + std::string(segs[2]);
  }
  if (lower == "profile.php") {
    const std::string id = url.QueryValue("id");
    return isDigits(id) ? "https://www.facebook.com/profile.php?id=" + id : "";
  }
  if (lower == "pg" && segs.size() >= 2 && isFacebookProfile(segs[1]) && isLinkSegment(segs[1]) &&
      !inSkipList(asciiLower(segs[1]))) {
    return "https://www.facebook.com/" + std::string(segs[1]);
  }
  if (!isFacebookProfile(first)) return "";
  return "https://www.facebook.com/" + std::string(first);
}

// LinkedIn: "company/", "in/", "school/" and "showcase/" with a name, and
// the old public profiles "pub/NAME/x/y/z", kept whole.
std::string linkedInProfile(const std::string& lowerFirst, const std::vector<std::string_view>& segs) {
  if (segs.size() < 2 || segs[1].empty() || !isLinkSegment(segs[1])) return "";
  if (lowerFirst == "company" || lowerFirst == "in" || lowerFirst == "school" ||
      lowerFirst == "showcase") {
    return "https://www.linkedin.com/" + lowerFirst + "/" + std::string(segs[1]);
  }
  if (lowerFirst == "pub" && segs.size() <= 5) {
    std::string out = "https://www.linkedin.com/pub";
    for (size_t i = 1; i < segs.size(); ++i) {
      if (segs[i].empty() || !isLinkSegment(segs[i])) return "";
      out += "/" + std::string(segs[i]);
    }
    return out;
  }
  return "";
}

}  // namespace

std::string linkHost(const Url& url) {
  std::string host = url.Hostname();
  if (host.starts_with("www.")) host.erase(0, 4);
  return asciiLower(host);
}

namespace {

bool isLocalPartByte(unsigned char c) {
  if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~.").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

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
  // An unquoted local part holds only RFC 5322 atext and dots (and, as RFC
  // 6531 allows, UTF-8 beyond ASCII): parentheses, quotes, commas and the
  // like mean the text is not an address, and "=hyperlink(1)@..." would be
  // a formula to the spreadsheet that opens the list.
  for (unsigned char c : local) {
    if (!isLocalPartByte(c)) return std::nullopt;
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
  const std::string host = socialHost(linkHost(url));
  if (host.empty()) return "";
  // A trailing blank escaped as "%20" is the page's typing, not the name's.
  const std::string decoded = url.DecodedPath();
  std::string_view path = trimChars(decoded, " /");
  const bool isX = host == "x.com" || host == "twitter.com";
  // "twitter.com/#!/acme": the old hash-bang links carry the name in the
  // fragment.
  std::string hashBang;
  if (path.empty() && isX && url.hasFragment && url.fragment.starts_with("!/")) {
    std::optional<std::string> f = PercentDecode(url.fragment.substr(2), false);
    if (f) hashBang = std::move(*f);
    path = trimChars(hashBang, " /");
  }
  if (path.empty()) return "";
  std::vector<std::string_view> segs;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    segs.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string_view first = segs[0];
  // The skip list names whole first segments: "tr" skips "/tr?id=" but not
  // "/treyhunner".
  const std::string lowerFirst = asciiLower(first);
  if (inSkipList(lowerFirst)) return "";
  // Only the segments a canonical link keeps are tested: the first always,
  // the second where LinkedIn and YouTube keep it.
  if (!isLinkSegment(first)) return "";
  auto link = [](std::string_view base, std::string_view rest) {
    return std::string(base) + std::string(rest);
  };
  if (isX) {
    // A two-letter language prefix ("twitter.com/en/tos") leads to the
    // service's own pages.
    const bool languagePrefix = segs.size() >= 2 && first.size() == 2 &&
                                first[0] >= 'a' && first[0] <= 'z' && first[1] >= 'a' &&
                                first[1] <= 'z';
    if (first.size() >= 2 && first.size() <= 30 && isHandle(first) && !languagePrefix &&
        !isSection(kXSections, first)) {
      return link("https://x.com/", first);
    }
  } else if (host == "facebook.com") {
    return facebookProfile(url, segs);
  } else if (host == "instagram.com") {
    if (first.size() >= 2 && !isSection(kInstagramSections, first)) {
      return link("https://www.instagram.com/", first);
    }
  } else if (host == "linkedin.com") {
    return linkedInProfile(lowerFirst, segs);
  } else if (host == "youtube.com") {
    // "channel//x" names no channel, and "@acme//videos" names the channel,
    // not a page "/" under it.
    const bool named = segs.size() >= 2 && !segs[1].empty();
    if (named && !isLinkSegment(segs[1])) return "";
    if (first.starts_with('@') ||
        ((lowerFirst == "c" || lowerFirst == "channel" || lowerFirst == "user") && named)) {
      std::string out = link("https://www.youtube.com/", first);
      if (named) out += "/" + std::string(segs[1]);
      return out;
    }
    // A custom channel name ("youtube.com/acme"): letters, digits, "_" and
    // "-", never one of the site's own pages.
    if (first.size() >= 2 && first.size() <= 100 && isHandle(first, "-") &&
        !isSection(kYouTubeSections, first)) {
      return link("https://www.youtube.com/", first);
    }
  } else if (host == "tiktok.com") {
    if (first.starts_with('@')) return link("https://www.tiktok.com/", first);
  } else if (host == "github.com") {
    if (segs.size() == 1 && first.size() >= 2 && !isSection(kGitHubSections, first)) {
      return link("https://github.com/", first);
    }
  } else if (host == "pinterest.com") {
    // An account is its first segment; a board ("acme/recipes") belongs to it.
    if (first.size() >= 3 && first.size() <= 30 && isHandle(first) &&
        !isSection(kPinterestSections, first)) {
      return link("https://www.pinterest.com/", first);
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
