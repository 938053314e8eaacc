#include "apperr/applog.h"

#include <re2/re2.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "apperr/codes.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace apperr {
namespace {

constexpr size_t kMaxLines = 1000;
constexpr size_t kDisplayBytes = 400;
constexpr uint64_t kRotateBytes = 4ull * 1024 * 1024;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Never destroyed: threads that are not joined may log while the process exits.
struct Log {
  std::mutex mu;  // logMu
  std::vector<std::string> buffer;
  uint64_t seq = 0;
  std::string path;
};
Log& state() {
  static Log* log = new Log;
  return *log;
}

// Both lines of one record show the same instant.
struct Stamp {
  std::string clock;  // HH:MM:SS
  std::string full;   // YYYY-MM-DD HH:MM:SS
};

Stamp stampNow() {
  std::tm tm = platform::LocalTime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  char clock[16];
  char full[32];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  std::strftime(full, sizeof full, "%Y-%m-%d %H:%M:%S", &tm);
  return {clock, full};
}

// Length of the longest prefix of s no longer than n bytes that does not end inside a
// UTF-8 sequence.
size_t utf8Prefix(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // A UTF-8 character has at most three continuation bytes; more means the text is not
  // UTF-8 there, and the plain byte cut is as good as any.
  for (size_t back = 0; back <= 3 && back < n; ++back) {
    if (!continuation(n - back)) return n - back;
  }
  return n;
}

}  // namespace

const re2::RE2& pathPattern() {
  static const re2::RE2 pattern(R"((?i)([a-z]:\\|\\\\)[^\s"'<>|]*|(/[^\s/"']+){2,})", [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }());
  return pattern;
}

bool rotateLogFile(const std::string& path, uint64_t limit) {
  std::error_code ec;
  std::filesystem::path p = platform::PathFromUTF8(path);
  uint64_t size = std::filesystem::file_size(p, ec);
  if (ec || size <= limit) return false;
  return platform::RenameOver(path, path + ".1").empty();
}

void initAppLog(const std::string& exeDir) {
  std::string folder = platform::JoinPath(exeDir, "logs");
  std::string path;
  if (platform::MakeDirs(folder).empty()) {
    path = platform::JoinPath(folder, "gleanwright.log");
    rotateLogFile(path, kRotateBytes);
  }
  std::lock_guard<std::mutex> lock(state().mu);
  state().path = path;
}

std::string scrubUI(std::string_view text) {
  size_t eol = text.find_first_of("\r\n");
  std::string s(text.substr(0, eol));
  re2::RE2::GlobalReplace(&s, pathPattern(), kEllipsis);
  if (s.size() > kDisplayBytes) {
    s.resize(utf8Prefix(s, kDisplayBytes));
    s += kEllipsis;
  }
  return s;
}

void appLog(std::string_view level, std::string_view text) {
  Stamp when = stampNow();
  std::string masked = apperr::Mask(text);
  std::string upper(level);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string display = when.clock + "  " + upper + "  " + scrubUI(masked);

  std::string path;
  {
    Log& log = state();
    std::lock_guard<std::mutex> lock(log.mu);
    log.buffer.push_back(std::move(display));
    if (log.buffer.size() > kMaxLines) {
      log.buffer.erase(log.buffer.begin(), log.buffer.end() - kMaxLines);
    }
    ++log.seq;
    path = log.path;
  }
  if (path.empty()) return;
  std::string line = when.full + " [pid=" + std::to_string(platform::ProcessId()) + "] [" + std::string(level) +
                     "] " + masked + "\n";
  platform::AppendFile(path, line);
}

std::vector<std::string> logLines() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().buffer;
}

uint64_t logVersion() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().seq;
}

}  // namespace apperr
