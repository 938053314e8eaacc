// Page signal extraction: a fetched body is the most hostile input the
// program reads. Differential: the fast reader and the one that applies every
// pattern as written must return the same record. The first byte picks the
// page address (or none); the rest is the body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enricher/page/extract.h"
#include "enricher/page/extract_test_util.h"
#include "enricher/text/url.h"
#include "enricher/text/text.h"
#include "fuzz_check.h"

using enricher::pageSignals;
using fuzzcheck::show;

namespace {

const enricher::Url* pageAddress(unsigned char selector) {
  static const enricher::Url kPages[] = {
      *enricher::ParseURL("https://www.example-shop.com/"),
      *enricher::ParseURL("https://example-shop.com/contact/index.html?ref=nav#form"),
      *enricher::ParseURL("http://www.example-shop.com:8080/de/%C3%BCber-uns/"),
  };
  const size_t n = std::size(kPages) + 1;
  const size_t pick = (selector & 0x7F) % n;
  return pick == std::size(kPages) ? nullptr : &kPages[pick];
}

std::string describe(const pageSignals& s) {
  return "Title=" + show(s.Title) + "\nDescription=" + show(s.Description) +
         "\nCompanyName=" + show(s.CompanyName) + "\nLanguage=" + show(s.Language) +
         "\nBusinessEmails=" + show(s.BusinessEmails) + "\nRoleEmails=" + show(s.RoleEmails) +
         "\nPhones=" + show(s.Phones) + "\nWhatsApp=" + show(s.WhatsApp) +
         "\nTelegram=" + show(s.Telegram) + "\nSocials=" + show(s.Socials) +
         "\nContactForms=" + show(s.ContactForms) + "\nLinks=" + show(s.Links);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const enricher::Url* page = pageAddress(data[0]);
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  // The selector's high bit says whether the response declared a legacy
  // encoding; the body's own meta element may declare one either way.
  const std::string_view contentType = (data[0] & 0x80) != 0 ? "text/html; charset=windows-1252" : "";
  const pageSignals fast = enricher::ExtractPageSignals(page, body, contentType);
  const pageSignals slow = enricher::extractPageSignalsByDefinition(page, body, contentType);
  FUZZ_CHECK(fast == slow, "ExtractPageSignals differs from its definition",
             "page " + (page ? show(page->String()) : std::string("none")) +
                 "\n--- fast\n" + describe(fast) + "\n--- definition\n" + describe(slow));

  FUZZ_CHECK(fast.Title.size() <= 180, "title too long", show(fast.Title));
  for (const std::string* text : {&fast.Title, &fast.Description, &fast.CompanyName}) {
    FUZZ_CHECK(enricher::isValidUTF8(*text), "a text of the record is not UTF-8", show(*text));
  }
  for (const std::string& social : fast.Socials) {
    FUZZ_CHECK(enricher::isValidUTF8(social), "a profile link is not UTF-8", show(social));
  }
  FUZZ_CHECK(fast.Description.size() <= 240, "description too long", show(fast.Description));
  FUZZ_CHECK(fast.ContactForms.size() <= 1, "more than one contact form", show(fast.ContactForms));
  if (page == nullptr) {
    FUZZ_CHECK(fast.Links.empty() && fast.ContactForms.empty(),
               "links or forms without a page address", describe(fast));
  }
  // Exports hold one value a line: no value may carry a line break.
  for (const std::string* text : {&fast.Title, &fast.Description, &fast.CompanyName, &fast.Language}) {
    FUZZ_CHECK(text->find_first_of("\r\n") == std::string::npos, "a line break in a text field",
               show(*text));
  }
  for (const std::vector<std::string>* list :
       {&fast.BusinessEmails, &fast.RoleEmails, &fast.Phones, &fast.WhatsApp, &fast.Telegram,
        &fast.Socials, &fast.ContactForms, &fast.Links}) {
    for (const std::string& v : *list) {
      FUZZ_CHECK(!v.empty() && v.find_first_of("\r\n") == std::string::npos,
                 "an empty value or a line break in a list", show(v));
    }
  }
  // Every candidate page is an address the crawler can fetch as it stands.
  for (const std::string& link : fast.Links) {
    std::optional<enricher::Url> u = enricher::ParseURL(link);
    FUZZ_CHECK(u.has_value(), "a candidate link does not parse", show(link));
    FUZZ_CHECK(u->String() == link, "a candidate link is not in its serialised form",
               show(link) + " -> " + show(u->String()));
  }
  return 0;
}
