#ifndef GLEANWRIGHT_ENRICHER_PAGE_OBFUSCATED_EMAIL_H_
#define GLEANWRIGHT_ENRICHER_PAGE_OBFUSCATED_EMAIL_H_

// The pieces of the contact scan that read addresses written to escape
// harvesters: "info [at] acme [dot] com", "info at acme dot com", and the
// hex that Cloudflare's e-mail protection puts in place of an address.

#include <string>
#include <string_view>

namespace enricher {

// Whether the text holds a bracketed at ("[at]", "(at)", "{at}", "(a)",
// "(@)", "[@]", in any letter case and bracket pair), without which the
// obfuscated-address pattern cannot match.
bool hasObfuscatedAt(std::string_view text);

// The domain of an obfuscated address: each bracketed dot, with the blanks
// around it, becomes ".".
std::string joinedDomain(std::string_view labels);

// The domain of a worded address ("acme dot co dot "): the words "dot"
// become ".", the blanks go.
std::string wordedDomain(std::string_view labels);

// The address behind Cloudflare's e-mail protection: hex pairs, each byte
// XOR-ed with the first. Empty when hex is no such text.
std::string cloudflareEmail(std::string_view hex);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_OBFUSCATED_EMAIL_H_
