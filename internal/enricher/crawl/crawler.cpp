#include "enricher/crawl/crawler.h"

#include <algorithm>
#include <set>

#include "enricher/page/contacts.h"
#include "enricher/page/extract.h"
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

}  // namespace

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

DomainResult EnrichDomain(std::stop_token cancel, const std::string& domain, const EnrichOptions& options) {
  const auto start = Clock::now();
  DomainResult r;
  r.Domain = domain;
  r.Status = std::string(kStatusUnreachable);
  r.SSLExpiryDays = -1;

  std::shared_ptr<HTTPClient> client = options.Client;
  if (!client) client = NewHTTPClient(options.Timeout);

  const bool override = !options.BaseURLOverride.empty();
  std::string canonical;
  if (!options.SkipCNAME && !override)
    canonical = lookupCanonicalName(cancel, domain, start + kLookupDeadline, options.DNSServer);

  std::string homeURL;
  if (override) {
    homeURL = options.BaseURLOverride;
    while (!homeURL.empty() && homeURL.back() == '/') homeURL.pop_back();
    homeURL += "/";
  } else {
    homeURL = "https://" + domain + "/";
  }

  FetchResult home = fetchWithRetry(cancel, *client, homeURL, options.RetryOn429);
  if (home.err && !override) {
    if (cancel.stop_requested()) {
      r.Note = "Stopped";
      r.DurationMs = elapsedMs(start);
      return r;
    }
    FetchResult plain = fetchWithRetry(cancel, *client, "http://" + domain + "/", options.RetryOn429);
    if (!plain.err) home = std::move(plain);  // else the HTTPS error is the one reported
  }
  if (!home.page) {
    r.Note = classifyFetchError(home.err);
    r.DurationMs = elapsedMs(start);
    return r;
  }

  const fetchedPage& hp = *home.page;
  const bool homeHasURL = hasURL(hp.FinalURL);
  r.Status = std::string(kStatusOK);
  r.HTTPStatus = hp.StatusCode;
  r.FinalURL = homeHasURL ? hp.FinalURL.String() : std::string();
  r.PagesCrawled = 1;
  if (hp.HasSSL) {
    r.HasSSL = true;
    r.SSLIssuer = hp.SSLIssuer;
    r.SSLExpiryDays = hp.SSLExpiryDays;
  }

  CrawlSets sets;
  pageSignals homeSignals = ExtractPageSignals(homeHasURL ? &hp.FinalURL : nullptr, hp.Body);
  mergeSignals(homeSignals, r, sets);
  mergeProvenance(homeSignals, provenancePage(homeHasURL ? &hp.FinalURL : nullptr, homeURL), sets);
  // Each body goes to the technology scan lower-cased where it lies and is
  // let go, rather than all of a crawl's pages being held for one scan at
  // the end: with a thousand workers that was most of the memory.
  TechScanner techScan;
  size_t techBytes = home.page->Body.size();
  asciiLowerInPlace(home.page->Body.data(), home.page->Body.size());
  techScan.Feed(home.page->Body);
  std::string().swap(home.page->Body);

  std::set<std::string> visited;
  visited.insert(normalizeVisitedKey(homeHasURL ? &hp.FinalURL : nullptr));
  std::vector<std::string> queue = std::move(homeSignals.Links);

  int budget = options.MaxPages;
  if (budget <= 0) budget = 4;
  if (budget > 12) budget = 12;

  if (static_cast<int>(queue.size()) < budget - 1 && homeHasURL) {
    const std::string base = hp.FinalURL.scheme + "://" + hp.FinalURL.HostWithPort();
    for (const char* path : {"/contact", "/contact-us", "/about"}) queue.push_back(base + path);
  }

  // A failed candidate does not use the budget, yet it may cost the whole
  // timeout, three times with retries. After as many failures as the budget
  // the walk ends, so a domain costs at most about twice its budget in fetches
  // however many of its links never answer.
  int failed = 0;
  for (const std::string& candidate : queue) {
    if (r.PagesCrawled >= budget || failed >= budget || cancel.stop_requested()) break;
    std::optional<Url> u = ParseURL(candidate);
    if (!u) continue;
    // Marked before the fetch, so a failing page is not tried again under
    // another address with the same key.
    if (!visited.insert(normalizeVisitedKey(&*u)).second) continue;
    FetchResult page = fetchWithRetry(cancel, *client, candidate, options.RetryOn429);
    if (page.err || page.page->StatusCode >= 400) {
      ++failed;
      continue;
    }
    const fetchedPage& pp = *page.page;
    const bool ppHasURL = hasURL(pp.FinalURL);
    if (ppHasURL) visited.insert(normalizeVisitedKey(&pp.FinalURL));
    r.PagesCrawled++;
    pageSignals signals = ExtractPageSignals(ppHasURL ? &pp.FinalURL : nullptr, pp.Body);
    mergeSignals(signals, r, sets);
    mergeProvenance(signals, provenancePage(ppHasURL ? &pp.FinalURL : nullptr, candidate), sets);
    if (techBytes < kTechTextCap) {
      // The scan sees the pages joined by a newline, as one text would be.
      std::string& body = page.page->Body;
      techBytes += 1 + body.size();
      asciiLowerInPlace(body.data(), body.size());
      techScan.Feed("\n");
      techScan.Feed(body);
    }
  }

  techSignals tech = techScan.Finish(&hp.Headers, canonical);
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

  r.Note = hp.StatusCode < 400 ? buildSummaryNote(r) : "HTTP " + std::to_string(hp.StatusCode);
  r.DurationMs = elapsedMs(start);
  return r;
}

}  // namespace enricher

