#include "apperr/codes.h"

#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>
#endif

namespace apperr {
namespace {

const std::map<std::string, std::string, std::less<>>& catalog() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"GW-E101", "Could not start the app. Please reopen it or restart Windows."},
      {"GW-E102", "The app stopped responding. Please reopen it."},
      {"GW-E103", "Could not create the results folder. Check folder permissions."},
      {"GW-E301", "No valid domains or URLs were found in the input."},
      {"GW-E302", "Could not read the selected input file."},
      {"GW-E303", "Could not write an export file. Check disk space and folder permissions."},
      {"GW-E304", "This folder holds no run journal, so the run cannot be resumed."},
      {"GW-E305", "The run journal was written by another version of the app and cannot be resumed."},
      {"GW-E306", "The run journal is damaged and cannot be resumed."},
      {"GW-E307", "The run journal does not match the run's domain list and cannot be resumed."},
      {"GW-E308", "This run is already open in another program."},
      {"GW-E309", "Could not write the run journal. The run goes on, but cannot be resumed "
                  "after a crash. Check disk space."},
      {"GW-E401", "Network request failed or timed out."},
      {"GW-E402", "Remote server returned a rate limit or temporary error."},
      {"GW-E901", "An unexpected error occurred."},
      {"GW-E902", "An internal operation recovered from an unexpected failure."},
  };
  return table;
}

struct MaskPatterns {
  RE2 serial;
  RE2 credential;
  RE2 hex;
  static RE2::Options options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);  // log details may hold any bytes
    o.set_log_errors(false);
    return o;
  }
  MaskPatterns()
      : serial(R"(\b[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}\b)", options()),
        credential(R"((?i)(authorization|bearer|secret|token|password|apikey|api_key)\s*[:=]\s*[^\s,;]+)",
                   options()),
        hex(R"(\b[a-fA-F0-9]{32,}\b)", options()) {}
};

const MaskPatterns& maskPatterns() {
  static const MaskPatterns p;
  return p;
}

std::mutex errorLogMu;
std::string errorLogPath;

#ifdef _WIN32
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
#endif

}  // namespace

const char* catalogMessage(std::string_view code) {
  auto it = catalog().find(code);
  return it == catalog().end() ? nullptr : it->second.c_str();
}

void InitLog(const std::string& folder) {
  std::lock_guard<std::mutex> lock(errorLogMu);
  if (folder.empty()) return;
  makeDirs(folder);
  errorLogPath = joinPath(folder, "gleanwright.log");
}

std::string Report(std::string_view code, std::string_view detail, std::string_view context) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(errorLogMu);
    path = errorLogPath;
  }
  std::string used = code.empty() ? std::string(kUnexpected) : std::string(code);
  if (path.empty()) return used;
  std::string flat(detail);
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  std::string line = localTimestamp() + " [pid=" + std::to_string(processId()) + "] [" + used + "] [" +
                     std::string(context) + "] " + Mask(flat) + "\n";
  appendToFile(path, line);
  return used;
}

std::string Mask(std::string_view text) {
  const MaskPatterns& p = maskPatterns();
  std::string s(text);
  RE2::GlobalReplace(&s, p.serial, "XXXX-XXXX-XXXX-****");
  RE2::GlobalReplace(&s, p.credential, R"(\1=[REDACTED])");
  RE2::GlobalReplace(&s, p.hex, "[REDACTED_HEX]");
  return s;
}

std::string UserText(std::string_view code) {
  const char* msg = catalogMessage(code);
  if (msg == nullptr) msg = catalogMessage(kUnexpected);
  return std::string(code) + ": " + msg;
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::string localTimestamp(bool millis) {
  auto now = std::chrono::system_clock::now();
  std::tm tm = localTime(std::chrono::system_clock::to_time_t(now));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf);
  if (millis) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    out += frac;
  }
  return out;
}

int processId() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

bool appendToFile(const std::string& path, std::string_view bytes) {
#ifdef _WIN32
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == bytes.size();
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  return n == static_cast<ssize_t>(bytes.size());
#endif
}

std::filesystem::path pathFromUTF8(std::string_view s) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

bool makeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::path p = pathFromUTF8(path);
#ifdef _WIN32
  std::filesystem::create_directories(p, ec);
#else
  // create_directories would use 0777 & ~umask; the program's folders are 0755.
  std::filesystem::path partial;
  for (const auto& part : p) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) break;
  }
#endif
  return std::filesystem::is_directory(p, ec);
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
#ifdef _WIN32
  constexpr char sep = '\\';
  bool hasSep = a.back() == '\\' || a.back() == '/';
#else
  constexpr char sep = '/';
  bool hasSep = a.back() == '/';
#endif
  std::string out(a);
  if (!hasSep) out += sep;
  out += b;
  return out;
}

}  // namespace apperr
