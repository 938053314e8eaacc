#ifndef GLEANWRIGHT_FUZZ_FUZZ_CHECK_H_
#define GLEANWRIGHT_FUZZ_FUZZ_CHECK_H_

// What the fuzz targets share: a property check that stops the run with the
// failing values printed (libFuzzer then saves the input as a crash), and
// printing of byte strings that may hold anything.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzcheck {

// s as a C-style literal: printable ASCII as is, everything else escaped.
inline std::string show(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

inline std::string show(const std::vector<std::string>& list) {
  std::string out = "{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.append(", ");
    out.append(show(list[i]));
  }
  out.push_back('}');
  return out;
}

[[noreturn]] inline void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\n*** property violated: %s\n%s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzzcheck

// Checks a property of the code under test; on failure prints what and the
// detail (an expression giving a std::string, evaluated only then) and aborts.
#define FUZZ_CHECK(cond, what, detail)                    \
  do {                                                    \
    if (!(cond)) ::fuzzcheck::fail((what), (detail));     \
  } while (0)

#endif  // GLEANWRIGHT_FUZZ_FUZZ_CHECK_H_
