#ifndef GLEANWRIGHT_MNEMONIC_H_
#define GLEANWRIGHT_MNEMONIC_H_

// Button captions carry their Alt+letter key as the platform marks it: "&"
// before the letter, "&&" for an "&" shown as such. These read a caption the
// way the user sees it. Plain C++, for narrow and wide texts alike, so the
// tests and the window driver compare what is on screen.

#include <string>
#include <string_view>

// The caption without its marks: "Load &File..." reads "Load File...".
template <class Ch>
std::basic_string<Ch> withoutMnemonic(std::basic_string_view<Ch> caption) {
  std::basic_string<Ch> out;
  out.reserve(caption.size());
  for (size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] == Ch('&') && i + 1 < caption.size()) ++i;
    out.push_back(caption[i]);
  }
  return out;
}
inline std::string withoutMnemonic(const std::string& caption) {
  return withoutMnemonic(std::string_view(caption));
}
inline std::wstring withoutMnemonic(const std::wstring& caption) {
  return withoutMnemonic(std::wstring_view(caption));
}

// The letter a caption's first single "&" marks, upper-cased (ASCII), or 0
// when it has none.
template <class Ch>
Ch mnemonicOf(std::basic_string_view<Ch> caption) {
  for (size_t i = 0; i + 1 < caption.size(); ++i) {
    if (caption[i] != Ch('&')) continue;
    const Ch c = caption[i + 1];
    if (c != Ch('&')) return c >= Ch('a') && c <= Ch('z') ? Ch(c - Ch('a') + Ch('A')) : c;
    ++i;
  }
  return Ch(0);
}
inline char mnemonicOf(const std::string& caption) { return mnemonicOf(std::string_view(caption)); }

#endif  // GLEANWRIGHT_MNEMONIC_H_
