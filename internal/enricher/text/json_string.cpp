#include "enricher/text/json_string.h"

#include "enricher/text/text.h"

namespace enricher {
namespace {

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHexDigits[(cp >> shift) & 0xF]);
}

// Whether the byte is copied as it is: printable ASCII other than the quote
// and the backslash, and, unless the text must be embed-safe, also "<", ">"
// and "&".
bool isPlain(unsigned char c, bool embedSafe) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  return !embedSafe || (c != '<' && c != '>' && c != '&');
}

}  // namespace

void appendJSONControlEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: appendUnicodeEscape(out, c);
  }
}

bool appendJSONString(std::string& out, std::string_view s, const JSONStringOptions& options) {
  bool valid = true;
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Runs of bytes that need nothing go over in one append.
    size_t run = i;
    while (run < s.size() && isPlain(static_cast<unsigned char>(s[run]), options.embedSafe)) ++run;
    if (run > i) {
      out.append(s, i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"') {
        out.append("\\\"");
      } else if (c == '\\') {
        out.append("\\\\");
      } else if (c < 0x20) {
        appendJSONControlEscape(out, c);
      } else {
        appendUnicodeEscape(out, c);  // "<", ">", "&" of embed-safe text
      }
      ++i;
      continue;
    }
    size_t n;
    const char32_t cp = decodeRune(s, i, &n);
    if (cp == kReplacementChar && n == 1) {
      valid = false;
      if (options.escapeReplacement) {
        out.append("\\ufffd");
      } else {
        out.append("\xEF\xBF\xBD");
      }
    } else if (options.embedSafe && (cp == 0x2028 || cp == 0x2029)) {
      appendUnicodeEscape(out, static_cast<unsigned>(cp));
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out.push_back('"');
  return valid;
}

}  // namespace enricher
