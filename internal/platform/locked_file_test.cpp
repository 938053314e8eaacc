/*
 * Takes one file through a whole life: refused while missing, created and written, refused to
 * others while held, then reopened, cut and extended. The steps build on each other, since each
 * uses the content or lock left by the one before.
 */
#include "platform/locked_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"

namespace platform {
namespace {

using Error = LockedFile::OpenError;

std::string slurp(const std::string& path) {
  std::string data;
  EXPECT_TRUE(ReadFile(path, 1 << 20, &data).ok());
  return data;
}

TEST(LockedFile, HoldsItsFileAgainstASecondHolder) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("gw_locked_file_" + std::to_string(ProcessId()));
  // A folder left by an earlier run with the same process id would make the creation below fail.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = UTF8FromPath(dir / "f\xC3\xA9.jsonl");  // a name beyond ASCII
  Error error;
  std::string detail;

  EXPECT_FALSE(LockedFile::Open(path, false, &error, &detail));
  EXPECT_EQ(error, Error::kMissing);
  EXPECT_NE(detail.find("open "), std::string::npos) << detail;

  auto first = LockedFile::Open(path, true, &error, &detail);
  ASSERT_TRUE(first) << detail;
  EXPECT_EQ(error, Error::kNone);
  EXPECT_EQ(first->Write("line one\nline two\n"), "");
  EXPECT_EQ(first->Sync(), "");

  struct Case {
    const char* name;
    bool create;
    Error want;
  } refused[] = {
      {"a second open of a held file", false, Error::kLocked},
      {"creating a file that exists", true, Error::kIO},
  };
  // Both run while first still holds the lock; creating fails because the file exists, not because
  // it is locked.
  for (const auto& c : refused) {
    EXPECT_FALSE(LockedFile::Open(path, c.create, &error, &detail)) << c.name;
    EXPECT_EQ(error, c.want) << c.name << ": " << detail;
  }
  EXPECT_EQ(slurp(path), "line one\nline two\n");  // other readers still see it
  // Destroying the holder releases the lock, without which the next Open would report kLocked.
  first.reset();

  auto again = LockedFile::Open(path, false, &error, &detail);
  ASSERT_TRUE(again) << detail;
  std::string text;
  EXPECT_EQ(again->ReadAll(&text), "");
  EXPECT_EQ(text, "line one\nline two\n");
  // "line one\n" is 9 bytes, so the cut drops just the second line and the next write starts in
  // its place.
  EXPECT_EQ(again->Truncate(9), "");
  EXPECT_EQ(again->Write("line 2\n"), "");
  // Reads from the start although the write position is at the end, and replaces the old content
  // of text.
  EXPECT_EQ(again->ReadAll(&text), "");
  EXPECT_EQ(text, "line one\nline 2\n");
  again.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform
