#ifndef GLEANWRIGHT_ENRICHER_PAGE_CONTACT_FORM_H_
#define GLEANWRIGHT_ENRICHER_PAGE_CONTACT_FORM_H_

// Whether a page carries a contact form. Pure; safe to call from any thread.

#include <string_view>

namespace enricher {

// Whether the page carries a contact form: one of its first 25 form elements
// that is no search or login form and holds a text area (with an e-mail
// field, a message word or a contact-like path) or, on a contact-like path,
// an e-mail field and a message word; else, on a contact-like path, the
// marker of a hosted form. path is the decoded path of the page address.
bool hasContactForm(std::string_view body, std::string_view path);

// hasContactForm on a body and lower, the body with ASCII letters
// lower-cased. When fast, lower is used to jump to the form elements;
// otherwise the whole body is scanned with the pattern (the definition).
bool hasContactFormIn(std::string_view body, std::string_view lower, std::string_view path,
                      bool fast);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_CONTACT_FORM_H_
