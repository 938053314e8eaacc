#include "enricher/model/record.h"

#include <utility>

namespace enricher {

DomainResult QueuedResult(std::string domain) {
  DomainResult r;
  r.Domain = std::move(domain);
  r.Status = kStatusQueued;
  r.Note = kStatusQueued;
  return r;
}

DomainResult UnreachableResult(std::string domain, std::string note, int64_t durationMs) {
  DomainResult r;
  r.Domain = std::move(domain);
  r.Status = kStatusUnreachable;
  r.Note = std::move(note);
  r.SSLExpiryDays = -1;
  r.DurationMs = durationMs;
  return r;
}

}  // namespace enricher
