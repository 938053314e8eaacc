/*
 * Checks how log text is shortened and hidden for display, and how a logged line reaches both the
 * memory list and the file. The ScrubUI and PathPattern cases work on plain strings, while the
 * AppLog cases first point the log at a fresh scratch folder. The line list and its counter belong
 * to the whole process and initAppLog does not clear them, so the cases compare counter
 * differences or look at the newest lines.
 */
#include "apperr/applog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "apperr/codes.h"
#include "enricher/testing/scratch_dir.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace apperr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kEllipsis = "\xE2\x80\xA6";

using TempDir = enricher::testing::ScratchDir;
using enricher::testing::slurp;

// Binary mode keeps the size at exactly n bytes. The parent folder must already exist.
void writeBytes(const fs::path& p, size_t n) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(n, 'x');
}

TEST(ScrubUI, HidesPathsCutsLinesAndLength) {
  // The last two rows fix the length limit: 400 bytes pass unchanged, while 500 are cut to 400 and
  // the three-byte ellipsis is added on top, giving 403.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Loaded C:\\Users\\Public\\list.csv now", "Loaded " + kEllipsis + " now"},
      {"from d:\\x \"quoted\"", "from " + kEllipsis + " \"quoted\""},
      {"share \\\\server\\share\\f.txt|next", "share " + kEllipsis + "|next"},
      {"read /var/data/input.txt ok", "read " + kEllipsis + " ok"},
      {"single /input stays", "single /input stays"},
      {"first line\nsecond /a/b", "first line"},
      {"first\r\nsecond", "first"},
      {std::string(500, 'a'), std::string(400, 'a') + kEllipsis},
      {std::string(400, 'a'), std::string(400, 'a')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scrubUI(c.in), c.want) << c.in;
  }
}

TEST(ScrubUI, LengthCutKeepsWholeCharacters) {
  // 399 bytes, then a three-byte character across the 400-byte mark.
  std::string in = std::string(399, 'a') + "\xE2\x82\xAC" + "tail";
  // Byte 400 is the continuation byte 0x82, so the cut steps back one to 399, where the character
  // starts, and drops it whole.
  EXPECT_EQ(scrubUI(in), std::string(399, 'a') + kEllipsis);
  // Bytes that are not UTF-8 at all are cut at exactly 400.
  std::string raw(500, '\x80');
  // The cut steps back over at most three continuation bytes; here all of them are, so it falls
  // back to the plain limit.
  EXPECT_EQ(scrubUI(raw), std::string(400, '\x80') + kEllipsis);
}

TEST(PathPattern, MatchesEveryByte) {
  // A Latin-1 byte inside a path must not end the match early.
  std::string s = "at C:\\caf\xE9\\list.csv";
  re2::RE2::GlobalReplace(&s, pathPattern(), "<p>");
  EXPECT_EQ(s, "at <p>");
}

TEST(AppLog, DisplayAndFileLines) {
  TempDir dir;
  initAppLog(dir.str());
  uint64_t before = logVersion();
  // The display line ends at the line feed, so the password part can only appear in the file,
  // where masking has replaced its value up to the next space.
  appLog("info", "Loaded C:\\Users\\Public\\list.csv\nsecond line password: hunter2 x");

  std::vector<std::string> lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(logVersion(), before + 1);
  EXPECT_TRUE(RE2::FullMatch(lines.back(), R"(\d\d:\d\d:\d\d  INFO  Loaded )" + RE2::QuoteMeta(kEllipsis)))
      << lines.back();

  std::string file = slurp(dir / "logs" / "gleanwright.log");
  std::string stamp, pid;
  ASSERT_TRUE(RE2::FullMatch(file,
                             R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \[pid=(\d+)\] \[info\] )"
                             R"(Loaded C:\\Users\\Public\\list\.csv\nsecond line password=\[REDACTED\] x\n)",
                             &stamp, &pid))
      << file;
  EXPECT_EQ(pid, std::to_string(platform::ProcessId()));
  // One instant for both lines.
  EXPECT_EQ(stamp.substr(11), lines.back().substr(0, 8));
}

TEST(AppLog, KeepsNewestThousandLines) {
  TempDir dir;
  initAppLog(dir.str());
  uint64_t before = logVersion();
  for (int i = 1; i <= 1001; ++i) appLog("INFO", "line " + std::to_string(i));
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(logVersion(), before + 1001);
  EXPECT_THAT(lines.front(), ::testing::EndsWith("  line 2"));
  EXPECT_THAT(lines.back(), ::testing::EndsWith("  line 1001"));
}

TEST(AppLog, RotatesOnlyAboveFourMiB) {
  constexpr size_t kLimit = 4 * 1024 * 1024;
  for (size_t size : {kLimit, kLimit + 1}) {
    TempDir dir;
    fs::create_directories(dir / "logs");
    writeBytes(dir / "logs" / "gleanwright.log", size);
    // The 10 bytes serve as a marker: they survive when nothing is rotated and give way to the big
    // file otherwise.
    writeBytes(dir / "logs" / "gleanwright.log.1", 10);  // an older rotation is replaced
    initAppLog(dir.str());
    // After a rename this line starts a new small file; without one it grows the existing file
    // past the limit.
    appLog("INFO", "after start");
    uintmax_t current = fs::file_size(dir / "logs" / "gleanwright.log");
    uintmax_t old = fs::file_size(dir / "logs" / "gleanwright.log.1");
    if (size == kLimit) {
      EXPECT_GT(current, kLimit) << "not rotated at exactly 4 MiB";
      EXPECT_EQ(old, 10u);
    } else {
      EXPECT_LT(current, 1000u);
      EXPECT_EQ(old, size);
    }
  }
}

TEST(AppLog, WorksInMemoryWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A file where the logs folder should be.
  writeBytes(dir / "logs", 1);
  // Creating the folder fails on the plain file, so the log path is left empty and appLog stops
  // after the memory list.
  initAppLog(dir.str());
  appLog("ERROR", "memory only");
  EXPECT_THAT(logLines().back(), ::testing::EndsWith("  ERROR  memory only"));
  EXPECT_EQ(fs::file_size(dir / "logs"), 1u);
}

}  // namespace
}  // namespace apperr
