#ifndef GLEANWRIGHT_ENRICHER_FETCH_DNS_ALIAS_H_
#define GLEANWRIGHT_ENRICHER_FETCH_DNS_ALIAS_H_

// The alias (CNAME) lookup of a domain under a deadline, through c-ares.
// Safe to call from any thread.

#include <chrono>
#include <stop_token>
#include <string>

namespace enricher {

// The canonical DNS name of host: the final name after following alias
// (CNAME) records, or host itself when it has none; one trailing "." removed,
// lower-cased. dnsServer "addr[:port]" picks the resolver; empty means the
// system's. Returns "" on any failure, at deadline, or when cancel is
// cancelled (then within about 50 ms).
std::string lookupCanonicalName(std::stop_token cancel, const std::string& host,
                                std::chrono::steady_clock::time_point deadline,
                                const std::string& dnsServer = "");

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_DNS_ALIAS_H_
