#include "platform/process.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/utf16.h"

namespace platform {

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

// SetThreadDescription came with Windows 10 1607; looked up, so that older
// systems start the program all the same.
void NameThisThread(const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set == nullptr) return;
  wchar_t wide[16] = {0};
  for (size_t i = 0; i + 1 < 16 && name[i] != '\0'; ++i) wide[i] = static_cast<unsigned char>(name[i]);
  set(GetCurrentThread(), wide);
}

bool ProcessRunning(int pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  // A process that has ended stays openable while someone holds a handle to it.
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

// Sockets and files have no per-process count limit worth respecting here.
long OpenFileLimit() { return 0; }
long RaiseOpenFileLimit() { return 0; }

// The C runtime reads the time zone's rules from the registry for every
// conversion (under Wine a dozen wineserver requests), and a run converts a few
// times per row. Zone offsets and the instants they change at are whole
// quarter hours, so the offset found for one quarter hour holds for all of it:
// each quarter hour is converted once and the rest is arithmetic.
namespace {

constexpr std::time_t kQuarter = 15 * 60;

struct QuarterOffset {
  std::time_t quarter;  // t / kQuarter
  int offset;           // local minus UTC, seconds
  int isdst;
};

// Packed into one word so that threads share it without a lock: the quarter
// in the high bits, then the offset (biased to be positive) and the flag.
std::atomic<uint64_t> lastQuarter{0};

uint64_t pack(const QuarterOffset& q) {
  return (static_cast<uint64_t>(q.quarter) << 20) | (static_cast<uint64_t>(q.offset + (1 << 18)) << 1) |
         static_cast<uint64_t>(q.isdst > 0);
}

QuarterOffset unpack(uint64_t v) {
  return {static_cast<std::time_t>(v >> 20), static_cast<int>((v >> 1) & ((1u << 19) - 1)) - (1 << 18),
          static_cast<int>(v & 1)};
}

}  // namespace

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  if (t < 0) {
    localtime_s(&tm, &t);
    return tm;
  }
  const std::time_t quarter = t / kQuarter;
  const uint64_t cached = lastQuarter.load(std::memory_order_relaxed);
  QuarterOffset q = unpack(cached);
  if (cached == 0 || q.quarter != quarter) {
    const std::time_t start = quarter * kQuarter;
    std::tm local{};
    std::tm utc{};
    if (localtime_s(&local, &start) != 0 || gmtime_s(&utc, &start) != 0) {
      localtime_s(&tm, &t);
      return tm;
    }
    // The difference of the two broken-down times, both read as UTC.
    const int isdst = local.tm_isdst;
    q = {quarter, static_cast<int>(_mkgmtime(&local) - _mkgmtime(&utc)), isdst};
    if (q.offset <= -(1 << 18) || q.offset >= (1 << 18)) {
      localtime_s(&tm, &t);
      return tm;
    }
    lastQuarter.store(pack(q), std::memory_order_relaxed);
  }
  const std::time_t shifted = t + q.offset;
  if (gmtime_s(&tm, &shifted) != 0) {
    localtime_s(&tm, &t);
    return tm;
  }
  tm.tm_isdst = q.isdst;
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

// ---- Folders of the user ----

std::string HomeFolder() { return GetEnv("USERPROFILE").value_or(std::string()); }

}  // namespace platform

// time() of every Windows program of the project, libcurl's included (its
// DNS cache stamps and ages entries with it on each lookup). msvcrt's _time64
// under Wine asks for the time zone on every call (a dozen wineserver
// requests) although the result is UTC; this one reads the system clock only.
// Calls to the C runtime's functions go through their import pointers, so
// defining the pointer here takes the place of the runtime's.
namespace {

__time64_t __cdecl systemTime64(__time64_t* out) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns ticks since 1601
  const auto t = static_cast<__time64_t>((ticks - kUnixEpoch) / 10000000ULL);
  if (out != nullptr) *out = t;
  return t;
}

}  // namespace

extern "C" {
__time64_t(__cdecl* __imp__time64)(__time64_t*) = systemTime64;
}
