/*
 * Checks the platform layer against the real system: text conversion, files, process facts, time
 * and, on Windows, the heap. The file tests work in a Scratch folder of their own, which goes away
 * with the object, so they neither see each other's files nor leave any behind. Many of them start
 * the output string with old content or reuse it, so that a call that appends, or fails without
 * clearing it, shows up. Cases that need FIFOs, symlinks or devices are built only off Windows,
 * and the heap test only on it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/fs.h"
#include "platform/heap.h"
#include "platform/process.h"
#include "platform/utf16.h"

namespace platform {
namespace {

class Scratch {
 public:
  Scratch() {
    // The process id keeps test programs running side by side apart, and the counter keeps the
    // objects within one program apart.
    static int n = 0;
    dir_ = UTF8FromPath(std::filesystem::temp_directory_path() /
                        ("gw_platform_" + std::to_string(ProcessId()) + "_" + std::to_string(n++)));
    // An earlier process with the same id may have left a folder of this name. The folder is only
    // cleared here, not created: a test calls MakeDirs(dir()) or leaves the creation to the
    // function it checks.
    std::filesystem::remove_all(PathFromUTF8(dir_));
  }
  ~Scratch() {
    // The overload with an error code does not throw when removal fails, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(PathFromUTF8(dir_), ec);
  }
  std::string path(std::string_view name) const { return JoinPath(dir_, name); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

void writeRaw(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes can be read back as
  // soon as this returns.
  std::ofstream(PathFromUTF8(path), std::ios::binary) << bytes;
}

TEST(UTF16, ConvertsBothWaysAndReplacesWhatIsNotWellFormed) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    std::string back;  // UTF-8 after a round trip
  } cases[] = {
      {"", u"", ""},
      {"plain", u"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00E9 \u20AC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600", "\xF0\x9F\x98\x80"},        // a surrogate pair
      {"a\xE9z", u"a\uFFFDz", "a\xEF\xBF\xBDz"},                     // Latin-1 byte
      {"\xE2\x80", u"\uFFFD", "\xEF\xBF\xBD"},                      // cut at the end: one
      {"\xE2\x80z", u"\uFFFDz", "\xEF\xBF\xBDz"},                   // the good byte after it stays
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC0\xAF", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UTF16FromUTF8(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(UTF8FromUTF16(UTF16FromUTF8(c.utf8)), c.back) << c.utf8;
  }
  EXPECT_EQ(UTF8FromUTF16(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");  // lone high
  EXPECT_EQ(UTF8FromUTF16(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");         // lone low
}

TEST(FS, JoinPathAddsOneSeparator) {
#ifdef _WIN32
  EXPECT_EQ(JoinPath("C:\\data", "x.csv"), "C:\\data\\x.csv");
  EXPECT_EQ(JoinPath("C:\\", "x.csv"), "C:\\x.csv");
#else
  EXPECT_EQ(JoinPath("/data", "x.csv"), "/data/x.csv");
  EXPECT_EQ(JoinPath("/data/", "x.csv"), "/data/x.csv");
#endif
  // An empty folder must add no separator, or the relative name would turn into a path from the
  // root.
  EXPECT_EQ(JoinPath("", "x.csv"), "x.csv");
}

TEST(FS, MakeDirsCreatesParentsAndReportsAFileInTheWay) {
  Scratch s;
  const std::string deep = JoinPath(s.path("a"), "b");
  EXPECT_EQ(MakeDirs(deep), "");
  EXPECT_TRUE(std::filesystem::is_directory(PathFromUTF8(deep)));
  EXPECT_EQ(MakeDirs(deep), "");  // already there
  writeRaw(s.path("file"), "x");
  // The parent here is a regular file, so no folder can be made below it.
  EXPECT_NE(MakeDirs(JoinPath(s.path("file"), "sub")), "");
}

TEST(FS, ReadFileTakesRegularFilesWithinTheLimitOnly) {
  Scratch s;
  ASSERT_EQ(MakeDirs(s.dir()), "");
  writeRaw(s.path("ten"), "0123456789");
  std::string data = "stale";

  // The limit is inclusive: 10 bytes pass with a limit of 10 and are refused with 9.
  ReadResult r = ReadFile(s.path("ten"), 10, &data);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(data, "0123456789");

  r = ReadFile(s.path("ten"), 9, &data);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.tooLarge);
  EXPECT_EQ(data, "");

  // A missing file fails too, but tooLarge stays false, so a caller can tell the two refusals
  // apart.
  r = ReadFile(s.path("missing"), 100, &data);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.tooLarge);

  r = ReadFile(s.dir(), 100, &data);  // a folder
  EXPECT_FALSE(r.ok());
#ifndef _WIN32
  // Neither a FIFO without a writer nor an endless device may block or exhaust memory.
  ASSERT_EQ(::mkfifo(s.path("fifo").c_str(), 0644), 0);
  r = ReadFile(s.path("fifo"), 100, &data);
  EXPECT_FALSE(r.ok());
  r = ReadFile("/dev/zero", 100, &data);
  EXPECT_FALSE(r.ok());
#endif
}

// Only a regular file within the cap is read; anything else is refused at
// once (a FIFO without a writer would otherwise block, /dev/zero never ends).
TEST(FS, ReadWholeFileTakesOnlyRegularFilesWithinTheCapAndSaysWhy) {
  Scratch scratch;
  ASSERT_EQ(MakeDirs(scratch.dir()), "");
  const std::filesystem::path dir = PathFromUTF8(scratch.dir());
  std::ofstream(dir / "small", std::ios::binary) << "acme.com\n";
  // This file and the next lie on either side of the 1000-byte cap: 1000 bytes are read, 1001 are
  // refused.
  std::ofstream(dir / "exact", std::ios::binary) << std::string(1000, 'x');
  std::ofstream(dir / "over", std::ios::binary) << std::string(1001, 'x');
  std::ofstream(dir / "empty", std::ios::binary);
  std::filesystem::create_directory(dir / "folder");
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_symlink(dir / "small", dir / "link");
#endif
  // 256 MiB. With a cap this large, the FIFO and the device have to be refused for their kind and
  // not for their size.
  constexpr size_t kBig = size_t{256} << 20;
  struct Case {
    std::string name;
    size_t maxBytes;
    const char* want;   // the text read, or nullptr for a refusal
    const char* error;  // part of the refusal's text
  } cases[] = {
      {"small", 1000, "acme.com\n", nullptr},
      {"exact", 1000, nullptr, nullptr},
      {"over", 1000, nullptr, "more than the 1000 bytes"},
      {"empty", 1000, "", nullptr},
      {"folder", 1000, nullptr, "not a regular file"},
      {"missing", 1000, nullptr, "missing"},
#ifndef _WIN32
      {"fifo", kBig, nullptr, "not a regular file"},
      {"zero", kBig, nullptr, "not a regular file"},
      {"link", 1000, "acme.com\n", nullptr},
#endif
  };
  for (const auto& c : cases) {
    std::string data = "stale";
    std::string err = ReadWholeFile(UTF8FromPath(dir / c.name), &data, c.maxBytes);
    // This row has neither want nor error, since its text is built at run time. Without a branch
    // of its own it would be taken for a refusal and pass a null pointer to HasSubstr.
    if (c.name == "exact") {
      EXPECT_EQ(err, "") << c.name;
      EXPECT_EQ(data, std::string(1000, 'x')) << c.name;
    } else if (c.want != nullptr) {
      EXPECT_EQ(err, "") << c.name;
      EXPECT_EQ(data, c.want) << c.name;
    } else {
      EXPECT_THAT(err, ::testing::HasSubstr(c.error)) << c.name;
      // A refusal has to clear the old content as well.
      EXPECT_EQ(data, "") << c.name;
    }
  }
  EXPECT_EQ(TooLargeText("input", kBig), "read input: more than the 256 MiB it may have");
}

TEST(FS, ReadStreamStopsAtTheLimit) {
  Scratch s;
  ASSERT_EQ(MakeDirs(s.dir()), "");
  writeRaw(s.path("in"), std::string(200000, 'x'));
  std::string data;
  std::FILE* f = std::fopen(s.path("in").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ReadResult r = ReadStream(f, 200000, &data);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(data.size(), 200000u);
  // The first read used up the stream, so it goes back to the start before the second try, whose
  // limit is one byte short of the 200000 in the file.
  std::rewind(f);
  r = ReadStream(f, 199999, &data);
  EXPECT_TRUE(r.tooLarge);
  EXPECT_EQ(data, "");
  std::fclose(f);
}

TEST(FS, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  Scratch s;
  // The folder "out" does not exist yet, so the first write has to create it.
  const std::string target = JoinPath(s.path("out"), "file.csv");
  EXPECT_EQ(AtomicWriteFile(target, "first"), "");
  EXPECT_EQ(AtomicWriteFile(target, "second"), "");
  std::string data;
  ASSERT_TRUE(ReadFile(target, 100, &data).ok());
  EXPECT_EQ(data, "second");
  int entries = 0;
  // Counts whatever lies beside the target, so a temporary file left by either write would make
  // the count 2 or more.
  for (const auto& e : std::filesystem::directory_iterator(PathFromUTF8(s.path("out")))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  // A folder in the way of the target: an error, and the folder stays as it was.
  ASSERT_EQ(MakeDirs(s.path("blocked")), "");
  EXPECT_NE(AtomicWriteFile(s.path("blocked"), "x"), "");
  EXPECT_TRUE(std::filesystem::is_directory(PathFromUTF8(s.path("blocked"))));
}

TEST(FS, AtomicFileWriterShowsNothingUntilCommit) {
  Scratch s;
  const std::string target = s.path("big.csv");
  {
    AtomicFileWriter w(target);
    // Nothing has made the scratch folder in this test, so Open must do it.
    ASSERT_EQ(w.Open(), "");
    ASSERT_EQ(w.Write("part one, "), "");
    EXPECT_FALSE(std::filesystem::exists(PathFromUTF8(target)));
    // Dropped without Commit: no target, no temporary file.
  }
  // The writer went out of scope at the brace above, and its destructor must have removed what it
  // had written. The folder itself stays.
  EXPECT_TRUE(std::filesystem::is_empty(PathFromUTF8(s.dir())));

  AtomicFileWriter w(target);
  ASSERT_EQ(w.Open(), "");
  // 1000 pieces of 10 bytes make the 10000 bytes expected below.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(w.Write("0123456789"), "");
  ASSERT_EQ(w.Commit(), "");
  std::string data;
  ASSERT_TRUE(ReadFile(target, 1 << 20, &data).ok());
  EXPECT_EQ(data.size(), 10000u);
  EXPECT_NE(w.Write("late"), "");  // committed: closed for good
}

TEST(FS, AppendFileAddsToTheEnd) {
  Scratch s;
  ASSERT_EQ(MakeDirs(s.dir()), "");
  // The first call creates the file and the second adds to it. A missing folder is not created, as
  // the last check shows.
  EXPECT_TRUE(AppendFile(s.path("log"), "a\n"));
  EXPECT_TRUE(AppendFile(s.path("log"), "b\n"));
  std::string data;
  ASSERT_TRUE(ReadFile(s.path("log"), 100, &data).ok());
  EXPECT_EQ(data, "a\nb\n");
  EXPECT_FALSE(AppendFile(JoinPath(s.path("nofolder"), "log"), "x"));
}

TEST(FS, RenameOverTakesThePlaceOfTheTarget) {
  Scratch s;
  ASSERT_EQ(MakeDirs(s.dir()), "");
  writeRaw(s.path("new"), "new");
  writeRaw(s.path("old"), "old");
  ASSERT_EQ(RenameOver(s.path("new"), s.path("old")), "");
  std::string data;
  ASSERT_TRUE(ReadFile(s.path("old"), 100, &data).ok());
  EXPECT_EQ(data, "new");
  EXPECT_FALSE(std::filesystem::exists(PathFromUTF8(s.path("new"))));
  // A missing source fails and leaves the target alone.
  const std::string err = RenameOver(s.path("new"), s.path("old"));
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(err.rfind("rename " + s.path("new") + ": ", 0), 0u) << err;
  ASSERT_TRUE(ReadFile(s.path("old"), 100, &data).ok());
  EXPECT_EQ(data, "new");
}

TEST(Process, SleepForEndsAtTheStop) {
  // An empty token can never be stopped, so the wait runs its full time and returns true.
  EXPECT_TRUE(SleepFor({}, std::chrono::milliseconds(1)));
  std::stop_source src;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    src.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // The stop comes after about 20 ms. The 30-second bound below is far above that, for slow
  // machines, yet well under the 60 seconds of a wait that missed the stop.
  EXPECT_FALSE(SleepFor(src.get_token(), std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  stopper.join();
}

TEST(Process, ProgramFolderEnvironmentAndRandomBytes) {
  const std::string folder = ProgramFolder();
  // "." is what ProgramFolder returns when it fails.
  EXPECT_NE(folder, ".");
  EXPECT_TRUE(std::filesystem::is_directory(PathFromUTF8(folder))) << folder;
  EXPECT_FALSE(GetEnv("GW_PLATFORM_TEST_SURELY_UNSET").has_value());
  EXPECT_TRUE(GetEnv("PATH").has_value());
  unsigned char a[16] = {}, b[16] = {};
  EXPECT_TRUE(RandomBytes(a, sizeof a));
  EXPECT_TRUE(RandomBytes(b, sizeof b));
  // Two honest draws of 16 bytes are equal with a chance of 1 in 2^128, whereas a source that
  // wrote nothing would leave both arrays zero and equal.
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 16), std::string(reinterpret_cast<char*>(b), 16));
  // 19 characters for the date and time, and 4 for ".mmm".
  EXPECT_EQ(LocalTimestamp(true).size(), 23u);
  EXPECT_EQ(FormatTime(LocalTime(0), "%Y").size(), 4u);
}

// time(), which the platform layer provides itself on Windows, is the
// system clock's UTC seconds.
TEST(Process, TimeIsTheSystemClock) {
  // Readings before and after enclose the result, so a second that ticks over in between does no
  // harm.
  const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::time_t stored = 0;
  const std::time_t t = std::time(&stored);
  const auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  EXPECT_EQ(t, stored);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

// Local time from the conversion kept per quarter hour equals the C runtime's
// own, at instants all through a year (whatever zone the machine is in), on
// quarter-hour edges and between them, in any order.
TEST(Process, LocalTimeMatchesTheRuntime) {
  const std::time_t start = 1767225600;  // 2026-01-01 00:00 UTC
  std::vector<std::time_t> instants;
  // The step is 22033 seconds (6 h 7 min 13 s). That is 24 quarter hours and 433 seconds, so the
  // instants fall at shifting places within their quarter hours and at all times of day.
  for (std::time_t t = start; t < start + 366 * 86400; t += 86400 / 4 + 7 * 60 + 13) instants.push_back(t);
  // Both edges are multiples of 900 seconds. The second before each belongs to the previous
  // quarter hour, so a conversion kept for the wrong one would show.
  for (std::time_t edge : {start + 900 * 7, start + 86400 * 80}) {
    instants.push_back(edge - 1);
    instants.push_back(edge);
    instants.push_back(edge + 1);
  }
  // About eight years back, after instants in 2026, so time also runs backwards between calls.
  instants.push_back(start - 86400 * 3000);
  instants.push_back(0);
  for (std::time_t t : instants) {
    std::tm want{};
#ifdef _WIN32
    localtime_s(&want, &t);
#else
    localtime_r(&t, &want);
#endif
    const std::tm got = LocalTime(t);
    // %j and %w bring in the day of the year and the weekday, which the date alone would not
    // check.
    EXPECT_EQ(FormatTime(got, "%Y-%m-%d %H:%M:%S %j %w"), FormatTime(want, "%Y-%m-%d %H:%M:%S %j %w")) << t;
    // Only the sign of tm_isdst has a meaning, so the raw values are not compared.
    EXPECT_EQ(got.tm_isdst > 0, want.tm_isdst > 0) << t;
  }
}

#ifdef _WIN32
// Blocks made on one thread and freed on another, as a page body that the
// I/O thread fills and a worker drops: each is a block of the program's heaps
// and keeps its bytes until freed.
TEST(Heap, BlocksFreedByAnotherThread) {
  constexpr int kThreads = 8;
  constexpr int kBlocks = 2000;
  std::vector<std::vector<std::unique_ptr<std::string>>> made(kThreads);
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t) {
    // Each maker appends only to its own inner vector, and the outer one already has its full
    // size, so no lock is needed.
    makers.emplace_back([&made, t] {
      // Sizes run from 1 up to at most 5000 bytes: i = 0 gives 1, i = 1 gives 38, and i = 136
      // wraps round to 33. The fill letter tells which thread made the block.
      for (int i = 0; i < kBlocks; ++i)
        made[t].push_back(std::make_unique<std::string>(static_cast<size_t>(1 + (i * 37) % 5000), static_cast<char>('a' + t)));
    });
  }
  // The makers must be done before a freer reads the vectors they fill.
  for (auto& m : makers) m.join();
  std::vector<std::thread> freers;
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    freers.emplace_back([&made, &bad, t] {
      // With 8 threads, freer 0 takes the blocks of maker 1 and freer 7 those of maker 0, so each
      // set is freed by exactly one thread.
      auto& mine = made[(t + 1) % kThreads];  // another thread's blocks
      const char want = static_cast<char>('a' + (t + 1) % kThreads);
      for (auto& s : mine) {
        // The block looked up is the string object itself. Its text is then checked for any letter
        // but the maker's, a sign that another block wrote over it.
        if (!IsHeapBlock(s.get()) || s->find_first_not_of(want) != std::string::npos) ++bad[t];
        s.reset();
      }
    });
  }
  for (auto& f : freers) f.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  auto big = std::make_unique<char[]>(64u << 20);
  EXPECT_TRUE(IsHeapBlock(big.get()));
  // volatile keeps the compiler from working with the size as a known constant, so the call really
  // is made with it.
  volatile size_t huge = SIZE_MAX - 8;  // beyond any heap: refused, not wrapped round
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
}
#endif

}  // namespace
}  // namespace platform
