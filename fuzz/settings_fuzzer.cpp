// Settings: "settings.json" is read from a folder only, so each input is
// written there as the file (a folder in /dev/shm when it exists, made once
// per process) and loaded.
//
// Properties: every field is within its range; the text EncodeSettings
// writes is strict JSON; loading that text gives the same record again.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "enricher/model/settings.h"
#include "fuzz_check.h"

using fuzzcheck::show;

namespace {

constexpr const char* kDefaultOutput = "/fuzz/results";

// Made on first use and never destroyed, so the exit handler that removes
// it can still read its name.
const std::string& dataDir() {
  static const std::string* dir = [] {
    std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/gw-settings-fuzz-XXXXXX");
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    auto* d = new std::string(tmpl);
    std::atexit([] {
      std::remove((dataDir() + "/" + enricher::kSettingsFileName).c_str());
      rmdir(dataDir().c_str());
    });
    return d;
  }();
  return *dir;
}

void writeFile(std::string_view text) {
  std::ofstream f(dataDir() + "/" + enricher::kSettingsFileName, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!f) {
    std::perror("write settings.json");
    std::abort();
  }
}

std::string describe(const enricher::Settings& s) { return enricher::EncodeSettings(s); }

void checkRanges(const enricher::Settings& s, std::string_view from) {
  const std::string where = "from " + show(from) + "\n" + describe(s);
  FUZZ_CHECK(s.Workers >= 1, "workers below 1", where);
  FUZZ_CHECK(s.MaxPages >= 1 && s.MaxPages <= 12, "max_pages out of range", where);
  FUZZ_CHECK(s.TimeoutSec >= 3 && s.TimeoutSec <= 60, "timeout_sec out of range", where);
  FUZZ_CHECK(s.CPULimitPct >= 0 && s.CPULimitPct <= 95, "cpu_limit_pct out of range", where);
  FUZZ_CHECK(!s.OutputDir.empty(), "empty output_dir", where);
  FUZZ_CHECK(s.Theme == "light" || s.Theme == "dark", "unknown theme", where);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  writeFile(text);
  const enricher::Settings loaded = enricher::LoadSettings(dataDir(), kDefaultOutput);
  checkRanges(loaded, text);

  const std::string encoded = enricher::EncodeSettings(loaded);
  nlohmann::json doc = nlohmann::json::parse(encoded, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(doc.is_object() && doc.size() == 7, "the encoded settings are not a JSON object of 7 keys",
             show(encoded));
  FUZZ_CHECK(!encoded.ends_with('\n'), "a line feed after the closing brace", show(encoded));

  writeFile(encoded);
  const enricher::Settings again = enricher::LoadSettings(dataDir(), kDefaultOutput);
  FUZZ_CHECK(again == loaded, "saved settings load as other settings",
             "from " + show(text) + "\nsaved " + show(encoded) + "\nloaded " + show(describe(again)));
  return 0;
}
