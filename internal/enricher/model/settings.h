#ifndef GLEANWRIGHT_ENRICHER_MODEL_SETTINGS_H_
#define GLEANWRIGHT_ENRICHER_MODEL_SETTINGS_H_

// The user's defaults, kept as "settings.json" in a per-user data folder.
//
// The functions keep no state; they may be called from any thread, but the
// program's one in-memory copy belongs to its UI thread. Saving replaces the
// file whole, so another instance never reads a partial file.

#include <cstdint>
#include <string>

namespace enricher {

inline constexpr const char* kSettingsFileName = "settings.json";
inline constexpr const char* kProductFolder = "Orrinvale Gleanwright";

// A plain value. Field order is the key order of the file.
struct Settings {
  int64_t Workers = 8;      // "workers": concurrent workers of a run
  int MaxPages = 4;         // "max_pages": pages per domain, home page included
  int TimeoutSec = 12;      // "timeout_sec": one HTTP request's limit
  int CPULimitPct = 0;      // "cpu_limit_pct": worker pacing; 0 is off
  bool RetryOn429 = true;   // "retry_on_429": retry 429, 502, 503 and 504
  std::string OutputDir;    // "output_dir": where run folders are made
  std::string Theme = "light";  // "theme": "light" or "dark"

  bool operator==(const Settings&) const = default;
};

// The ranges of the numeric settings. The Settings page, the Home page's
// fields and the runner's options pull a value into its range; the settings
// file's reader replaces a number below the range with the default.
struct SettingRange {
  int64_t min, max;
};
inline constexpr SettingRange kWorkersRange{1, 100000};
inline constexpr SettingRange kPagesRange{1, 12};
inline constexpr SettingRange kTimeoutRange{3, 60};
inline constexpr SettingRange kCPULimitRange{0, 95};

// Returns the defaults, with an empty OutputDir.
Settings DefaultSettings();

// Reads "settings.json" in dataDir over the defaults (OutputDir defaulting to
// defaultOutputDir) and pulls every field back into its range. Never fails: a
// missing, unreadable or damaged file gives the defaults, a value of the wrong
// type keeps its field's default, and unknown keys are ignored. Bytes that are
// not UTF-8 are read as U+FFFD.
Settings LoadSettings(const std::string& dataDir, const std::string& defaultOutputDir);

// The exact text SaveSettings writes: the seven keys in order, two-space
// indent, "<", ">" and "&" escaped as \u003c, \u003e and \u0026, and no line
// feed after the closing brace. A Workers below 1 is written as 8.
std::string EncodeSettings(const Settings& s);

// Writes s to "settings.json" in dataDir (creating the folder) through
// atomicWriteFile. Returns "" on success, else the error's text; the old file
// is then left intact.
std::string SaveSettings(const std::string& dataDir, const Settings& s);

// The data folder: GLEANWRIGHT_DATA_DIR when set and not empty; else APPDATA
// joined with the product folder; else an absolute XDG_CONFIG_HOME joined with
// the product folder; else the home folder joined with ".config" and the
// product folder (a relative path when no home folder is known).
// Resolved on every call; the folder is not created.
std::string DataDir();

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_MODEL_SETTINGS_H_
