/*
 * These tests drive the start-up trace, the stage record, the stall-age text and the watchdog, and
 * judge them mainly by the text they leave in scratch folders. Trace target, heartbeat, modal
 * count and stage are process-wide, so a test points them at its own folder or values before it
 * uses them. The watchdog cases replace the clock, and mostly the stack dump, through the options
 * and call check() directly, so minutes of stall take no real time. One case runs the real thread
 * with a 20 ms period, and a Windows-only case inspects a real stack dump.
 */
#include "startup_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "apperr/codes.h"
#include "enricher/testing/scratch_dir.h"
#include "platform/fs.h"
#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace gleanwright {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using TempDir = enricher::testing::ScratchDir;
using enricher::testing::slurp;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The pairs sit one nanosecond apart around the half second: 8.5 s gives "9s" and 1 ns less gives
// "8s". 59.5 s must carry into the minutes as "1m0s", so rounding has to come before the split
// into units.
TEST(StallAge, RoundsAndFormats) {
  struct Case {
    std::chrono::nanoseconds age;
    const char* want;
  } cases[] = {
      {8'500'000'001ns, "9s"},     {8'500'000'000ns, "9s"},  {8'499'999'999ns, "8s"},
      {59'499'999'999ns, "59s"},   {59'500'000'000ns, "1m0s"}, {60s, "1m0s"},
      {65s, "1m5s"},               {3599s, "59m59s"},        {3605s, "1h0m5s"},
      {3600s + 120s, "1h2m0s"},    {0ns, "0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatStallAge(c.age), c.want) << c.age.count();
}

TEST(StartupLog, LineFormatAndMasking) {
  TempDir dir;
  initStartupLog(dir.str(), "");
  slog("starting %s v%s pid=%d", "Orrinvale Gleanwright", "1.0.0.0", platform::ProcessId());
  slog("token=abc123 value %d", 7);
  std::string text = slurp(dir / "logs" / "startup.log");
  std::string pid = std::to_string(platform::ProcessId());
  // FullMatch covers the whole file, so it must hold exactly these two lines. The second shows
  // that masking also covers text written directly in the format string, and that it leaves the
  // rest of the message alone.
  EXPECT_TRUE(RE2::FullMatch(text,
                             R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} pid=)" + pid +
                                 R"( starting Orrinvale Gleanwright v1\.0\.0\.0 pid=)" + pid + "\n" +
                                 R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} pid=)" + pid +
                                 R"( token=\[REDACTED\] value 7)" + "\n"))
      << text;
}

TEST(StartupLog, StageRecordsBeatsAndTraces) {
  TempDir dir;
  initStartupLog(dir.str(), "");
  // Zeroing the heartbeat first makes the later check prove that stage() itself beats.
  lastBeat.store(0);
  stage("load-settings");
  EXPECT_EQ(currentStage(), "load-settings");
  EXPECT_GT(lastBeat.load(), 0);
  EXPECT_TRUE(RE2::PartialMatch(slurp(dir / "logs" / "startup.log"), R"( stage=load-settings tid=\d+\n$)"));
}

// A file of exactly 1,048,576 bytes is kept and appended to; one byte more and it is moved aside.
TEST(StartupLog, RotatesOnlyAboveOneMiB) {
  constexpr size_t kLimit = 1024 * 1024;
  for (size_t size : {kLimit, kLimit + 1}) {
    TempDir dir;
    fs::create_directories(dir / "logs");
    // The temporary stream is closed at the end of this statement, so the full size is on disk
    // before initStartupLog looks at it.
    std::ofstream(dir / "logs" / "startup.log", std::ios::binary) << std::string(size, 'x');
    initStartupLog(dir.str(), "");
    slog("begun");
    uintmax_t current = fs::file_size(dir / "logs" / "startup.log");
    if (size == kLimit) {
      EXPECT_GT(current, kLimit);
      EXPECT_FALSE(fs::exists(dir / "logs" / "startup.log.1"));
    } else {
      // The fresh trace holds just the "begun" line, so any size below 200 bytes shows that none
      // of the old content stayed.
      EXPECT_LT(current, 200u);
      EXPECT_EQ(fs::file_size(dir / "logs" / "startup.log.1"), size);
    }
  }
}

TEST(StartupLog, FallsBackToTheDataFolderThenOff) {
  TempDir exe, data;
  // A plain file named "logs" makes it impossible to create a folder of that name, which rules out
  // the executable's side.
  std::ofstream(exe / "logs") << "a file where the folder should be";
  initStartupLog(exe.str(), data.str());
  slog("hello");
  EXPECT_THAT(slurp(data / "logs" / "startup.log"), HasSubstr(" hello\n"));

  TempDir other;
  std::ofstream(other / "logs") << "blocked too";
  // Both candidates are blocked now, while the previous call left tracing on in the data folder.
  // The last check of this test shows that a failed choice drops the earlier target instead of
  // going on writing to it.
  initStartupLog(exe.str(), other.str());
  slog("nowhere");  // tracing is off: nothing to write to, nothing breaks
  stage("still-recorded");
  EXPECT_EQ(currentStage(), "still-recorded");
  EXPECT_THAT(slurp(data / "logs" / "startup.log"), ::testing::Not(HasSubstr("nowhere")));
}

TEST(StartupLog, UnknownExecutableFolderMeansTheWorkingFolder) {
  TempDir work, data;
  const fs::path saved = fs::current_path();
  fs::current_path(work.str());
  initStartupLog("", data.str());
  slog("relative");
  // The working folder belongs to the whole process. It is restored only after the line is
  // written, so a relative trace path still resolves inside the scratch folder.
  fs::current_path(saved);
  EXPECT_THAT(slurp(work / "logs" / "startup.log"), HasSubstr(" relative\n"));
  EXPECT_FALSE(fs::exists(data / "logs"));
}

// Drives the watchdog's checks with a clock the test sets.
class WatchdogTest : public ::testing::Test {
 protected:
  // The trace is set up before stage() so that the stage line lands in this test's folder. stage()
  // also puts the real time into lastBeat, which is why the tests call beatAt() before their first
  // check.
  void SetUp() override {
    initStartupLog(dir_.str(), "");
    apperr::InitLog(dir_.str());
    modalDepth.store(0);
    stage("running");
    options_.now = [this] { return clock_.load(); };
    options_.dumpStacks = [](size_t) { return std::string("thread 1\n  #0 frame\n"); };
  }
  void TearDown() override { modalDepth.store(0); }

  std::string trace() { return slurp(dir_ / "logs" / "startup.log"); }
  std::string errors() { return slurp(dir_ / "gleanwright.log"); }
  // The clock is set before the heartbeat because a live watchdog thread may read between the two
  // stores. The clock starts at 1000 s, so storing a 100 s heartbeat first could briefly show an
  // age of 900 s and trace a false stall.
  void beatAt(int64_t t) {
    clock_.store(t);
    lastBeat.store(t);
  }

  TempDir dir_;
  std::atomic<int64_t> clock_{1'000'000'000'000};
  Watchdog::Options options_;
};

// The checks from 10 s to 20 s all see a stale heartbeat, yet one line and one report may appear.
TEST_F(WatchdogTest, OneStallLineOneReportOneRecovery) {
  Watchdog dog(options_);
  const int64_t t0 = 5'000'000'000'000;
  beatAt(t0);
  // Checks every 2 s while the UI thread blocks for 20 s.
  for (int64_t s = 2; s <= 20; s += 2) {
    clock_.store(t0 + s * 1'000'000'000);
    dog.check();
  }
  EXPECT_TRUE(dog.stalled());
  std::string t = trace();
  EXPECT_EQ(countOf(t, "WATCHDOG ui-thread not pumping"), 1);
  // The first check past 8 s is at 10 s.
  EXPECT_THAT(t, HasSubstr("WATCHDOG ui-thread not pumping for 10s at stage=running; stacks:\nthread 1\n  #0 frame\n"));
  EXPECT_EQ(countOf(errors(), "[GW-E102] [watchdog] ui watchdog stall at stage running\n"), 1);
  EXPECT_EQ(countOf(t, "recovered"), 0);

  beatAt(t0 + 21'000'000'000);
  clock_.store(t0 + 22'000'000'000);
  // The age is now 22 - 21 = 1 s, so the first check notes the recovery; the second must stay
  // silent.
  dog.check();
  dog.check();
  EXPECT_FALSE(dog.stalled());
  EXPECT_EQ(countOf(trace(), "WATCHDOG ui-thread recovered at stage=running\n"), 1);
  EXPECT_EQ(countOf(errors(), "GW-E102"), 1);
}

TEST_F(WatchdogTest, EightSecondsExactlyIsNoStall) {
  Watchdog dog(options_);
  beatAt(7'000'000'000'000);
  clock_.store(7'000'000'000'000 + 8'000'000'000);
  dog.check();
  EXPECT_FALSE(dog.stalled());
  clock_.store(7'000'000'000'000 + 8'000'000'001);
  dog.check();
  EXPECT_TRUE(dog.stalled());
  // The stall is 1 ns past the limit, but the trace still says 8s because the age is rounded for
  // display.
  EXPECT_THAT(trace(), HasSubstr("not pumping for 8s at stage=running"));
}

TEST_F(WatchdogTest, OpenDialogKeepsTheHeartbeatFresh) {
  Watchdog dog(options_);
  const int64_t t0 = 9'000'000'000'000;
  beatAt(t0);
  modalDepth.store(1);
  for (int64_t s = 2; s <= 60; s += 2) {
    clock_.store(t0 + s * 1'000'000'000);
    dog.check();
  }
  // The watchdog beats with the injected clock's value, so the last check leaves exactly t0 + 60 s
  // here. After the dialog closes, the next check sees an age of 2 s; without those beats it would
  // be 62 s.
  EXPECT_EQ(lastBeat.load(), t0 + 60'000'000'000);
  modalDepth.store(0);
  clock_.store(t0 + 62'000'000'000);
  dog.check();
  EXPECT_FALSE(dog.stalled());
  EXPECT_THAT(trace(), ::testing::Not(HasSubstr("WATCHDOG")));
}

TEST_F(WatchdogTest, DumpIsCutToTheBuffer) {
  options_.dumpLimit = 100;
  // This dump ignores the limit it is given and returns 5003 characters, so the cut to 100 has to
  // happen in the watchdog itself.
  options_.dumpStacks = [](size_t) { return std::string(5000, 'z') + "END"; };
  Watchdog dog(options_);
  beatAt(1'000'000'000);
  clock_.store(20'000'000'000);
  dog.check();
  std::string t = trace();
  EXPECT_THAT(t, HasSubstr("stacks:\n" + std::string(100, 'z') + "\n"));
  EXPECT_THAT(t, ::testing::Not(HasSubstr("END")));
}

TEST_F(WatchdogTest, StallLineCarriesTheThreadDump) {
  options_.dumpStacks = nullptr;  // the real dump
  Watchdog dog(options_);
  beatAt(1'000'000'000);
  clock_.store(10'000'000'000);
  dog.check();
  EXPECT_TRUE(RE2::PartialMatch(trace(), R"(not pumping for 9s at stage=running; stacks:\nthread \d+)")) << trace();
  // The mark follows the thread that takes the dump, which here is the test's own thread, since it
  // calls check() directly.
  EXPECT_THAT(trace(), HasSubstr(" (watchdog)"));
}

// The real thread with a short period: a stall and its recovery within seconds.
TEST_F(WatchdogTest, ThreadReportsStallAndRecovery) {
  options_.period = 20ms;
  {
    // Leaving the block, even through a failed ASSERT, requests stop and joins. The counts below
    // are therefore taken when no check can still be writing, and the thread never outlives the
    // fixture it reads.
    std::jthread thread([this](std::stop_token stop) { Watchdog(options_).run(stop); });
    beatAt(100'000'000'000);
    clock_.store(100'000'000'000 + 9'000'000'000);
    auto waitFor = [this](const std::string& what) {
      // Polls the trace file up to 1000 times, 10 ms apart, so a missing line fails the test after
      // 10 s or a little more instead of hanging it.
      for (int i = 0; i < 1000 && trace().find(what) == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
      return trace().find(what) != std::string::npos;
    };
    ASSERT_TRUE(waitFor("not pumping for 9s"));
    beatAt(100'000'000'000 + 10'000'000'000);
    ASSERT_TRUE(waitFor("recovered at stage=running"));
  }
  EXPECT_EQ(countOf(trace(), "not pumping"), 1);
  EXPECT_EQ(countOf(errors(), "GW-E102"), 1);
}

#ifdef _WIN32
// A thread blocked in a wait shows up in the dump with its id and its frames.
TEST(StackDump, ShowsEveryThreadWithFrames) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Zero means that the thread has not started yet; Windows gives no thread that id.
  std::atomic<DWORD> tid{0};
  std::thread blocked([&] {
    tid = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  while (tid.load() == 0) std::this_thread::sleep_for(1ms);
  // The id is published just before the wait, so this pause gives the thread time to block in it.
  std::this_thread::sleep_for(50ms);

  std::string dump = dumpAllThreadStacks(65536);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // The join comes before the expectations, because destroying a std::thread that is still
  // joinable ends the process.
  blocked.join();

  EXPECT_THAT(dump, HasSubstr("thread " + std::to_string(tid.load()) + "\n  #0 0x"));
  EXPECT_THAT(dump, HasSubstr("thread " + std::to_string(GetCurrentThreadId()) + " (watchdog)\n  #0 0x"));
  EXPECT_THAT(dump, HasSubstr("ntdll.dll+0x"));
  // Exported names are found even without the program's own debug information.
  EXPECT_THAT(dump, HasSubstr("kernel32.dll+0x"));
  EXPECT_THAT(dump, HasSubstr(" BaseThreadInitThunk+0x"));
  EXPECT_THAT(dump, HasSubstr(".exe+0x"));
  EXPECT_LE(dumpAllThreadStacks(200).size(), 200u);
}
#endif

}  // namespace
}  // namespace gleanwright
