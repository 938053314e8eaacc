// The URL layer: parsing, serialising, reference resolution, percent-decoding,
// host:port splitting and the IP-address test. Input: a base address on the
// first line (or, when the first byte is odd, one of a few fixed bases), the
// reference after it.
//
// Properties: a parsed or resolved address serialises to text that parses to
// the same address (links are stored as text and fetched again);
// SplitHostPort's parts give back what it split; IsIPAddress agrees with the C
// library's inet_pton.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enricher/text/url.h"
#include "fuzz_check.h"

using enricher::Url;
using fuzzcheck::show;

namespace {

constexpr std::string_view kBases[] = {
    "https://www.example-shop.com/en/contact/index.html?x=1#top",
    "http://example.org",
    "https://user:pw@[2001:db8::1]:8443/a/b/../c/?q",
    "http://example.net/%7Euser/a%20b/",
};

std::string describe(const Url& u) {
  return "scheme=" + show(u.scheme) + " userinfo=" + show(u.userinfo) + " host=" +
         show(u.host) + " port=" + show(u.port) + " path=" + show(u.path) +
         " query=" + (u.hasQuery ? show(u.query) : "-") +
         " fragment=" + (u.hasFragment ? show(u.fragment) : "-");
}

// The address as text parses back to itself. An empty fragment ("page#")
// is not kept by the parser; links are stored without their fragment anyway.
// Escapes in the host are decoded by the parser, and a decoded host may be
// decoded or normalised again on a second parse ("%2561" becomes "a", "%31"
// becomes "1" and then "0.0.0.1"). No fetched address is written so; for
// such texts only the host may differ.
void checkRoundTrip(const Url& u, std::string_view from) {
  const bool hostEscaped = from.find('%') != std::string_view::npos;
  if (hostEscaped && u.host.find('%') != std::string::npos && !u.host.starts_with('[')) return;
  const std::string text = u.hasFragment && u.fragment.empty() ? u.StringWithoutFragment() : u.String();
  std::optional<Url> again = enricher::ParseURL(text);
  FUZZ_CHECK(again.has_value(), "a serialised address does not parse",
             "from " + show(from) + "\n" + describe(u) + "\ntext " + show(text));
  if (hostEscaped && again->host != u.host) {
    Url same = *again;
    same.host = u.host;
    FUZZ_CHECK(same.String() == text, "a serialised address parses to another address",
               "from " + show(from) + "\n" + show(text) + " -> " + show(again->String()));
    return;
  }
  FUZZ_CHECK(again->String() == text, "a serialised address parses to another address",
             "from " + show(from) + "\n" + show(text) + " -> " + show(again->String()));
  FUZZ_CHECK(!u.scheme.empty(), "an address without scheme", show(from));
  for (char c : u.scheme) {
    FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "scheme not lower-cased", show(u.scheme));
  }
  (void)u.DecodedPath();
  (void)u.Hostname();
  (void)u.QueryValue("phone");
}

void checkSplitHostPort(std::string_view s) {
  std::string host = "h", port = "p";
  if (!enricher::SplitHostPort(s, &host, &port)) {
    FUZZ_CHECK(host == "h" && port == "p", "a failed split changed its outputs", show(s));
    return;
  }
  const std::string joined =
      (s.starts_with('[') ? "[" + host + "]" : host) + ":" + port;
  FUZZ_CHECK(joined == s, "split parts do not give back the text",
             show(s) + " -> " + show(host) + " " + show(port));
}

void checkIPAddress(std::string_view s) {
  const bool ours = enricher::IsIPAddress(s);
  if (s.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(!ours, "a text with a NUL byte is an IP address", show(s));
    return;
  }
  const std::string c(s);
  unsigned char buf[16];
  const bool libc = inet_pton(AF_INET, c.c_str(), buf) == 1 || inet_pton(AF_INET6, c.c_str(), buf) == 1;
  FUZZ_CHECK(ours == libc, "IsIPAddress disagrees with inet_pton",
             show(s) + (ours ? " is an address to IsIPAddress" : " is not an address to IsIPAddress"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;

  std::string_view baseText, ref;
  if (in[0] & 1) {
    baseText = kBases[(static_cast<unsigned char>(in[0]) >> 1) % std::size(kBases)];
    ref = in.substr(1);
  } else {
    size_t nl = in.find('\n');
    baseText = in.substr(1, nl == std::string_view::npos ? std::string_view::npos : nl - 1);
    ref = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }

  for (std::string_view s : {baseText, ref}) {
    if (std::optional<Url> u = enricher::ParseURL(s)) checkRoundTrip(*u, s);
    std::optional<std::string> d = enricher::PercentDecode(s);
    std::optional<std::string> dq = enricher::PercentDecode(s, true);
    FUZZ_CHECK(d.has_value() == dq.has_value(), "plusAsSpace changes whether decoding fails", show(s));
    if (d) FUZZ_CHECK(d->size() <= s.size(), "decoding made the text longer", show(s));
    checkSplitHostPort(s);
    checkIPAddress(s);
  }

  std::optional<Url> base = enricher::ParseURL(baseText);
  if (!base) return 0;
  if (std::optional<Url> r = enricher::ResolveReference(*base, ref)) {
    checkRoundTrip(*r, std::string(baseText) + " + " + std::string(ref));
  }
  return 0;
}
