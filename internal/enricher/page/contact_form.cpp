#include "enricher/page/contact_form.h"

#include <re2/re2.h>

#include <string>

#include "enricher/page/literal_scan.h"
#include "enricher/text/text.h"

namespace enricher {
namespace {

// Form elements read per page.
constexpr int kMaxForms = 25;

const RE2& formPattern() {
  static const auto* re = new RE2(R"((?is)<form\b([^>]*)>(.*?)</form>)", pagePatternOptions());
  return *re;
}

}  // namespace

bool hasContactFormIn(std::string_view body, std::string_view lower, std::string_view path,
                      bool fast) {
  const std::string lpath = asciiLower(path);
  const bool pathHint =
      containsAny(lpath, {"contact", "quote", "inquiry", "enquiry", "book", "demo", "kontakt",
                          "contacto", "support", "get-in-touch"});
  bool found = false;
  LiteralCursor forms(lower, "<form");
  auto probe = [&](size_t pos) {
    if (!fast) return wholeText(pos);
    return Probe{forms.next(pos)};
  };
  const char* base = body.data();
  eachMatch(formPattern(), body, kMaxForms, probe, [&](const std::string_view* g) {
    if (found) return;
    std::string_view attrs = lower.substr(g[1].data() - base, g[1].size());
    std::string_view inner = lower.substr(g[2].data() - base, g[2].size());
    if (containsAny(attrs, {"role=\"search\"", "search-form", "login"}) ||
        containsAny(inner, {"type=\"password\"", "type='password'"})) {
      return;
    }
    bool emailField =
        containsAny(inner, {"type=\"email\"", "type='email'", "name=\"email\"", "name='email'"});
    bool messageWord =
        containsAny(inner, {"message", "inquiry", "enquiry", "quote", "subject", "comment"});
    if (inner.find("<textarea") != std::string_view::npos) {
      found = emailField || messageWord || pathHint;
    } else {
      found = pathHint && emailField && messageWord;
    }
  });
  if (found) return true;
  if (!pathHint) return false;
  return containsAny(lower, {"hbspt.forms.create", "wpcf7-form", "typeform.com", "jotform.com"});
}

bool hasContactForm(std::string_view body, std::string_view path) {
  const std::string lower = asciiLower(body);
  return hasContactFormIn(body, lower, path, true);
}

}  // namespace enricher
