#include "enricher/crawl/crawler.h"

#include <algorithm>
#include <optional>
#include <set>

#include "enricher/fetch/headers.h"
#include "enricher/page/contacts.h"
#include "enricher/page/extract.h"
#include "enricher/page/visible_text.h"
#include "enricher/text/text.h"


namespace enricher {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kTechTextCap = 4194304;
constexpr auto kLookupDeadline = std::chrono::seconds(2);

// What the pages of one crawl add up to.
struct CrawlSets {
  std::set<std::string> business, role, whatsapp, telegram, socials, forms;
  PhoneMap phones;
  // (kind, value) to the first page that showed it; phones by their digits.
  std::map<std::pair<std::string_view, std::string>, std::string> firstPage;
  // Each body goes to the technology scan lower-cased where it lies and is
  // let go, rather than all of a crawl's pages being held for one scan at
  // the end: with a thousand workers that was most of the memory.
  TechScanner tech;
  size_t techBytes = 0;  // fed so far, with the newlines between pages
  int techPages = 0;
};

// The page address a contact is credited to: the final URL without fragment.
std::string provenancePage(const Url* url, const std::string& fallback) {
  std::string page = url ? url->String() : fallback;
  if (size_t hash = page.find('#'); hash != std::string::npos) page.resize(hash);
  return page;
}

void notePages(CrawlSets& sets, std::string_view kind, const std::vector<std::string>& values,
               const std::string& page) {
  for (const auto& v : values) sets.firstPage.try_emplace({kind, v}, page);
}

// Pages are merged in crawl order, so the first page noted is the one credited.
void mergeProvenance(const pageSignals& p, const std::string& page, CrawlSets& sets) {
  notePages(sets, kKindBusinessEmail, p.BusinessEmails, page);
  notePages(sets, kKindRoleEmail, p.RoleEmails, page);
  for (const auto& display : p.Phones) sets.firstPage.try_emplace({kKindPhone, digitsOnly(display)}, page);
  notePages(sets, kKindWhatsApp, p.WhatsApp, page);
  notePages(sets, kKindTelegram, p.Telegram, page);
  notePages(sets, kKindSocial, p.Socials, page);
  notePages(sets, kKindContactForm, p.ContactForms, page);
}

std::vector<ContactSource> buildProvenance(const DomainResult& r, const CrawlSets& sets) {
  std::vector<ContactSource> out;
  auto add = [&](std::string_view kind, const std::vector<std::string>& values, bool digits) {
    for (const auto& v : values) {
      auto it = sets.firstPage.find({kind, digits ? digitsOnly(v) : v});
      out.push_back({std::string(kind), v, it == sets.firstPage.end() ? std::string() : it->second});
    }
  };
  add(kKindBusinessEmail, r.BusinessEmails, false);
  add(kKindRoleEmail, r.RoleEmails, false);
  add(kKindPhone, r.Phones, true);
  add(kKindWhatsApp, r.WhatsApp, false);
  add(kKindTelegram, r.Telegram, false);
  add(kKindSocial, r.Socials, false);
  add(kKindContactForm, r.ContactForms, false);
  return out;
}

void mergeSignals(const pageSignals& p, DomainResult& r, CrawlSets& sets) {
  auto fill = [](std::string& field, const std::string& value) {
    if (field.empty() && !value.empty()) field = value;
  };
  fill(r.CompanyName, p.CompanyName);
  fill(r.Title, p.Title);
  fill(r.Description, p.Description);
  fill(r.Language, p.Language);
  sets.business.insert(p.BusinessEmails.begin(), p.BusinessEmails.end());
  sets.role.insert(p.RoleEmails.begin(), p.RoleEmails.end());
  for (const auto& display : p.Phones) sets.phones.try_emplace(digitsOnly(display), display);
  sets.whatsapp.insert(p.WhatsApp.begin(), p.WhatsApp.end());
  sets.telegram.insert(p.Telegram.begin(), p.Telegram.end());
  sets.socials.insert(p.Socials.begin(), p.Socials.end());
  sets.forms.insert(p.ContactForms.begin(), p.ContactForms.end());
}

int64_t elapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool hasURL(const Url& u) { return !u.scheme.empty(); }

// The home page's address: the override's with one trailing "/", else the
// domain's over HTTPS.
std::string homeAddress(const std::string& domain, const EnrichOptions& options) {
  if (options.BaseURLOverride.empty()) return "https://" + domain + "/";
  std::string url = options.BaseURLOverride;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/";
}

// The home page at homeURL, and when that fails (without an override) over
// plain HTTP; a failed fallback leaves the first error, the one reported.
// *stopped says the crawl was stopped before the fallback.
FetchResult fetchHome(std::stop_token cancel, HTTPClient& client, const std::string& domain,
                      const std::string& homeURL, const EnrichOptions& options, PeerScope& scope,
                      bool* stopped) {
  *stopped = false;
  FetchResult home = fetchWithRetry(cancel, client, homeURL, options.RetryOn429, &scope);
  if (!home.err || !options.BaseURLOverride.empty()) return home;
  if (cancel.stop_requested()) {
    *stopped = true;
    return home;
  }
  FetchResult plain = fetchWithRetry(cancel, client, "http://" + domain + "/", options.RetryOn429, &scope);
  if (!plain.err) home = std::move(plain);
  return home;
}

// The record's fields that come from the home page alone.
void recordHome(const fetchedPage& home, DomainResult& r) {
  r.Status = std::string(kStatusOK);
  r.HTTPStatus = home.StatusCode;
  r.FinalURL = hasURL(home.FinalURL) ? home.FinalURL.String() : std::string();
  r.PagesCrawled = 1;
  if (home.HasSSL) {
    r.HasSSL = true;
    r.SSLIssuer = home.SSLIssuer;
    r.SSLExpiryDays = home.SSLExpiryDays;
  }
}

// The pages to try after the home page: its ranked links, and when they
// cannot fill the budget, the usual contact and company paths of its site.
std::vector<std::string> candidates(std::vector<std::string> links, const fetchedPage& home, int budget) {
  if (static_cast<int>(links.size()) < budget - 1 && hasURL(home.FinalURL)) {
    const std::string base = home.FinalURL.scheme + "://" + home.FinalURL.HostWithPort();
    for (const char* path : {"/contact", "/contact-us", "/about"}) links.push_back(base + path);
  }
  return links;
}

// Hands a page's body to the technology scan, lower-cased in place: the home
// page whole, each later page after a newline (the scan sees the pages as one
// text) while the text fed so far is under the cap.
void feedTechnology(std::string& body, CrawlSets& sets) {
  const bool first = sets.techPages++ == 0;
  if (!first && sets.techBytes >= kTechTextCap) return;
  sets.techBytes += first ? body.size() : 1 + body.size();
  asciiLowerInPlace(body.data(), body.size());
  if (!first) sets.tech.Feed("\n");
  sets.tech.Feed(body);
}

// Reads one fetched page into the record and the sets and feeds its body to
// the technology scan; fallbackURL is credited when the page has no final
// address. Returns the page's signals.
pageSignals readPage(fetchedPage& page, const std::string& fallbackURL, DomainResult& r,
                     CrawlSets& sets) {
  const Url* url = hasURL(page.FinalURL) ? &page.FinalURL : nullptr;
  const std::string* header = firstHeader(page.Headers, "Content-Type");
  std::string_view contentType = header ? std::string_view(*header) : std::string_view();
  // A page in UTF-16 is its UTF-8 text for the technology scan as well.
  if (std::optional<std::string> utf8 = utf16BodyAsUTF8(contentType, page.Body)) {
    page.Body = std::move(*utf8);
    contentType = "text/html; charset=utf-8";
  }
  pageSignals signals = ExtractPageSignals(url, page.Body, contentType);
  mergeSignals(signals, r, sets);
  mergeProvenance(signals, provenancePage(url, fallbackURL), sets);
  feedTechnology(page.Body, sets);
  return signals;
}

// The walk over the candidates after the home page: each fetched once per
// visited key until the budget of pages (the home page included) is used.
// A failed candidate does not use the budget, yet it may cost the whole
// timeout, three times with retries. After as many failures as the budget
// the walk ends, so a domain costs at most about twice its budget in fetches
// however many of its links never answer.
void walkCandidates(std::stop_token cancel, HTTPClient& client, const std::vector<std::string>& queue,
                    int budget, bool retryOn429, PeerScope& scope, std::set<std::string>& visited,
                    DomainResult& r, CrawlSets& sets) {
  int failed = 0;
  for (const std::string& candidate : queue) {
    if (r.PagesCrawled >= budget || failed >= budget || cancel.stop_requested()) break;
    std::optional<Url> u = ParseURL(candidate);
    if (!u) continue;
    // Marked before the fetch, so a failing page is not tried again under
    // another address with the same key.
    if (!visited.insert(normalizeVisitedKey(&*u)).second) continue;
    FetchResult page = fetchWithRetry(cancel, client, candidate, retryOn429, &scope);
    if (page.err || page.page->StatusCode >= 400) {
      ++failed;
      continue;
    }
    if (hasURL(page.page->FinalURL)) visited.insert(normalizeVisitedKey(&page.page->FinalURL));
    r.PagesCrawled++;
    readPage(*page.page, candidate, r, sets);
  }
}

// Fills the record from what the pages added up to: the technologies (with
// the home page's headers and the canonical name), the contact lists in their
// orders, the provenance and the note.
void finishRecord(const fetchedPage& home, const std::string& canonical, const std::string& domain,
                  CrawlSets& sets, DomainResult& r) {
  techSignals tech = sets.tech.Finish(&home.Headers, canonical);
  r.TechAll = std::move(tech.TechAll);
  r.TechEcommerce = std::move(tech.TechEcommerce);
  r.TechCMS = std::move(tech.TechCMS);
  r.TechMarketing = std::move(tech.TechMarketing);
  r.TechAnalytics = std::move(tech.TechAnalytics);
  r.TechInfra = std::move(tech.TechInfra);
  r.IsEcommerce = tech.IsEcommerce;
  r.IsShopify = tech.IsShopify;
  r.IsWordPress = tech.IsWordPress;

  std::set<std::string> allEmails = sets.business;
  allEmails.insert(sets.role.begin(), sets.role.end());
  r.BusinessEmails = sortEmails(sets.business, domain);
  r.RoleEmails = sortEmails(sets.role, domain);
  r.AllEmails = sortEmails(allEmails, domain);
  r.Phones = dedupePhoneMap(sets.phones);
  r.WhatsApp = sortedKeys(sets.whatsapp);
  r.Telegram = sortedKeys(sets.telegram);
  r.Socials = sortedKeys(sets.socials);
  r.ContactForms = sortedKeys(sets.forms);
  r.Provenance = buildProvenance(r, sets);

  r.Note = home.StatusCode < 400 ? buildSummaryNote(r) : "HTTP " + std::to_string(home.StatusCode);
}

}  // namespace

DomainResult EnrichDomain(std::stop_token cancel, const std::string& domain, const EnrichOptions& options) {
  const auto start = Clock::now();
  DomainResult r;
  r.Domain = domain;
  r.Status = std::string(kStatusUnreachable);
  r.SSLExpiryDays = -1;

  std::shared_ptr<HTTPClient> client = options.Client;
  if (!client) client = NewHTTPClient(options.Timeout);

  std::string canonical;
  if (!options.SkipCNAME && options.BaseURLOverride.empty())
    canonical = lookupCanonicalName(cancel, domain, start + kLookupDeadline, options.DNSServer);

  const std::string homeURL = homeAddress(domain, options);
  bool stopped = false;
  // One scope for every fetch of the crawl: once its first connection reached
  // a public address, none of its pages may come from the user's network.
  PeerScope scope;
  FetchResult home = fetchHome(cancel, *client, domain, homeURL, options, scope, &stopped);
  if (stopped || !home.page) {
    r.Note = stopped ? "Stopped" : classifyFetchError(home.err);
    r.DurationMs = elapsedMs(start);
    return r;
  }

  fetchedPage& hp = *home.page;
  recordHome(hp, r);
  CrawlSets sets;
  std::vector<std::string> links = readPage(hp, homeURL, r, sets).Links;
  std::string().swap(hp.Body);

  std::set<std::string> visited;
  visited.insert(normalizeVisitedKey(hasURL(hp.FinalURL) ? &hp.FinalURL : nullptr));
  const int budget = std::clamp(options.MaxPages <= 0 ? 4 : options.MaxPages, 1, 12);
  walkCandidates(cancel, *client, candidates(std::move(links), hp, budget), budget, options.RetryOn429,
                 scope, visited, r, sets);

  finishRecord(hp, canonical, domain, sets, r);
  r.DurationMs = elapsedMs(start);
  return r;
}

std::string normalizeVisitedKey(const Url* url) {
  if (url == nullptr) return {};
  std::string path = asciiLower(url->DecodedPath());
  while (!path.empty() && path.back() == '/') path.pop_back();
  return asciiLower(url->Hostname()) + path;
}

std::string buildSummaryNote(const DomainResult& r) {
  std::vector<std::string> parts;
  if (!r.AllEmails.empty()) parts.push_back(std::to_string(r.AllEmails.size()) + " email");
  if (!r.Phones.empty()) parts.push_back(std::to_string(r.Phones.size()) + " phone");
  if (!r.ContactForms.empty()) parts.push_back("form");
  if (!r.TechAll.empty()) parts.push_back(std::to_string(r.TechAll.size()) + " tech");
  if (parts.empty())
    return "HTTP " + std::to_string(r.HTTPStatus) + " (" + std::to_string(r.PagesCrawled) + " pages)";
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace enricher
