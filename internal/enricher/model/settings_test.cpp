#include "enricher/model/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "apperr/codes.h"
#include "enricher/run/output.h"
#include "enricher/testing/scratch_dir.h"

namespace enricher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using enricher::testing::ScratchDir;
using enricher::testing::slurp;

const char kResults[] = "/opt/gleanwright/results";

Settings loadText(const std::string& text) {
  ScratchDir scratch("load");
  std::string dir = scratch.str();
  std::ofstream(fs::path(dir) / "settings.json", std::ios::binary) << text;
  return LoadSettings(dir, kResults);
}

TEST(LoadSettings, MissingFileGivesDefaults) {
  ScratchDir scratch("missing");
  Settings s = LoadSettings(scratch.str(), kResults);
  Settings want;
  want.OutputDir = kResults;
  EXPECT_EQ(s, want);
  EXPECT_EQ(s.Workers, 8);
  EXPECT_EQ(s.MaxPages, 4);
  EXPECT_EQ(s.TimeoutSec, 12);
  EXPECT_EQ(s.CPULimitPct, 0);
  EXPECT_TRUE(s.RetryOn429);
  EXPECT_EQ(s.Theme, "light");
  EXPECT_EQ(LoadSettings(scratch.str() + "/no/such/folder", kResults), want);
}

TEST(LoadSettings, PullsValuesIntoRange) {
  struct Case {
    std::string json;
    Settings (*expect)();
  };
  auto with = [](auto edit) {
    Settings s;
    s.OutputDir = kResults;
    edit(s);
    return s;
  };
  struct Row {
    std::string json;
    Settings want;
  } rows[] = {
      {R"({"timeout_sec": 2})", with([](Settings&) {})},
      {R"({"timeout_sec": 3})", with([](Settings& s) { s.TimeoutSec = 3; })},
      {R"({"timeout_sec": 61})", with([](Settings& s) { s.TimeoutSec = 60; })},
      {R"({"max_pages": 0})", with([](Settings&) {})},
      {R"({"max_pages": 13})", with([](Settings& s) { s.MaxPages = 12; })},
      {R"({"max_pages": 99999999999})", with([](Settings& s) { s.MaxPages = 12; })},
      {R"({"workers": 0})", with([](Settings&) {})},
      {R"({"workers": -4})", with([](Settings&) {})},
      {R"({"workers": 500})", with([](Settings& s) { s.Workers = 500; })},
      {R"({"workers": 10000000000})", with([](Settings& s) { s.Workers = 10000000000; })},
      {R"({"cpu_limit_pct": 5})", with([](Settings& s) { s.CPULimitPct = 5; })},
      {R"({"cpu_limit_pct": 95})", with([](Settings& s) { s.CPULimitPct = 95; })},
      {R"({"cpu_limit_pct": -1})", with([](Settings&) {})},
      {R"({"cpu_limit_pct": 96})", with([](Settings&) {})},
      {R"({"theme": "Dark"})", with([](Settings&) {})},
      {R"({"theme": "dark"})", with([](Settings& s) { s.Theme = "dark"; })},
      {R"({"output_dir": ""})", with([](Settings&) {})},
      {R"({"output_dir": "D:\\out <1>"})", with([](Settings& s) { s.OutputDir = "D:\\out <1>"; })},
      {R"({"retry_on_429": false})", with([](Settings& s) { s.RetryOn429 = false; })},
      // A value of the wrong type keeps its default; the other keys still load.
      {R"({"workers": "12", "max_pages": 6, "retry_on_429": 0, "timeout_sec": 7.5})",
       with([](Settings& s) { s.MaxPages = 6; })},
      {R"({"unknown": [1, 2], "max_pages": 5})", with([](Settings& s) { s.MaxPages = 5; })},
      // A path typed in a legacy code page: the byte becomes U+FFFD, nothing else is lost.
      {"{\"max_pages\": 6, \"output_dir\": \"D:\\\\Donn\xE9" "es\"}",
       with([](Settings& s) {
         s.MaxPages = 6;
         s.OutputDir = "D:\\Donn\xEF\xBF\xBD" "es";
       })},
      {"{", with([](Settings&) {})},
      {R"({"max_pages": 5,)", with([](Settings&) {})},
      {"[1, 2]", with([](Settings&) {})},
      {"", with([](Settings&) {})},
  };
  for (const auto& r : rows) EXPECT_EQ(loadText(r.json), r.want) << r.json;
}

// Loading never fails and never waits: whatever stands in the file's place
// gives the defaults, and everything but a missing file leaves a line in the
// error log.
TEST(LoadSettings, WhatIsNotASettingsFileGivesDefaults) {
  ScratchDir logs("settings_log");
  apperr::InitLog(logs.str());
  auto reports = [&] {
    std::string log = slurp(logs.path() / "gleanwright.log");
    size_t n = 0;
    for (size_t at = log.find("[load-settings]"); at != std::string::npos;
         at = log.find("[load-settings]", at + 1)) {
      ++n;
    }
    return n;
  };
  Settings defaults;
  defaults.OutputDir = kResults;
  Settings six = defaults;
  six.MaxPages = 6;
  Settings bracketed = defaults;
  bracketed.OutputDir = std::string(40, '[');

  const std::string valid = R"({"max_pages": 6})";
  auto padded = [&](size_t size) { return valid + std::string(size - valid.size(), ' '); };
  auto writeText = [](std::string text) {
    return [text = std::move(text)](const fs::path& f) {
      std::ofstream(f, std::ios::binary) << text;
    };
  };
  std::string nestedObjects;
  for (int i = 0; i < 17; ++i) nestedObjects += "{\"a\": ";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    Settings want;
    bool logged;
  } cases[] = {
      {"padded to exactly 1 MiB", writeText(padded(1 << 20)), six, false},
      {"one byte over 1 MiB", writeText(padded((1 << 20) + 1)), defaults, true},
      {"30 MB of [", writeText(std::string(30 << 20, '[')), defaults, true},
      {"a megabyte of [ under the cap", writeText(std::string((1 << 20) - 1, '[')), defaults, true},
      {"objects nested 17 deep", writeText(nestedObjects + "1"), defaults, true},
      {"brackets inside a string", writeText(R"({"output_dir": ")" + std::string(40, '[') + "\"}"),
       bracketed, false},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, defaults, true},
#ifndef _WIN32
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, defaults, true},
      {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, defaults,
       true},
#endif
  };
  for (const auto& c : cases) {
    ScratchDir scratch("notsettings");
    const fs::path file = scratch.path() / "settings.json";
    c.make(file);
    const size_t before = reports();
    auto load = std::async(std::launch::async, [&] { return LoadSettings(scratch.str(), kResults); });
    if (load.wait_for(60s) != std::future_status::ready) {
#ifndef _WIN32
      // Let a load that waits on the FIFO go before failing.
      int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
#endif
      ADD_FAILURE() << c.name << ": loading waited";
    }
    EXPECT_EQ(load.get(), c.want) << c.name;
    EXPECT_EQ(reports() - before, c.logged ? 1u : 0u) << c.name;
  }
}

TEST(SaveSettings, FileFormatIsExact) {
  ScratchDir scratch("save");
  std::string dir = scratch.str() + "/made/on/save";
  Settings s;
  s.Workers = 0;  // written as 8; the caller's record stays as it is
  s.MaxPages = 6;
  s.TimeoutSec = 20;
  s.CPULimitPct = 50;
  s.RetryOn429 = false;
  s.OutputDir = "C:\\Users\\Ann & Bob\\<out>\t\"x\"";
  s.Theme = "dark";
  ASSERT_EQ(SaveSettings(dir, s), "");
  EXPECT_EQ(s.Workers, 0);
  EXPECT_EQ(slurp(fs::path(dir) / "settings.json"),
            "{\n"
            "  \"workers\": 8,\n"
            "  \"max_pages\": 6,\n"
            "  \"timeout_sec\": 20,\n"
            "  \"cpu_limit_pct\": 50,\n"
            "  \"retry_on_429\": false,\n"
            "  \"output_dir\": \"C:\\\\Users\\\\Ann \\u0026 Bob\\\\\\u003cout\\u003e\\t\\\"x\\\"\",\n"
            "  \"theme\": \"dark\"\n"
            "}");

  Settings back = LoadSettings(dir, kResults);
  s.Workers = 8;
  EXPECT_EQ(back, s);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(SaveSettings, InvalidUTF8StillLoadsBack) {
  ScratchDir scratch("utf8");
  std::string dir = scratch.str();
  Settings s;
  s.OutputDir = "/srv/caf\xE9";  // Latin-1 byte from a foreign file system
  ASSERT_EQ(SaveSettings(dir, s), "");
  EXPECT_EQ(LoadSettings(dir, kResults).OutputDir, "/srv/caf\xEF\xBF\xBD");
}

TEST(SaveSettings, AFailedSaveKeepsTheOldFile) {
  ScratchDir scratch("keep");
  std::string dir = scratch.str();
  Settings s;
  ASSERT_EQ(SaveSettings(dir, s), "");
  std::string before = slurp(fs::path(dir) / "settings.json");
  ScratchDir blockerDir("keep_blocker");
  fs::path blocker = fs::path(blockerDir.str()) / "file";
  std::ofstream(blocker) << "x";
  EXPECT_NE(SaveSettings((blocker / "sub").string(), s), "");
  EXPECT_EQ(slurp(fs::path(dir) / "settings.json"), before);
}

#ifndef _WIN32
// Restores the variables a test changes, so test order does not matter.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else unsetenv(names_[i].c_str());
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

TEST(DataDir, ResolutionOrder) {
  EnvGuard guard({"GLEANWRIGHT_DATA_DIR", "APPDATA", "XDG_CONFIG_HOME", "HOME"});
  setenv("GLEANWRIGHT_DATA_DIR", "/data/gw", 1);
  setenv("APPDATA", "/appdata", 1);
  setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(DataDir(), "/data/gw");
  setenv("GLEANWRIGHT_DATA_DIR", "", 1);
  EXPECT_EQ(DataDir(), "/appdata/Orrinvale Gleanwright");
  unsetenv("APPDATA");
  EXPECT_EQ(DataDir(), "/xdg/config/Orrinvale Gleanwright");
  setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
  EXPECT_EQ(DataDir(), "/home/ann/.config/Orrinvale Gleanwright");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(DataDir(), "/home/ann/.config/Orrinvale Gleanwright");
  unsetenv("HOME");
  EXPECT_EQ(DataDir(), ".config/Orrinvale Gleanwright");
}

TEST(DataDir, OverrideFolderHoldsTheFileDirectly) {
  EnvGuard guard({"GLEANWRIGHT_DATA_DIR"});
  ScratchDir scratch("env");
  std::string dir = scratch.str();
  setenv("GLEANWRIGHT_DATA_DIR", dir.c_str(), 1);
  Settings s;
  s.MaxPages = 9;
  ASSERT_EQ(SaveSettings(DataDir(), s), "");
  EXPECT_TRUE(fs::exists(fs::path(dir) / "settings.json"));
  EXPECT_EQ(LoadSettings(DataDir(), kResults).MaxPages, 9);
}
#endif

}  // namespace
}  // namespace enricher
