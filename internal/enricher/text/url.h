#ifndef GLEANWRIGHT_ENRICHER_TEXT_URL_H_
#define GLEANWRIGHT_ENRICHER_TEXT_URL_H_

// The URL layer (RFC 3986) that parsing, extraction and contact cleaning share.
// Built on libcurl's URL API; all functions are pure and safe to call from
// any thread.

#include <optional>
#include <string>
#include <string_view>

namespace enricher {

// A parsed absolute address of any scheme. Components are stored as written
// (percent-escapes kept); accessors decode where their name says so.
struct Url {
  std::string scheme;    // lower-case, without ":"
  std::string userinfo;  // "user" or "user:password", without "@"
  std::string host;      // without port; an IPv6 literal keeps its brackets
  std::string port;      // digits, empty when absent
  std::string path;      // escaped form, may be empty
  std::string query;     // without "?"; see hasQuery
  std::string fragment;  // without "#"; see hasFragment
  bool hasQuery = false;
  bool hasFragment = false;

  // host, plus ":" and port when a port was given.
  std::string HostWithPort() const;
  // The host without port and without IPv6 brackets, as written (not lower-cased).
  std::string Hostname() const;
  // The path with percent-escapes decoded; the escaped form when an escape is malformed.
  std::string DecodedPath() const;
  // The first value of the query parameter named key, decoded ("+" is a blank);
  // empty when absent.
  std::string QueryValue(std::string_view key) const;
  // The standard string form: scheme://[userinfo@]host[:port]path[?query][#fragment].
  std::string String() const;
  // String() without the fragment.
  std::string StringWithoutFragment() const;
};

// Parses an absolute address of any scheme. Returns nullopt when the text is
// not a valid absolute URL (no scheme, bad host, bad port, control bytes).
std::optional<Url> ParseURL(std::string_view text);

// Resolves a reference (absolute, scheme-relative, absolute-path or relative)
// against base per RFC 3986 section 5, removing dot segments. Returns nullopt
// when the reference cannot be parsed.
std::optional<Url> ResolveReference(const Url& base, std::string_view ref);

// Decodes %XX escapes; with plusAsSpace, "+" becomes a blank (query form).
// Returns nullopt when an escape is malformed ("%" not followed by two hex digits).
std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace = false);

// Splits "host:port" or "[v6]:port" into its parts. Returns false (and leaves the
// outputs alone) when the text is not of that shape: no colon, too many colons
// outside brackets, or a bracket in the wrong place. The port may be empty.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// Whether text is an IPv4 address in dotted form or an IPv6 address in textual
// form (an IPv4 tail is allowed; brackets and zone suffixes are not). Dotted
// parts with leading zeros are refused, so "010.0.0.1" is not an address.
bool IsIPAddress(std::string_view text);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_TEXT_URL_H_
