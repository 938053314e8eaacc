#include "enricher/model/settings.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "apperr/codes.h"
#include "enricher/text/json_string.h"
#include "enricher/text/text.h"
#include "platform/fs.h"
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

// The file is safe to embed anywhere, and invalid UTF-8 (which would make the
// whole file unreadable on the next load) is written as an escape.
constexpr JSONStringOptions kSettingsString{.embedSafe = true, .escapeReplacement = true};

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

  const std::string path = platform::JoinPath(dataDir, kSettingsFileName);
  std::string text;
  if (std::string err = platform::ReadWholeFile(path, &text, kMaxSettingsFileBytes); !err.empty()) {
    // A missing file is the first start; anything else in its place (a pipe,
    // a device, a file of megabytes, no access) is worth a line in the log.
    std::error_code ec;
    const std::filesystem::path p = platform::PathFromUTF8(path);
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
  appendJSONString(out, in.OutputDir, kSettingsString);
  out.append(",\n  \"theme\": ");
  appendJSONString(out, in.Theme, kSettingsString);
  out.append("\n}");
  return out;
}

std::string SaveSettings(const std::string& dataDir, const Settings& s) {
  return platform::AtomicWriteFile(platform::JoinPath(dataDir, kSettingsFileName), EncodeSettings(s));
}

std::string DataDir() {
  if (std::string dir = getEnv("GLEANWRIGHT_DATA_DIR"); !dir.empty()) return dir;
  if (std::string appData = getEnv("APPDATA"); !appData.empty()) {
    return platform::JoinPath(appData, kProductFolder);
  }
  // The XDG base directories: a relative XDG_CONFIG_HOME is invalid and ignored.
  if (std::string config = getEnv("XDG_CONFIG_HOME"); !config.empty() && config.front() == '/') {
    return platform::JoinPath(config, kProductFolder);
  }
  return platform::JoinPath(platform::JoinPath(platform::HomeFolder(), ".config"), kProductFolder);
}

}  // namespace enricher
