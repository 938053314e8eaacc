// The parts of process.h that are the same on every platform.
#include "platform/process.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace platform {

std::string LocalTimestamp(bool millis) {
  const auto now = std::chrono::system_clock::now();
  // Seconds and milliseconds come from this one clock reading, so the two parts cannot straddle a
  // second boundary.
  std::string out = FormatTime(LocalTime(std::chrono::system_clock::to_time_t(now)), "%Y-%m-%d %H:%M:%S");
  if (millis) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    out += frac;
  }
  return out;
}

std::string FormatTime(const std::tm& tm, const char* fmt) {
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  // strftime returns 0 when the text and its NUL do not fit, which gives an empty string here.
  return std::string(buf, n);
}

bool SleepFor(std::stop_token token, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(m);
  // The predicate stays false, so a spurious wake-up resumes waiting; only the timeout or the
  // token ends it.
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

}  // namespace platform
