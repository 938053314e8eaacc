// Technology detection. Differential: the one-pass marker search must find
// what one substring search per marker finds. The input is split into the
// page text, a few response headers ("Name: value" lines) and a CNAME target.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "enricher/page/tech.h"
#include "enricher/page/tech_test_util.h"
#include "fuzz_check.h"

using fuzzcheck::show;

namespace {

std::string describe(const enricher::techSignals& t) {
  return "TechAll=" + show(t.TechAll) + " ecommerce=" + std::to_string(t.IsEcommerce) +
         " shopify=" + std::to_string(t.IsShopify) + " wordpress=" + std::to_string(t.IsWordPress);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Set-Cookie is listed in two spellings so that inputs can easily carry one header name in
  // different letter case.
  static const char* kHeaderNames[] = {"Server", "X-Powered-By", "Set-Cookie", "set-cookie",
                                       "X-Shopify-Stage", "X-Pingback", "Via", "CF-Ray"};
  FuzzedDataProvider in(data, size);
  enricher::HeaderMap headers;
  // The order and limits of the Consume calls define how input bytes map to values. Changing them
  // gives inputs saved earlier another meaning.
  const bool withHeaders = in.ConsumeBool();
  const int nHeaders = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < nHeaders; ++i) {
    // A name is either picked from the list, which reaches the header rules quickly, or made of up
    // to 24 arbitrary bytes. A repeated name gathers several values under one key.
    std::string name = in.ConsumeBool() ? kHeaderNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kHeaderNames) - 1)]
                                        : in.ConsumeRandomLengthString(24);
    headers[name].push_back(in.ConsumeRandomLengthString(200));
  }
  const std::string cname = in.ConsumeRandomLengthString(120);
  // Has to come last, since it takes whatever bytes the calls above have left.
  const std::string page = in.ConsumeRemainingBytesAsString();
  // Null lets both detectors run without headers, a case apart from an empty map. The header bytes
  // are consumed either way, so the flag does not shift the cname and page.
  const enricher::HeaderMap* h = withHeaders ? &headers : nullptr;

  const enricher::techSignals fast = enricher::DetectTech(page, h, cname);
  const enricher::techSignals slow = enricher::detectTechByDefinition(page, h, cname);
  FUZZ_CHECK(fast == slow, "DetectTech differs from its definition",
             "page " + show(page) + "\ncname " + show(cname) + "\n--- fast\n" + describe(fast) +
                 "\n--- definition\n" + describe(slow));
  // Comparing the two results cannot catch a mistake they share, so the flag is also tied to its
  // list: set exactly when the list has an entry.
  FUZZ_CHECK(fast.IsEcommerce == !fast.TechEcommerce.empty(), "e-commerce flag without e-commerce technology",
             describe(fast));
  return 0;
}
