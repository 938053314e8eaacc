#include "enricher/model/settings.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "apperr/codes.h"
#include "enricher/run/output.h"
#include "enricher/text/text.h"
#include "platform/process.h"

namespace enricher {

namespace {

using json = nlohmann::json;

// A JSON integer that fits 64 bits; floats, strings and overflowing numbers
// are not integers here, so the field keeps its default.
bool readInt(const json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    *out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

// Ranges are applied to the 64-bit value before it is narrowed, so a huge
// number in the file is clamped rather than wrapped.
int clampPages(int64_t v) {
  return v < kPagesRange.min ? 4 : v > kPagesRange.max ? static_cast<int>(kPagesRange.max) : static_cast<int>(v);
}
int clampTimeout(int64_t v) {
  return v < kTimeoutRange.min ? 12 : v > kTimeoutRange.max ? static_cast<int>(kTimeoutRange.max) : static_cast<int>(v);
}
int clampCPU(int64_t v) { return (v < kCPULimitRange.min || v > kCPULimitRange.max) ? 0 : static_cast<int>(v); }

void appendJSONString(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  auto unicodeEscape = [&out](unsigned cp) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
  };
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '<': case '>': case '&': unicodeEscape(c); continue;
      default: break;
    }
    if (c < 0x20) {
      unicodeEscape(c);
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; escape them like the
    // HTML-significant characters so the file is safe to embed anywhere.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      unicodeEscape(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Invalid UTF-8 would make the whole file unreadable on the next load.
    size_t n;
    if (decodeRune(s, i, &n) == 0xFFFD && n == 1) {
      out.append("\\ufffd");
      continue;
    }
    out.append(s, i, n);
    i += n - 1;
  }
  out.push_back('"');
}

// A settings file is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxSettingsFileBytes = size_t{1} << 20;
// The file is one flat object; deeper nesting is not a settings file, and a
// megabyte of "[" would cost the parser a node per byte.
constexpr int kMaxSettingsDepth = 16;

// Whether the arrays and objects of a JSON text nest at most maxDepth deep
// (brackets inside strings do not count).
bool nestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// An unset variable and an empty one both mean "not given".
std::string getEnv(const char* name) { return platform::GetEnv(name).value_or(std::string()); }

}  // namespace

Settings DefaultSettings() { return Settings{}; }

Settings LoadSettings(const std::string& dataDir, const std::string& defaultOutputDir) {
  Settings s = DefaultSettings();
  s.OutputDir = defaultOutputDir;

  const std::string path = joinPath(dataDir, kSettingsFileName);
  std::string text;
  if (std::string err = readWholeFile(path, &text, kMaxSettingsFileBytes); !err.empty()) {
    // A missing file is the first start; anything else in its place (a pipe,
    // a device, a file of megabytes, no access) is worth a line in the log.
    std::error_code ec;
    const std::filesystem::path p(std::u8string(path.begin(), path.end()));
    if (std::filesystem::symlink_status(p, ec).type() !=
        std::filesystem::file_type::not_found) {
      apperr::Report(apperr::kRecovered, err + "; default settings used", "load-settings");
    }
  } else if (!nestingWithin(text, kMaxSettingsDepth)) {
    apperr::Report(apperr::kRecovered, "settings.json nests too deep; default settings used",
                   "load-settings");
  } else {
    json doc;
    try {
      doc = json::parse(repairUTF8(text), nullptr, /*allow_exceptions=*/false);
    } catch (const std::exception&) {
      // Only running out of memory throws here; loading never fails.
      doc = json();
    }
    if (doc.is_object()) {
      int64_t v;
      if (readInt(doc, "workers", &v)) s.Workers = v;
      if (readInt(doc, "max_pages", &v)) s.MaxPages = clampPages(v);
      if (readInt(doc, "timeout_sec", &v)) s.TimeoutSec = clampTimeout(v);
      if (readInt(doc, "cpu_limit_pct", &v)) s.CPULimitPct = clampCPU(v);
      if (auto it = doc.find("retry_on_429"); it != doc.end() && it->is_boolean()) {
        s.RetryOn429 = it->get<bool>();
      }
      if (auto it = doc.find("output_dir"); it != doc.end() && it->is_string()) {
        s.OutputDir = it->get<std::string>();
      }
      if (auto it = doc.find("theme"); it != doc.end() && it->is_string()) {
        s.Theme = it->get<std::string>();
      }
    }
  }

  if (s.Workers < 1) s.Workers = 8;
  if (s.OutputDir.empty()) s.OutputDir = defaultOutputDir;
  if (s.Theme != "dark" && s.Theme != "light") s.Theme = "light";
  return s;
}

std::string EncodeSettings(const Settings& in) {
  const int64_t workers = in.Workers < 1 ? 8 : in.Workers;
  std::string out = "{\n";
  out.append("  \"workers\": ").append(std::to_string(workers)).append(",\n");
  out.append("  \"max_pages\": ").append(std::to_string(in.MaxPages)).append(",\n");
  out.append("  \"timeout_sec\": ").append(std::to_string(in.TimeoutSec)).append(",\n");
  out.append("  \"cpu_limit_pct\": ").append(std::to_string(in.CPULimitPct)).append(",\n");
  out.append("  \"retry_on_429\": ").append(in.RetryOn429 ? "true" : "false").append(",\n");
  out.append("  \"output_dir\": ");
  appendJSONString(out, in.OutputDir);
  out.append(",\n  \"theme\": ");
  appendJSONString(out, in.Theme);
  out.append("\n}");
  return out;
}

std::string SaveSettings(const std::string& dataDir, const Settings& s) {
  return atomicWriteFile(joinPath(dataDir, kSettingsFileName), EncodeSettings(s));
}

std::string DataDir() {
  if (std::string dir = getEnv("GLEANWRIGHT_DATA_DIR"); !dir.empty()) return dir;
  if (std::string appData = getEnv("APPDATA"); !appData.empty()) {
    return joinPath(appData, kProductFolder);
  }
#ifdef _WIN32
  std::string home = getEnv("USERPROFILE");
#else
  std::string home = getEnv("HOME");
#endif
  return joinPath(joinPath(home, ".config"), kProductFolder);
}

}  // namespace enricher
