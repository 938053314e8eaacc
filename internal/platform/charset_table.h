#ifndef GLEANWRIGHT_PLATFORM_CHARSET_TABLE_H_
#define GLEANWRIGHT_PLATFORM_CHARSET_TABLE_H_

// The label table that both halves of charset.h read; not for other callers.

#include <string_view>

#include "platform/charset.h"

namespace platform {

struct LegacyCharset {
  std::string_view label;      // lower case, as pages write it
  const char* iconvName;       // the encoding's name for iconv
  unsigned codePage;           // its Windows code page; 0 when Windows has none
};

// The entry of label (case and surrounding blanks ignored), or nullptr.
const LegacyCharset* FindLegacyCharset(std::string_view label);

}  // namespace platform

#endif  // GLEANWRIGHT_PLATFORM_CHARSET_TABLE_H_
