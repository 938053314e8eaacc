#include <windows.h>

#include "platform/charset_table.h"
#include "platform/utf16.h"

namespace platform {

std::optional<std::string> ConvertToUTF8(std::string_view label, std::string_view text) {
  const LegacyCharset* cs = FindLegacyCharset(label);
  if (cs == nullptr || cs->codePage == 0) return std::nullopt;
  if (text.empty()) return std::string();
  // Windows puts U+FFFD (or the code page's default character) where a byte
  // is not defined; only a code page the system lacks fails.
  const int n = MultiByteToWideChar(cs->codePage, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(cs->codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return Narrow(wide);
}

}  // namespace platform
