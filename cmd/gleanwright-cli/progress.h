#ifndef GLEANWRIGHT_CMD_CLI_PROGRESS_H_
#define GLEANWRIGHT_CMD_CLI_PROGRESS_H_

// What a run shows while it goes on: the table and counters the engine's
// callbacks fill in from worker threads, the JSON lines on stdout, and the
// progress line on stderr that a thread of its own redraws.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cli.h"
#include "enricher/model/record.h"

namespace gwcli {

// What the progress line needs of the run, and no more: per row whether a
// record came and whether it is a finished one (the records themselves stay on
// the disk, in a RecordStore), and the counters. Every field is guarded by
// mu; the methods take it themselves.
struct RunTally {
  enum : uint8_t { kReported = 1, kFinished = 2 };
  std::mutex mu;
  std::vector<uint8_t> rows;  // per row, kReported and kFinished bits
  Progress progress;
  std::unordered_set<std::string> emails, phones, forms;
  bool jsonl = false;  // each result is also a JSON line on stdout
  bool stdoutOpen = true;  // false once a write failed: the reader has gone and the run stops

  void onResult(int row, const enricher::DomainResult& r);
  // A record of the journal that is not a finished one: noted, not counted.
  void note(int row, const enricher::DomainResult& r);
  // Whether every row holds a finished record.
  bool allFinished();
  void onProgress(int64_t done, int64_t total);
  // Once the batch has ended, the count comes from the rows themselves: every
  // row a worker finished has left "Queued", whatever order the counts came in.
  void settle();
};

// Redraws one line on a terminal every 250 ms, or prints a plain line every
// five seconds when stderr is a file or a pipe. Should its thread fail (run
// out of memory), it prints no more lines and tells onFailure, on that
// thread, what failed (static text) and whether memory ran out.
class ProgressReporter {
 public:
  ProgressReporter(RunTally& tally, bool terminal, std::function<void(const char* what, bool outOfMemory)> onFailure);
  // Stops the thread and prints the last line.
  void Finish();

 private:
  void loop();
  void printLoop();
  void print(bool last);

  RunTally& tally_;
  const bool terminal_;
  const std::function<void(const char*, bool)> onFailure_;
  const std::chrono::steady_clock::time_point start_;
  size_t lastWidth_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace gwcli

#endif  // GLEANWRIGHT_CMD_CLI_PROGRESS_H_
