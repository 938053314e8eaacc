/*
 * Collects what the workers report into a RunTally and shows it from a separate thread. Results
 * and counts enter under the tally's lock; the reporter copies the counters under that lock and
 * formats them outside it. The reporter's own mutex guards only its end flag, which Finish sets
 * before it joins the thread and prints the last line.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>

#include "console.h"
#include "enricher/run/journal_format.h"
#include "interrupts.h"
#include "platform/process.h"

namespace gwcli {

namespace {

uint8_t stateOf(const enricher::DomainResult& r) {
  // A record that has left the queue without being finished gives 1; a finished one that has left
  // it gives 1 | 2 = 3.
  return static_cast<uint8_t>((r.Status != enricher::kStatusQueued ? RunTally::kReported : 0) |
                              (enricher::FinishedRecord(r) ? RunTally::kFinished : 0));
}

}  // namespace

void RunTally::note(int row, const enricher::DomainResult& r) {
  std::lock_guard<std::mutex> lock(mu);
  if (row >= 0 && static_cast<size_t>(row) < rows.size()) rows[static_cast<size_t>(row)] = stateOf(r);
}

bool RunTally::allFinished() {
  std::lock_guard<std::mutex> lock(mu);
  // With no rows this is true, so a shard that got no domains can still be marked complete.
  return std::all_of(rows.begin(), rows.end(), [](uint8_t s) { return (s & kFinished) != 0; });
}

void RunTally::onResult(int row, const enricher::DomainResult& r) {
  bool closedNow = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (row < 0 || static_cast<size_t>(row) >= rows.size()) return;
    rows[static_cast<size_t>(row)] = stateOf(r);
    if (r.Status == enricher::kStatusOK) ++progress.ok;
    // The sets span the whole run: an address found on two domains counts once.
    emails.insert(r.AllEmails.begin(), r.AllEmails.end());
    phones.insert(r.Phones.begin(), r.Phones.end());
    forms.insert(r.ContactForms.begin(), r.ContactForms.end());
    progress.emails = static_cast<int64_t>(emails.size());
    progress.phones = static_cast<int64_t>(phones.size());
    progress.forms = static_cast<int64_t>(forms.size());
    // Writing under the lock keeps lines from different workers from mixing. The flush makes a
    // closed reader show at this record, and stdoutOpen then bars further writes, so the stop is
    // asked for once.
    if (jsonl && stdoutOpen) {
      std::string line = RecordLine(r, row);
      line.push_back('\n');
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        stdoutOpen = false;
        closedNow = true;
      }
    }
  }
  // The stop reaches into the engine: not under the tally's lock.
  if (closedNow) StopForClosedStdout();
}

void RunTally::onProgress(int64_t done, int64_t total) {
  std::lock_guard<std::mutex> lock(mu);
  // Two workers finishing together may report out of order; keep the highest.
  progress.done = std::max(progress.done, done);
  progress.total = total;
}

void RunTally::settle() {
  std::lock_guard<std::mutex> lock(mu);
  progress.done = std::count_if(rows.begin(), rows.end(), [](uint8_t s) { return (s & kReported) != 0; });
}

ProgressReporter::ProgressReporter(RunTally& tally, bool terminal,
                                   std::function<void(const char* what, bool outOfMemory)> onFailure)
    : tally_(tally), terminal_(terminal), onFailure_(std::move(onFailure)), start_(std::chrono::steady_clock::now()) {
  // Started in the body, when every member the loop uses is initialised. Finish must join it
  // before the object is destroyed.
  thread_ = std::thread([this] { loop(); });
}

void ProgressReporter::Finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so that the loop cannot miss it between testing done_ and going to sleep.
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // The thread has ended, so lastWidth_ needs no lock here.
  print(true);
}

// An exception must not end the process (std::terminate, no exports): the
// line stops and the run is told.
void ProgressReporter::loop() {
  platform::NameThisThread("gw-progress");
  try {
    printLoop();
  } catch (const std::bad_alloc&) {
    if (onFailure_) onFailure_("the progress line's thread ran out of memory", true);
  } catch (const std::exception&) {
    if (onFailure_) onFailure_("the progress line's thread failed", false);
  }
}

void ProgressReporter::printLoop() {
  // Both choices become milliseconds, so the longer period is 5000.
  const auto period = terminal_ ? std::chrono::milliseconds(250) : std::chrono::seconds(5);
  std::unique_lock<std::mutex> lock(mu_);
  while (!cv_.wait_for(lock, period, [this] { return done_; })) {
    // Released while printing, so that a slow stderr does not hold mu_.
    lock.unlock();
    print(false);
    lock.lock();
  }
}

void ProgressReporter::print(bool last) {
  Progress p;
  {
    std::lock_guard<std::mutex> lock(tally_.mu);
    p = tally_.progress;
  }
  p.elapsedSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string line = FormatProgress(p);
  if (terminal_) {
    // A line that wraps could no longer be redrawn in place.
    const size_t width = TerminalWidth();
    if (width > 1 && line.size() > width - 1) line.resize(width - 1);
    std::string out = "\r" + line;
    // Spaces cover the rest of a longer earlier line: after 60 bytes, a line of 55 gets 5 spaces.
    if (line.size() < lastWidth_) out.append(lastWidth_ - line.size(), ' ');
    lastWidth_ = line.size();
    if (last) out.push_back('\n');
    std::fputs(out.c_str(), stderr);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stderr);
}

}  // namespace gwcli
