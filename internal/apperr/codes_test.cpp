/*
 * Checks secret masking, the sentences given for error codes, and the log lines a report leaves on
 * disk. Mask and UserText are compared with exact strings, while the report test writes a real log
 * under the temporary directory and reads it back. The log path outlives a call, so that test
 * needs a process in which InitLog has not run yet.
 */
#include "apperr/codes.h"
#include "platform/fs.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace apperr {
namespace {

// A label keeps its spelling, while the separator and the blanks around it become one "=":
// "api_key = x1;y" gives "api_key=[REDACTED];y", the value ending at the semicolon. Bytes that are
// not valid UTF-8 pass through unchanged.
TEST(Mask, Rules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"key ABCD-1234-EFGH-5678 used", "key XXXX-XXXX-XXXX-**** used"},
      {"key abcd-1234-efgh-5678 used", "key abcd-1234-efgh-5678 used"},
      {"Password: hunter2 rest", "Password=[REDACTED] rest"},
      {"TOKEN=abc,def", "TOKEN=[REDACTED],def"},
      {"api_key = x1;y", "api_key=[REDACTED];y"},
      {"Authorization:Bearer abc", "Authorization=[REDACTED] abc"},
      {"h 0123456789abcdef0123456789abcde", "h 0123456789abcdef0123456789abcde"},  // 31 digits
      {"h 0123456789abcdef0123456789abcdef", "h [REDACTED_HEX]"},
      {"h 0123456789abcdef0123456789abcdefZ", "h 0123456789abcdef0123456789abcdefZ"},
      {"nothing here", "nothing here"},
      {"bytes \xE9\xFF token=\xE9x tail", "bytes \xE9\xFF token=[REDACTED] tail"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mask(c.in), c.want) << c.in;
}

TEST(UserText, KnownAndUnknown) {
  EXPECT_EQ(UserText("GW-E303"), "GW-E303: Could not write an export file. Check disk space and folder permissions.");
  EXPECT_EQ(UserText("GW-E999"), "GW-E999: An unexpected error occurred.");
  EXPECT_EQ(UserText("GW-E301"), "GW-E301: No valid domains or URLs were found in the input.");
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Report, WritesMaskedLinesAndKeepsPathOnEmptyInit) {
  EXPECT_EQ(Report("GW-E102", "before init", "watchdog"), "GW-E102");  // dropped silently

  const std::filesystem::path root =
      std::filesystem::path(testing::TempDir()) / ("apperr_report_" + std::to_string(platform::ProcessId()));
  // The destructor also runs when the ASSERT below returns early, and the error_code overload
  // keeps a failed removal from throwing.
  struct RemoveAll {
    std::filesystem::path p;
    ~RemoveAll() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } cleanup{root};
  std::string dir = platform::JoinPath(platform::JoinPath(root.string(), "logs"), "deeper");
  InitLog(dir);
  InitLog("");  // keeps the earlier path
  // An empty code is logged and returned as GW-E901. Line feeds become blanks, so one report stays
  // one line; the carriage return is kept.
  EXPECT_EQ(Report("", "line one\nline two\r\nsecret=abc more", "ctx"), "GW-E901");
  EXPECT_EQ(Report("GW-E303", "disk full", "export-final"), "GW-E303");

  std::string log = readAll(platform::JoinPath(dir, "gleanwright.log"));
  std::istringstream lines(log);
  std::string l1, l2;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::string pid = "[pid=" + std::to_string(platform::ProcessId()) + "]";
  EXPECT_NE(l1.find(pid + " [GW-E901] [ctx] line one line two\r secret=[REDACTED] more"), std::string::npos) << l1;
  EXPECT_NE(l2.find(" [GW-E303] [export-final] disk full"), std::string::npos) << l2;
  // The checks below read up to index 19, so a shorter line must end the test here.
  ASSERT_GE(l1.size(), 20u);
  EXPECT_EQ(l1[4], '-');
  EXPECT_EQ(l1[10], ' ');
  EXPECT_EQ(l1[13], ':');
  EXPECT_EQ(l1[19], ' ');
}

}  // namespace
}  // namespace apperr
