#ifndef GLEANWRIGHT_ENRICHER_CRAWL_CRAWLER_H_
#define GLEANWRIGHT_ENRICHER_CRAWL_CRAWLER_H_

// The crawl that turns one domain into its result record: the alias lookup,
// the home page, the walk over its best same-site links, and what every page
// yields. The fetch layer it stands on is in http_client.h, fetch.h,
// body_decoder.h and dns_alias.h.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "enricher/fetch/dns_alias.h"
#include "enricher/fetch/fetch.h"
#include "enricher/fetch/http_client.h"
#include "enricher/model/record.h"
#include "enricher/page/tech.h"
#include "enricher/text/url.h"

namespace enricher {

// The options a batch hands to every crawl.
struct EnrichOptions {
  int MaxPages = 0;  // page budget with the home page; <= 0 means 4, above 12 means 12
  std::chrono::milliseconds Timeout{0};  // for a client the crawl builds itself; <= 0: 12 s
  bool RetryOn429 = false;  // the retry flag of every fetch
  bool SkipCNAME = false;   // no canonical-name lookup
  // When not empty, fetched instead of the domain's own address; also skips
  // the lookup and the plain-HTTP fallback.
  std::string BaseURLOverride;
  // The batch's shared client; when null the crawl builds one for itself.
  std::shared_ptr<HTTPClient> Client;
  // Resolver "addr[:port]" for the canonical-name lookup; empty: the system's.
  std::string DNSServer;
};

// Crawls one normalised domain: the canonical-name lookup (2 s at most), the
// home page over HTTPS with a plain-HTTP fallback, then up to the page budget
// of the home page's best same-site links (with /contact, /contact-us and
// /about as fallbacks; the walk also ends after as many failed pages as the
// budget), merging what every page yields, detecting the
// technology stack and writing the summary note. Once the crawl's first
// connection reached a public address, none of its later connections (the
// fallback, every page, every redirect) may reach a private one (PeerScope in
// http_client.h); such a page counts as failed. Never fails: every failure
// ends up in Status ("OK" or "Unreachable") and Note. cancel stops the
// lookup, every fetch and the walk; a stop before the fallback gives Note
// "Stopped", a stop during the walk keeps the pages fetched so far.
// Safe to call from many threads at once.
DomainResult EnrichDomain(std::stop_token cancel, const std::string& domain,
                          const EnrichOptions& options);

// The key that tells pages of a crawl apart: host without port, lower-cased,
// then the decoded path lower-cased without trailing "/". Scheme, port, query
// and fragment do not count. Returns "" for a null url.
std::string normalizeVisitedKey(const Url* url);

// "3 email, 2 phone, form, 5 tech" from the parts that are not empty, else
// "HTTP <status> (<pages> pages)".
std::string buildSummaryNote(const DomainResult& result);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_CRAWL_CRAWLER_H_
