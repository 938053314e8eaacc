#include "enricher/page/contact_form.h"

#include <gtest/gtest.h>

#include <string>

#include "enricher/page/extract_testing.h"

namespace enricher {
namespace {

TEST(HasContactForm, Rules) {
  struct Case {
    std::string path, body;
    bool want;
  } cases[] = {
      {"/", "<form action=/send><textarea name=msg></textarea><input name=\"email\"></form>", true},
      {"/", "<form><textarea></textarea></form>", false},
      {"/", "<form><textarea></textarea><input type=\"password\"></form>", false},
      {"/contact", "<form><textarea></textarea><input type='password'></form>", false},
      {"/contact", "<form><textarea></textarea></form>", true},
      {"/", "<form role=\"search\"><textarea>message</textarea></form>", false},
      {"/", "<FORM class=login-box><textarea>message</textarea></FORM>", false},
      {"/contact", "<form><input type=\"email\"><input name=message></form>", true},
      {"/contact", "<form><input type=\"email\"></form>", false},
      {"/", "<form><input type=\"email\"><input name=message></form>", false},
      {"/contact-us", "<div class=\"wpcf7-form\"></div>", true},
      {"/Book-A-Demo", "<script src=\"https://embed.typeform.com/next/embed.js\"></script>", true},
      {"/", "<div class=\"wpcf7-form\"></div>", false},
      {"/formulaire", "<form><input name='email'></form>", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasContactForm(c.body, c.path), c.want) << c.path << " " << c.body;
  }
  pageSignals s = extractAt("https://acme.com/contact?x=1#f", "<div class=wpcf7-form>");
  EXPECT_EQ(s.ContactForms, Strings{"https://acme.com/contact?x=1"});
}

}  // namespace
}  // namespace enricher
