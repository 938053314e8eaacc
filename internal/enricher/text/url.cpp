/*
 * Parses, resolves and prints URLs by handing the grammar to libcurl and copying the parts into a
 * plain Url. ParseURL and ResolveReference both check for control bytes first, load a curl handle,
 * and let fromHandle read the parts back, so the two give results of the same form. The Url
 * methods then work on the stored strings alone, decoding on request through PercentDecode. Host
 * and port splitting and the IP address checks are written by hand and do not involve curl.
 */
#include "enricher/text/url.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "enricher/text/text.h"

namespace enricher {
namespace {

// Lets unique_ptr release the handle on every return path, including the early nullopt ones.
struct CurlUrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Accepts schemes curl has no protocol for, keeps "." and ".." in paths as written, and tolerates
// blanks where curl can allow them. ResolveReference leaves out the path flag when dot segments
// must go.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;

// Bytes of 0x80 and above pass, so raw UTF-8 is accepted. The loop variable must be unsigned: as
// signed char those bytes would be negative and count as below 0x20.
bool hasControlOrNul(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Reads one part; an absent part is reported through *present.
std::string getPart(CURLU* h, CURLUPart part, bool* present = nullptr) {
  char* out = nullptr;
  // Flags of 0 ask for the part without URL-decoding, which keeps the percent-escapes in path and
  // query.
  CURLUcode rc = curl_url_get(h, part, &out, 0);
  if (present) *present = (rc == CURLUE_OK);
  if (rc != CURLUE_OK || out == nullptr) return {};
  std::string value(out);
  // The string belongs to libcurl's allocator, so it is copied first and then released with
  // curl_free.
  curl_free(out);
  return value;
}

std::optional<Url> fromHandle(CURLU* h) {
  Url u;
  u.scheme = getPart(h, CURLUPART_SCHEME);
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string user = getPart(h, CURLUPART_USER);
  bool hasPassword = false;
  std::string password = getPart(h, CURLUPART_PASSWORD, &hasPassword);
  // The password's presence, not its length, decides on the colon, so a password reported as
  // present but empty gives "user:".
  u.userinfo = hasPassword ? user + ":" + password : user;
  u.host = getPart(h, CURLUPART_HOST);
  // The parser decodes escapes in the host: "a%0Ab" would be a host with a
  // line break in it, which no serialised form can carry.
  if (hasControlOrNul(u.host)) return std::nullopt;
  bool hasZone = false;
  std::string zone = getPart(h, CURLUPART_ZONEID, &hasZone);
  // The zone comes as a separate part and goes back in before the closing bracket, with its "%"
  // escaped: "[fe80::1]" with zone "eth0" becomes "[fe80::1%25eth0]".
  if (hasZone && !zone.empty() && u.host.size() > 2 && u.host.front() == '[') {
    u.host.insert(u.host.size() - 1, "%25" + zone);
  }
  u.port = getPart(h, CURLUPART_PORT);
  u.path = getPart(h, CURLUPART_PATH);
  u.query = getPart(h, CURLUPART_QUERY, &u.hasQuery);
  u.fragment = getPart(h, CURLUPART_FRAGMENT, &u.hasFragment);
  if (u.scheme.empty()) return std::nullopt;
  return u;
}

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by ":".
bool hasScheme(std::string_view ref) {
  if (ref.empty() || !std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
  for (size_t i = 1; i < ref.size(); ++i) {
    char c = ref[i];
    if (c == ':') return true;
    // Stops at the first character a scheme cannot hold, so the colon in "a/b:c" does not make
    // that relative path look absolute.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The limit of three digits keeps v at 999 or less, so it cannot overflow. "0" passes, while "01"
// is refused for its leading zero.
bool isDecOctet(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 255;
}

// Takes one piece per dot and counts them. A trailing dot, as in "1.2.3.", leaves an empty piece,
// which isDecOctet refuses.
bool isIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view piece = s.substr(0, dot);
    if (!isDecOctet(piece)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool isIPv6(std::string_view s) {
  if (s.empty()) return false;
  int groups = 0;
  bool doubleColon = false;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    doubleColon = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t end = s.find(':', i);
    std::string_view piece = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (piece.find('.') != std::string_view::npos) {
      // An IPv4 tail counts as two groups and must be last.
      if (end != std::string_view::npos || !isIPv4(piece)) return false;
      groups += 2;
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    for (char c : piece) {
      if (hexValue(static_cast<unsigned char>(c)) < 0) return false;
    }
    ++groups;
    if (end == std::string_view::npos) break;
    i = end + 1;
    if (i == s.size()) return false;  // trailing single colon
    // A second colon right after the first is the "::" run. In "1::2", i is 2 here, and stepping
    // to 3 lands on the next group; in "1::" it reaches the end, which is allowed.
    if (s[i] == ':') {
      if (doubleColon) return false;
      doubleColon = true;
      ++i;
      if (i == s.size()) break;
    }
  }
  // "::" has to stand for at least one group, so eight written groups plus "::" are refused.
  return doubleColon ? groups < 8 : groups == 8;
}

}  // namespace

std::string Url::HostWithPort() const { return port.empty() ? host : host + ":" + port; }

std::string Url::Hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An escaped slash is decoded too: "/a%2Fb" becomes "/a/b". Split the raw path, not this result,
// when segment borders matter.
std::string Url::DecodedPath() const {
  std::optional<std::string> decoded = PercentDecode(path);
  return decoded ? *decoded : path;
}

// Keys are compared after decoding, so pass key in its decoded form. For "x=1&y=a+b%21" and "y",
// the first pair is skipped and the second yields "a b!". Empty pairs and pairs whose key has a
// malformed escape are passed over.
std::string Url::QueryValue(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> k = PercentDecode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    // A bare key ends the search: "x&x=1" gives an empty value for "x".
    if (eq == std::string_view::npos) return {};
    std::optional<std::string> v = PercentDecode(pair.substr(eq + 1), true);
    // A malformed value does not end the search, so "x=%zz&x=1" gives "1".
    if (v) return *v;
  }
  return {};
}

std::string Url::StringWithoutFragment() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += HostWithPort();
  if (!path.empty() && path[0] != '/') out += '/';
  out += path;
  // The flag decides, not the text, so an empty query that is marked present still prints its "?".
  if (hasQuery) out += "?" + query;
  return out;
}

std::string Url::String() const {
  std::string out = StringWithoutFragment();
  if (hasFragment) out += "#" + fragment;
  return out;
}

namespace {

// The check for NUL must come before c_str(), which would otherwise hand curl only the text up to
// the first zero byte.
std::optional<Url> parseWithFlags(std::string_view text, unsigned flags) {
  if (text.empty() || hasControlOrNul(text)) return std::nullopt;
  CurlUrlPtr h(curl_url());
  if (!h) return std::nullopt;
  std::string s(text);
  if (curl_url_set(h.get(), CURLUPART_URL, s.c_str(), flags) != CURLUE_OK) return std::nullopt;
  return fromHandle(h.get());
}

}  // namespace

std::optional<Url> ParseURL(std::string_view text) { return parseWithFlags(text, kParseFlags); }

std::optional<Url> ResolveReference(const Url& base, std::string_view ref) {
  if (hasControlOrNul(ref)) return std::nullopt;
  // A reference with a scheme is taken as it is, except that its dot
  // segments go like those of any other reference.
  if (hasScheme(ref)) return parseWithFlags(ref, kParseFlags & ~CURLU_PATH_AS_IS);
  CurlUrlPtr h(curl_url());
  if (!h) return std::nullopt;
  // RFC 3986 merges against the base without its fragment; curl would
  // otherwise resolve "other" against "page#sec/x" as "page#sec/other".
  std::string b = base.StringWithoutFragment();
  // The base has to be in the handle before the reference is set, since curl resolves a relative
  // URL against what the handle already holds.
  if (curl_url_set(h.get(), CURLUPART_URL, b.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  if (ref.empty() || ref[0] == '#') {
    // The base document itself, with the reference's fragment (curl would drop
    // the base's path and query here).
    Url u = base;
    // The copy still carries the base's own fragment, so both fields are overwritten. An empty
    // reference clears it, while "#" alone leaves a present but empty fragment.
    u.hasFragment = !ref.empty();
    u.fragment = ref.empty() ? std::string() : std::string(ref.substr(1));
    return u;
  }
  std::string r(ref);
  // Without PATH_AS_IS, curl removes dot segments while merging, as RFC 3986 asks.
  if (curl_url_set(h.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  return fromHandle(h.get());
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "bad%2" the "%" is at 3 and 3 + 2 reaches the
      // size of 5, so it is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(static_cast<unsigned char>(text[i + 1]));
      int lo = hexValue(static_cast<unsigned char>(text[i + 2]));
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Moves to the last digit, and the loop's own step goes past it. Output is not scanned
      // again, so "%2541" decodes to "%41".
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The outputs are written only after the last check, which is what leaves them alone on failure.
// The port is returned as text, without a check that it holds digits.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 == hostport.size()) return false;  // "[v6]" without a port
    // In "[::1]:443" the bracket closes at 4 and the last colon is at 5, so they meet. In
    // "[::1]x:80" the colon is at 6 and the text is refused.
    if (close + 1 != colon) return false;            // text between "]" and ":"
    h = hostport.substr(1, close - 1);
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) return false;
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) return false;
  }
  std::string_view p = hostport.substr(colon + 1);
  if (p.find('[') != std::string_view::npos || p.find(']') != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

bool IsIPAddress(std::string_view text) {
  // Colons are looked for first because an IPv6 address may end in a dotted IPv4 tail, which
  // isIPv6 handles itself.
  if (text.find(':') != std::string_view::npos) return isIPv6(text);
  return isIPv4(text);
}

}  // namespace enricher
