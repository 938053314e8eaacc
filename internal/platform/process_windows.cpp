#include "platform/process.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <vector>

#include "platform/utf16.h"

namespace platform {

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::string ProgramFolder() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return ".";
    if (n < buf.size()) break;
    buf.resize(buf.size() * 2);
  }
  const std::string path = Narrow(buf.data());
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) return ".";
  // Keep the separator of a drive root ("C:\") so the folder stays absolute.
  return path.substr(0, cut == 2 && path[1] == ':' ? cut + 1 : cut);
}

std::optional<std::string> GetEnv(const char* name) {
  const std::wstring wname = Widen(name);
  const DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (need == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(need, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), need);
  value.resize(got < need ? got : 0);
  return Narrow(value);
}

bool RandomBytes(unsigned char* out, size_t n) {
  if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    std::fill(out, out + n, 0);
    return false;
  }
  return true;
}

}  // namespace platform
