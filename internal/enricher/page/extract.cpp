#include "enricher/page/extract.h"
#include "enricher/page/extract_test_util.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <vector>

#include "enricher/page/contact_form.h"
#include "enricher/page/contacts.h"
#include "enricher/page/jsonld.h"
#include "enricher/page/links.h"
#include "enricher/page/literal_scan.h"
#include "enricher/page/obfuscated_email.h"
#include "enricher/page/phones.h"
#include "enricher/page/visible_text.h"
#include "enricher/text/htmlentities.h"
#include "enricher/text/text.h"

namespace enricher {
namespace {

constexpr size_t npos = std::string_view::npos;

// Match caps per page.
constexpr int kMaxEmails = 200;
constexpr int kMaxObfuscatedEmails = 50;
constexpr int kMaxPhones = 100;
constexpr int kMaxChatLinks = 20;

// The patterns of the head, the contacts in the text and the chat links. A
// number's pattern never runs across a line break.
struct PagePatterns {
  RE2 title, descName, descContent, siteProp, siteContent, lang;
  RE2 email, obfuscatedEmail, wordedEmail, cfEmail, intlPhone, naPhone, whatsapp, telegram;

  PagePatterns()
      : title(R"((?is)<title[^>]*>(.*?)</title>)", pagePatternOptions()),
        descName(R"((?is)<meta[^>]+name=["']description["'][^>]+content=["']([^"']+)["'])", pagePatternOptions()),
        descContent(R"((?is)<meta[^>]+content=["']([^"']+)["'][^>]+name=["']description["'])", pagePatternOptions()),
        siteProp(R"((?is)<meta[^>]+property=["']og:site_name["'][^>]+content=["']([^"']+)["'])", pagePatternOptions()),
        siteContent(R"((?is)<meta[^>]+content=["']([^"']+)["'][^>]+property=["']og:site_name["'])", pagePatternOptions()),
        lang(R"((?is)<html[^>]+lang=["']([a-zA-Z]{2,8}(?:-[a-zA-Z0-9]{2,8})?)["'])", pagePatternOptions()),
        email(R"((?i)\b[a-z0-9._%+\-]{1,64}@[a-z0-9.\-]{1,253}\.[a-z]{2,24}\b)", pagePatternOptions()),
        // "jane (at) acme (dot) com", "jane(a)acme.com", "jane(@)acme.de":
        // a bracketed at, then labels joined by "." or a bracketed dot.
        obfuscatedEmail(
            R"((?i)\b([a-z0-9._%+\-]{1,64})\s*(?:\[at\]|\(at\)|\{at\}|\(a\)|\(@\)|\[@\])\s*((?:[a-z0-9\-]{1,63}(?:\.|\s*(?:\[dot\]|\(dot\)|\{dot\})\s*)){1,8})([a-z]{2,24})\b)",
            pagePatternOptions()),
        // "jane at acme dot com": the words in lower case, as people write
        // them; the last " dot " is a literal every match holds.
        wordedEmail(
            R"(\b([A-Za-z0-9._%+\-]{1,64}) +at +((?:[A-Za-z0-9\-]{1,63} +dot +){1,4})([A-Za-z]{2,24})\b)",
            pagePatternOptions()),
        // Cloudflare's e-mail protection: the address XOR-ed with its first
        // byte, in hexadecimal.
        cfEmail(R"((?i)data-cfemail\s*=\s*["']?([0-9a-f]{4,512}))", pagePatternOptions()),
        intlPhone(
            R"((?:^|[\s(>:,;|])(\+[1-9][0-9]{0,2}[\t\f .\-()]{0,3}(?:[0-9][\t\f .\-()]{0,2}){6,13}[0-9])(?:$|[\s)<.,;|]))",
            pagePatternOptions()),
        naPhone(
            R"((?:^|[\s(>:,;|])(\(?(?:[2-9][0-9]{2})\)?[\t\f .\-]+[0-9]{3}[\t\f .\-]+[0-9]{4})(?:$|[\s)<.,;|]))",
            pagePatternOptions()),
        whatsapp(
            R"((?i)https?://(?:wa\.me/[0-9]{7,16}|api\.whatsapp\.com/send\?[^"'\s<>]*phone=[0-9+]{7,16}[^"'\s<>]*|chat\.whatsapp\.com/[A-Za-z0-9]{10,40}))",
            pagePatternOptions()),
        telegram(R"((?i)https?://(?:t\.me|telegram\.me)/([A-Za-z0-9_]{4,40}))", pagePatternOptions()) {}
};

const PagePatterns& pagePatterns() {
  static const auto* p = new PagePatterns();
  return *p;
}

// ---------------------------------------------------------------------------
// Helpers of the contact scan over the visible text.

// A table: the North-American probe asks about every byte of a run.
constexpr std::array<bool, 256> kPhoneRunBytes = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view("0123456789 \t\f.-()")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isPhoneRunByte(char c) { return kPhoneRunBytes[static_cast<unsigned char>(c)]; }

// The text the phone patterns read: the no-break spaces that pages put
// between a number's groups (U+00A0, and U+202F of French typography, in
// UTF-8) become blanks. Returns false, leaving *out alone, when there are
// none.
bool blankNoBreakSpaces(std::string_view text, std::string* out) {
  bool any = false;
  std::string pass;
  for (std::string_view nbsp : {std::string_view("\xC2\xA0"), std::string_view("\xE2\x80\xAF")}) {
    size_t at = findLiteral(text, 0, nbsp);
    if (at == npos) continue;
    pass.clear();
    pass.reserve(text.size());
    size_t copied = 0;
    for (; at != npos; at = findLiteral(text, copied, nbsp)) {
      pass.append(text.substr(copied, at - copied));
      pass.push_back(' ');
      copied = at + nbsp.size();
    }
    pass.append(text.substr(copied));
    out->swap(pass);
    text = *out;
    any = true;
  }
  return any;
}

std::string percentDecodedOrRaw(std::string_view s) {
  std::optional<std::string> d = PercentDecode(s, false);
  return d ? std::move(*d) : std::string(s);
}

bool isWhatsAppHost(std::string_view h) {
  return h == kWhatsAppShortHost || h == kWhatsAppAPIHost || h == kWhatsAppGroupHost;
}
bool isTelegramHost(std::string_view h) { return h == kTelegramShortHost || h == kTelegramLongHost; }

// Everything one call works on.
class PageReader {
 public:
  PageReader(const Url* pageURL, std::string_view body, std::string_view contentType, bool fast)
      : url_(pageURL), body_(body), contentType_(contentType), fast_(fast), pp_(pagePatterns()) {
    if (fast_) {
      lowerStore_ = asciiLower(body);
      lower_ = lowerStore_;
    }
  }

  pageSignals read();

 private:
  void emailIntake(std::string_view candidate) {
    // A mailto: link's escapes may decode to bytes that are no text; the
    // lists are UTF-8.
    if (!isValidUTF8(candidate)) return;
    std::optional<std::string> e = cleanEmail(candidate);
    if (!e) return;
    (isRoleEmail(*e) ? roles_ : business_).insert(std::move(*e));
  }
  void phoneIntake(std::string_view candidate, PhoneSource source = PhoneSource::kText) {
    std::optional<CleanPhoneResult> p = cleanPhone(candidate, source);
    if (!p) return;
    phones_.try_emplace(std::move(p->key), std::move(p->display));
  }

  // First match of re in the body (group 1), scanning from the first
  // occurrence of literal; empty when there is none.
  std::string_view firstGroup(const RE2& re, std::string_view literal);

  void readHead(pageSignals& out);
  void readJSONLD(pageSignals& out);
  void readLink(std::string_view raw);
  void readText(std::string_view language);
  void readChatLinks();
  void readCloudflareEmails();
  bool inComment(std::string_view match) const {
    return inRanges(comments_, static_cast<size_t>(match.data() - body_.data()));
  }

  const Url* url_;
  std::string_view body_;
  std::string_view contentType_;
  bool fast_;
  const PagePatterns& pp_;
  std::string lowerStore_;
  std::string_view lower_;
  std::string pageHost_;
  std::string charset_;  // as the page declares it; empty when it does not
  TextRanges comments_;
  std::string addressCountry_;  // the first structured address's country that names a region

  std::set<std::string> business_, roles_, whatsapp_, telegram_, socials_, forms_;
  PhoneMap phones_;
  SiteLinks siteLinks_;
};

std::string_view PageReader::firstGroup(const RE2& re, std::string_view literal) {
  std::string_view group;
  size_t first = fast_ ? LiteralCursor(lower_, literal).next(0) : 0;
  if (first == npos) return group;
  eachMatch(re, body_, 1, [&](size_t pos) { return Probe{std::max(pos, first)}; },
            [&](const std::string_view* g) { group = g[1]; });
  return group;
}

void PageReader::readHead(pageSignals& out) {
  out.Title = cleanText(textAsUTF8(firstGroup(pp_.title, "<title"), charset_), 180);

  const bool mayDescribe = !fast_ || containsLiteral(lower_, "description");
  if (mayDescribe) {
    std::string_view d = firstGroup(pp_.descName, "<meta");
    if (d.data() == nullptr) d = firstGroup(pp_.descContent, "<meta");
    out.Description = cleanText(textAsUTF8(d, charset_), 240, HTMLContext::kAttribute);
  }
  if (!fast_ || containsLiteral(lower_, "og:site_name")) {
    std::string_view s = firstGroup(pp_.siteProp, "<meta");
    if (s.data() == nullptr) s = firstGroup(pp_.siteContent, "<meta");
    out.CompanyName = cleanText(textAsUTF8(s, charset_), 100, HTMLContext::kAttribute);
  }
  out.Language = asciiLower(trimASCIISpace(firstGroup(pp_.lang, "<html")));
}

void PageReader::readJSONLD(pageSignals& out) {
  StringIntake email = [this](std::string_view s) { emailIntake(s); };
  StringIntake phone = [this](std::string_view s) { phoneIntake(s); };
  StringIntake country = [this](std::string_view s) {
    if (addressCountry_.empty() && !addressCountryRegion(s).empty()) {
      addressCountry_ = std::string(trimASCIISpace(s));
    }
  };
  readJSONLDBlocks(body_, lower_, fast_, charset_, out.CompanyName, email, phone, socials_, &country);
}

void PageReader::readLink(std::string_view raw) {
  const std::string decoded = decodeHTMLEntities(raw, HTMLContext::kAttribute);
  std::string_view v = trimASCIISpace(decoded);
  if (v.empty()) return;
  const std::string l = asciiLower(v.substr(0, 11));
  if (l.starts_with("javascript:")) return;
  if (l.starts_with("mailto:")) {
    std::string_view rest = v.substr(7);
    rest = rest.substr(0, rest.find('?'));
    std::string addrs = percentDecodedOrRaw(rest);
    std::string_view all = addrs;
    for (size_t start = 0;;) {
      size_t comma = all.find(',', start);
      emailIntake(all.substr(start, comma - start));
      if (comma == npos) break;
      start = comma + 1;
    }
    return;
  }
  // Cloudflare's e-mail protection links to its decoder with the address in
  // the fragment.
  if (size_t cf = v.find("/cdn-cgi/l/email-protection#"); cf != npos) {
    emailIntake(cloudflareEmail(v.substr(cf + 28)));
    return;
  }
  if (l.starts_with("tel:")) {
    phoneIntake(percentDecodedOrRaw(v.substr(4)), PhoneSource::kTelLink);
    return;
  }
  std::optional<Url> u;
  if (url_ != nullptr) {
    if (fast_) u = resolvePlainReference(*url_, v);
    if (!u) u = ResolveReference(*url_, v);
    if (!u || (u->scheme != "http" && u->scheme != "https")) return;
  } else {
    if (!l.starts_with("http://") && !l.starts_with("https://")) return;
    u = ParseURL(v);
    if (!u) return;
  }
  const std::string host = linkHost(*u);
  // The chat-link cleaners read only links on their own hosts; asking them
  // about other hosts would parse the address again for nothing. The
  // fragment goes, but cleanSocial reads it ("twitter.com/#!/acme").
  if (isWhatsAppHost(host)) {
    std::string w = cleanWhatsApp(u->StringWithoutFragment());
    if (!w.empty()) {
      whatsapp_.insert(std::move(w));
      return;
    }
  }
  if (isTelegramHost(host)) {
    std::string t = cleanTelegram(u->StringWithoutFragment());
    if (!t.empty()) {
      telegram_.insert(std::move(t));
      return;
    }
  }
  std::string social = cleanSocial(*u);
  if (!social.empty()) {
    socials_.insert(std::move(social));
    return;
  }
  if (pageHost_.empty() || host != pageHost_) return;
  siteLinks_.add(*u);
}

void PageReader::readText(std::string_view language) {
  std::string text = fast_ ? visibleText(body_) : visibleTextByDefinition(body_);
  if (isLegacyCharset(charset_)) text = textAsUTF8(text, charset_);
  auto emailProbe = [&](size_t pos) {
    if (!fast_) return wholeText(pos);
    size_t at = findByte(text, pos, '@');
    if (at == npos) return Probe{};
    // A match holds at most 64 bytes before its "@" and 278 after it.
    Probe p{std::max(pos, at >= 64 ? at - 64 : 0)};
    p.to = at + 300;
    p.trustUpTo = at;
    p.retry = at + 1;
    return p;
  };
  eachMatch(pp_.email, text, kMaxEmails, emailProbe,
            [&](const std::string_view* g) { emailIntake(g[0]); });

  if (!fast_ || hasObfuscatedAt(text)) {
    eachMatch(pp_.obfuscatedEmail, text, kMaxObfuscatedEmails, wholeText,
              [&](const std::string_view* g) {
                emailIntake(std::string(g[1]) + "@" + joinedDomain(g[2]) + std::string(g[3]));
              });
  }
  if (!fast_ || findLiteral(text, 0, " dot ") != npos) {
    eachMatch(pp_.wordedEmail, text, kMaxObfuscatedEmails, wholeText,
              [&](const std::string_view* g) {
                emailIntake(std::string(g[1]) + "@" + wordedDomain(g[2]) + std::string(g[3]));
              });
  }

  std::string blanked;
  const std::string_view phoneText = blankNoBreakSpaces(text, &blanked) ? std::string_view(blanked)
                                                                        : std::string_view(text);
  auto plusProbe = [&](size_t pos) {
    if (!fast_) return wholeText(pos);
    size_t plus = findByte(phoneText, pos, '+');
    if (plus == npos) return Probe{};
    // The number's "+" follows the one byte before it (or the text start);
    // a match is at most 49 bytes long.
    Probe p{std::max(pos, plus >= 1 ? plus - 1 : 0)};
    p.to = plus + 64;
    p.trustUpTo = plus;
    p.retry = plus + 1;
    return p;
  };
  // What the patterns find, then what the phone library finds; a pattern's
  // find that lies inside a longer number of the library's was a piece of it.
  std::vector<std::string_view> patternFinds;
  std::vector<std::string> plusNumbers;
  eachMatch(pp_.intlPhone, phoneText, kMaxPhones, plusProbe, [&](const std::string_view* g) {
    patternFinds.push_back(g[1]);
    plusNumbers.emplace_back(g[1]);
  });
  // A North-American number is a run of digits, blanks, ".", "-" and
  // parentheses with at least ten digits, plus the byte on each side; the
  // pattern runs only around such runs.
  size_t runEnd = npos;  // end of the run whose window was handed out last
  auto naProbe = [&](size_t pos) {
    if (!fast_) return wholeText(pos);
    if (runEnd != npos && pos < runEnd) {
      // A run may hold several numbers: the rest of its window.
      Probe p{pos};
      p.to = runEnd + 1;
      p.retry = runEnd;
      return p;
    }
    size_t i = pos;
    while ((i = findDigit(phoneText, i)) != npos) {
      // The run around this digit; it cannot begin before pos (the byte
      // before pos ends an earlier run or window).
      size_t start = i;
      while (start > pos && isPhoneRunByte(phoneText[start - 1])) --start;
      int digits = 0;
      for (; i < phoneText.size() && isPhoneRunByte(phoneText[i]); ++i) {
        if (phoneText[i] >= '0' && phoneText[i] <= '9') ++digits;
      }
      if (digits >= 10) {
        runEnd = i;
        Probe p{std::max(pos, start > 0 ? start - 1 : 0)};
        p.to = i + 1;
        p.retry = i;
        return p;
      }
    }
    return Probe{};
  };
  eachMatch(pp_.naPhone, phoneText, kMaxPhones, naProbe,
            [&](const std::string_view* g) { patternFinds.push_back(g[1]); });

  const std::string region = pagePhoneRegion(pageHost_, language, addressCountry_, plusNumbers);
  std::vector<std::string_view> taken;
  for (std::string_view s : patternFinds) {
    if (cleanPhone(s)) taken.push_back(s);
  }
  // The page's cap counts the numbers of both.
  const size_t cap = static_cast<size_t>(kMaxPhones);
  const size_t room = patternFinds.size() < cap ? cap - patternFinds.size() : 0;
  std::vector<FoundPhone> libraryFinds =
      room == 0 ? std::vector<FoundPhone>{} : findPhonesByLibrary(phoneText, region, taken, room);
  // Only a number the cleaner takes may stand in for the patterns' pieces.
  std::erase_if(libraryFinds, [](const FoundPhone& f) { return !cleanPhone(f.text, PhoneSource::kLibrary); });
  auto at = [&](std::string_view s) { return static_cast<size_t>(s.data() - phoneText.data()); };
  for (std::string_view s : patternFinds) {
    const size_t from = at(s);
    const bool piece = std::any_of(libraryFinds.begin(), libraryFinds.end(), [&](const FoundPhone& f) {
      return f.at <= from && from + s.size() <= f.at + f.text.size() && f.text.size() > s.size();
    });
    if (!piece && !isFaxLabelled(phoneText, from)) phoneIntake(s);
  }
  // A number the page also shows in another form ("+44 20 7946 0321" and
  // "020 7946 0321") is kept once, in the form met first.
  std::set<std::string> shown;
  if (!libraryFinds.empty()) {
    for (const auto& [key, display] : phones_) shown.insert(phoneE164(display, region));
  }
  for (const FoundPhone& f : libraryFinds) {
    if (isFaxLabelled(phoneText, f.at) || !shown.insert(f.e164).second) continue;
    phoneIntake(f.text, PhoneSource::kLibrary);
  }
}

// Probes for a pattern that begins "http" or "https" right before "://" and
// one of a few host texts; all occurrences of "://" are found with one
// forward search.
class SchemeHostProbe {
 public:
  SchemeHostProbe(std::string_view lower, std::initializer_list<std::string_view> hosts)
      : lower_(lower), sep_(lower, "://"), hosts_(hosts) {}
  Probe operator()(size_t pos) {
    // "https" is 5 bytes: a match starting at or after pos has its "://" at
    // or after pos + 4.
    size_t o = pos + 4;
    for (;; ++o) {
      o = sep_.next(o);
      if (o == npos) return Probe{};
      bool known = false;
      for (std::string_view h : hosts_) {
        if (lower_.substr(o + 3, h.size()) == h) known = true;
      }
      if (known) break;
    }
    Probe p{o >= pos + 5 ? o - 5 : o - 4};
    p.anchored = true;
    // Try "https" at o - 5, then "http" at o - 4, then the next marker.
    p.retry = p.from + 1;
    return p;
  }

 private:
  std::string_view lower_;
  LiteralCursor sep_;
  std::vector<std::string_view> hosts_;
};

void PageReader::readChatLinks() {
  SchemeHostProbe wa(lower_, {"wa.me/", "api.whatsapp.com/send?", "chat.whatsapp.com/"});
  auto waProbe = [&](size_t pos) { return fast_ ? wa(pos) : wholeText(pos); };
  eachMatch(pp_.whatsapp, body_, kMaxChatLinks, waProbe, [&](const std::string_view* g) {
    if (inComment(g[0])) return;
    std::string w = cleanWhatsApp(g[0]);
    if (!w.empty()) whatsapp_.insert(std::move(w));
  });
  SchemeHostProbe tg(lower_, {"t.me/", "telegram.me/"});
  auto tgProbe = [&](size_t pos) { return fast_ ? tg(pos) : wholeText(pos); };
  eachMatch(pp_.telegram, body_, kMaxChatLinks, tgProbe, [&](const std::string_view* g) {
    if (inComment(g[0])) return;
    std::string t = cleanTelegram(g[0]);
    if (!t.empty()) telegram_.insert(std::move(t));
  });
}

void PageReader::readCloudflareEmails() {
  if (fast_ && !containsLiteral(lower_, "data-cfemail")) return;
  eachMatch(pp_.cfEmail, body_, kMaxObfuscatedEmails, wholeText, [&](const std::string_view* g) {
    if (!inComment(g[0])) emailIntake(cloudflareEmail(g[1]));
  });
}

pageSignals PageReader::read() {
  pageSignals out;
  if (body_.empty()) return out;
  charset_ = declaredCharset(contentType_, body_);
  comments_ = commentRanges(body_, fast_);
  readHead(out);
  readJSONLD(out);
  if (url_ != nullptr) pageHost_ = linkHost(*url_);
  eachHref(body_, lower_, fast_, comments_, [this](std::string_view raw) { readLink(raw); });
  readCloudflareEmails();
  readText(out.Language);
  readChatLinks();
  if (url_ != nullptr) {
    std::string lowerStore;
    std::string_view lower = lower_;
    if (!fast_) {
      lowerStore = asciiLower(body_);
      lower = lowerStore;
    }
    if (hasContactFormIn(body_, lower, url_->DecodedPath(), fast_)) {
      forms_.insert(url_->StringWithoutFragment());
    }
  }
  if (out.CompanyName.empty() && !out.Title.empty()) {
    out.CompanyName = deriveCompanyFromTitle(out.Title);
  }
  // Records hold UTF-8 only; a reference to a surrogate, or a page that
  // declares UTF-8 and is not, leaves U+FFFD.
  for (std::string* field : {&out.Title, &out.Description, &out.CompanyName}) {
    if (!isValidUTF8(*field)) *field = repairUTF8(*field);
  }
  out.BusinessEmails = sortEmails(business_, pageHost_);
  out.RoleEmails = sortEmails(roles_, pageHost_);
  out.Phones = dedupePhoneMap(phones_);
  out.WhatsApp = sortedKeys(whatsapp_);
  out.Telegram = sortedKeys(telegram_);
  out.Socials = sortedKeys(socials_);
  out.ContactForms = sortedKeys(forms_);
  out.Links = siteLinks_.takeRanked();
  return out;
}

// A page in UTF-16 is read as the UTF-8 text it holds, and nothing it
// declares converts it again.
pageSignals readPage(const Url* pageURL, std::string_view body, std::string_view contentType, bool fast) {
  if (std::optional<std::string> utf8 = utf16BodyAsUTF8(contentType, body)) {
    return PageReader(pageURL, *utf8, "text/html; charset=utf-8", fast).read();
  }
  return PageReader(pageURL, body, contentType, fast).read();
}

}  // namespace

pageSignals ExtractPageSignals(const Url* pageURL, std::string_view body,
                               std::string_view contentType) {
  return readPage(pageURL, body, contentType, true);
}

pageSignals extractPageSignalsByDefinition(const Url* pageURL, std::string_view body,
                                           std::string_view contentType) {
  return readPage(pageURL, body, contentType, false);
}

std::string deriveCompanyFromTitle(std::string_view title) {
  static constexpr std::array<std::string_view, 6> kSeparators = {
      " | ", " - ", " \xE2\x80\x94 ", " \xE2\x80\x93 ", " : ", " :: "};
  static constexpr std::array<std::string_view, 6> kGenericFirst = {
      "home", "welcome", "contact", "contact us", "about", "about us"};
  for (std::string_view sep : kSeparators) {
    size_t firstCut = title.find(sep);
    if (firstCut == npos) continue;
    std::string_view first = trimASCIISpace(title.substr(0, firstCut));
    // The pieces are those of a split from the left, so overlapping
    // separators (" - - ") cut where a left-to-right scan cuts.
    size_t lastCut = firstCut;
    for (size_t at = firstCut; (at = title.find(sep, at + sep.size())) != npos;) lastCut = at;
    std::string_view last = trimASCIISpace(title.substr(lastCut + sep.size()));
    const std::string lowerFirst = asciiLower(first);
    bool generic =
        std::find(kGenericFirst.begin(), kGenericFirst.end(), lowerFirst) != kGenericFirst.end();
    if (generic && last.size() >= 2 && last.size() <= 60) return std::string(last);
    if (first.size() >= 2 && first.size() <= 60) return std::string(first);
  }
  return title.size() <= 60 ? std::string(title) : std::string();
}

}  // namespace enricher
