#ifndef GLEANWRIGHT_ENRICHER_RUN_JOURNAL_TESTING_H_
#define GLEANWRIGHT_ENRICHER_RUN_JOURNAL_TESTING_H_

// The header and the record that the journal's format and writer tests share,
// and the writer's test hook.

#include <atomic>
#include <string>

#include "enricher/model/record.h"
#include "enricher/run/journal_format.h"

namespace enricher::testhooks {

// On the journal's writer thread, each time it is about to write lines out
// (null in normal use; a test sets it and clears it afterwards).
extern std::atomic<void (*)()> journalWriterTurn;

}  // namespace enricher::testhooks

namespace enricher::testing {

inline JournalHeader header() {
  JournalHeader h;
  h.Version = "1.0.0.0";
  h.Domains = {"a.example", "b.example", "c.example"};
  h.Pages = 4;
  h.TimeoutMs = 12000;
  h.RetryOn429 = true;
  return h;
}

inline DomainResult okRecord(const std::string& domain) {
  DomainResult r;
  r.Domain = domain;
  r.Status = "OK";
  r.HTTPStatus = 200;
  r.FinalURL = "https://" + domain + "/";
  r.PagesCrawled = 2;
  r.RoleEmails = r.AllEmails = {"info@" + domain};
  r.SSLExpiryDays = -1;
  r.Note = "1 email";
  r.DurationMs = 17;
  r.Provenance = {{"role email", "info@" + domain, "https://" + domain + "/contact"}};
  return r;
}

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_RUN_JOURNAL_TESTING_H_
