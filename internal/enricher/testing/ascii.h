#ifndef GLEANWRIGHT_ENRICHER_TESTING_ASCII_H_
#define GLEANWRIGHT_ENRICHER_TESTING_ASCII_H_

// ASCII case folding for the test servers, which build without the engine.

#include <string>

namespace enricher::testing {

// s with A-Z made a-z; other bytes as they are.
inline std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_TESTING_ASCII_H_
