#ifndef GLEANWRIGHT_ENRICHER_MODEL_RECORD_H_
#define GLEANWRIGHT_ENRICHER_MODEL_RECORD_H_

// DomainResult is the one record the program passes around per input domain.
// It is a plain value: copied whole between threads, never shared by reference.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace enricher {

// The coarse states a record's Status takes.
inline constexpr std::string_view kStatusQueued = "Queued";
inline constexpr std::string_view kStatusOK = "OK";
inline constexpr std::string_view kStatusUnreachable = "Unreachable";

// TechCategory is a text type with exactly five values.
using TechCategory = std::string_view;
inline constexpr TechCategory kCatEcommerce = "E-commerce";
inline constexpr TechCategory kCatCMS = "CMS & Framework";
inline constexpr TechCategory kCatMarketing = "Marketing & CRM";
inline constexpr TechCategory kCatAnalytics = "Analytics & Ads";
inline constexpr TechCategory kCatInfra = "Infra & CDN";
inline constexpr std::array<TechCategory, 5> kTechCategories = {
    kCatEcommerce, kCatCMS, kCatMarketing, kCatAnalytics, kCatInfra};

// Where one kept contact was first seen: its kind (one of kContactKinds), the
// value as the record lists it, and the first page of the crawl (home page
// first) that showed it, as its final address without fragment.
struct ContactSource {
  std::string Kind;
  std::string Value;
  std::string Page;

  bool operator==(const ContactSource&) const = default;
};

inline constexpr std::string_view kKindBusinessEmail = "business email";
inline constexpr std::string_view kKindRoleEmail = "role email";
inline constexpr std::string_view kKindPhone = "phone";
inline constexpr std::string_view kKindWhatsApp = "whatsapp";
inline constexpr std::string_view kKindTelegram = "telegram";
inline constexpr std::string_view kKindSocial = "social";
inline constexpr std::string_view kKindContactForm = "contact form";

// Integer fields are signed 64-bit, so every writer of the record sees one
// integer type.
struct DomainResult {
  std::string Domain;
  std::string Status;
  int64_t HTTPStatus = 0;
  std::string FinalURL;
  int64_t PagesCrawled = 0;
  std::string CompanyName;
  std::string Title;
  std::string Description;
  std::string Language;
  std::vector<std::string> BusinessEmails;
  std::vector<std::string> RoleEmails;
  std::vector<std::string> AllEmails;
  std::vector<std::string> Phones;
  std::vector<std::string> WhatsApp;
  std::vector<std::string> Telegram;
  std::vector<std::string> Socials;
  std::vector<std::string> ContactForms;
  std::vector<std::string> TechAll;
  std::vector<std::string> TechEcommerce;
  std::vector<std::string> TechCMS;
  std::vector<std::string> TechMarketing;
  std::vector<std::string> TechAnalytics;
  std::vector<std::string> TechInfra;
  bool IsEcommerce = false;
  bool IsShopify = false;
  bool IsWordPress = false;
  std::string SSLIssuer;
  int64_t SSLExpiryDays = 0;
  bool HasSSL = false;
  std::string Note;
  int64_t DurationMs = 0;

  // Not one of the record's fields (ForEachField leaves it out, so the master
  // CSV does not carry it): one entry per kept contact, in the order of the
  // kinds above and, within a kind, in the order of its list field.
  std::vector<ContactSource> Provenance;

  // Not a field either: the crawl was still going when the run was stopped, so
  // the record may lack pages an uninterrupted run would have read. It is shown
  // and exported, but not journaled, so a resume crawls the domain again.
  bool CutShort = false;

  bool operator==(const DomainResult&) const = default;
};

inline constexpr int kDomainResultFieldCount = 31;

// Calls f(key, field) for every field of r in declaration order, with the
// field's lower snake-case key. Works on const and non-const records, so one
// walk serves both writers and readers; the keys are written only here.
template <class Record, class F>
void ForEachField(Record& r, F&& f) {
  f("domain", r.Domain);
  f("status", r.Status);
  f("http_status", r.HTTPStatus);
  f("final_url", r.FinalURL);
  f("pages_crawled", r.PagesCrawled);
  f("company_name", r.CompanyName);
  f("title", r.Title);
  f("description", r.Description);
  f("language", r.Language);
  f("business_emails", r.BusinessEmails);
  f("role_emails", r.RoleEmails);
  f("all_emails", r.AllEmails);
  f("phones", r.Phones);
  f("whatsapp", r.WhatsApp);
  f("telegram", r.Telegram);
  f("socials", r.Socials);
  f("contact_forms", r.ContactForms);
  f("tech_all", r.TechAll);
  f("tech_ecommerce", r.TechEcommerce);
  f("tech_cms", r.TechCMS);
  f("tech_marketing", r.TechMarketing);
  f("tech_analytics", r.TechAnalytics);
  f("tech_infra", r.TechInfra);
  f("is_ecommerce", r.IsEcommerce);
  f("is_shopify", r.IsShopify);
  f("is_wordpress", r.IsWordPress);
  f("ssl_issuer", r.SSLIssuer);
  f("ssl_expiry_days", r.SSLExpiryDays);
  f("has_ssl", r.HasSSL);
  f("note", r.Note);
  f("duration_ms", r.DurationMs);
}

// The placeholder row a run shows before a worker has reported the domain.
DomainResult QueuedResult(std::string domain);

// A row for a domain whose home page gave no HTTP answer.
DomainResult UnreachableResult(std::string domain, std::string note, int64_t durationMs);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_MODEL_RECORD_H_
