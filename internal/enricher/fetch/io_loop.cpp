#include "enricher/fetch/io_loop.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>

#include "enricher/fetch/io_loop_test_util.h"
#include "platform/process.h"

namespace enricher {

namespace testhooks {
std::atomic<void (*)()> afterFinishUnlock{nullptr};
std::atomic<void (*)()> beforeTransferWait{nullptr};
std::atomic<void (*)()> ioTurn{nullptr};
}  // namespace testhooks

IOLoop::IOLoop(size_t idleLimit, bool socketEvents) : multi_(curl_multi_init()), idleLimit_(idleLimit) {
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(idleLimit));
  // No CURLMOPT_MAX_HOST_CONNECTIONS: libcurl caps active connections with it,
  // not idle ones, and counts per connect-to target or plain-HTTP proxy, so
  // every transfer through one proxy would share eight connections. A crawl
  // fetches one page of a host at a time, so idle connections per host stay
  // far below the total cap anyway.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  if (socketEvents) setupEvents();
  io_ = std::thread([this] { run(); });
}

IOLoop::~IOLoop() {
  {
    std::lock_guard<platform::SlimMutex> lock(mu_);
    closing_ = true;
  }
  wakeup();
  io_.join();
  curl_multi_cleanup(multi_);
  events_.reset();
}

int IOLoop::Count(int asked) {
  if (asked > 0) return std::min(asked, 64);
  return defaultCount(std::thread::hardware_concurrency());
}

// The caller holds a reference, so the wake-up never reaches a transfer its
// worker has already let go of.
void IOLoop::finish(const TransferPtr& t, CURLcode code, bool aborted, IOFault fault) {
  {
    std::lock_guard<Waiter> lock(*t->waiter);
    t->result = code;
    t->aborted = aborted;
    if (fault != IOFault::kNone) t->fault = fault;
    t->done = true;
  }
  if (auto hook = testhooks::afterFinishUnlock.load()) hook();
  t->waiter->notify();
}

// Takes the queued additions and cancellations. Returns false when closing.
bool IOLoop::takeQueues() {
  if (auto hook = testhooks::ioTurn.load()) hook();
  std::vector<TransferPtr> adds;
  std::vector<uint64_t> cancels;
  {
    std::lock_guard<platform::SlimMutex> lock(mu_);
    if (closing_) return false;
    adds.swap(toAdd_);
    cancels.swap(toCancel_);
  }
  for (uint64_t id : cancels) {
    auto pending = std::find_if(adds.begin(), adds.end(), [id](const TransferPtr& t) { return t->id == id; });
    if (pending != adds.end()) {
      TransferPtr t = std::move(*pending);
      adds.erase(pending);
      finish(t, CURLE_ABORTED_BY_CALLBACK, true);
      continue;
    }
    auto it = active_.find(id);
    if (it == active_.end()) continue;  // finished meanwhile
    TransferPtr t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    finish(t, CURLE_ABORTED_BY_CALLBACK, true);
  }
  // A transfer is in active_ before it is in the multi handle, so that one
  // whose entry could not be made is in neither, and is given up here with
  // those after it; the loop's failure (run) gives up the rest.
  size_t i = 0;
  auto giveUpRest = [&](IOFault fault) {
    for (; i < adds.size(); ++i) finish(adds[i], CURLE_ABORTED_BY_CALLBACK, true, fault);
  };
  try {
    for (; i < adds.size(); ++i) {
      const TransferPtr& t = adds[i];
      bindTransfer(t->easy);
      const auto entry = active_.emplace(t->id, t).first;
      if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        active_.erase(entry);
        finish(t, CURLE_FAILED_INIT, false);
      }
    }
  } catch (const std::bad_alloc&) {
    giveUpRest(IOFault::kOutOfMemory);
    throw;
  } catch (const std::exception&) {
    giveUpRest(IOFault::kLoopFailed);
    throw;
  }
  if (!adds.empty() || !cancels.empty()) capConnections();
  return true;
}

void IOLoop::reapDone() {
  int left = 0;
  const size_t before = active_.size();
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    CURLcode code = msg->data.result;
    curl_multi_remove_handle(multi_, msg->easy_handle);
    auto it = active_.find(raw->id);
    if (it == active_.end()) continue;
    TransferPtr t = std::move(it->second);
    active_.erase(it);
    finish(t, code, false);
  }
  if (active_.size() != before) capConnections();
}

void IOLoop::abandonAll(IOFault fault) {
  for (auto& [id, t] : active_) {
    curl_multi_remove_handle(multi_, t->easy);
    finish(t, CURLE_ABORTED_BY_CALLBACK, true, fault);
  }
  active_.clear();
  std::lock_guard<platform::SlimMutex> lock(mu_);
  for (const TransferPtr& t : toAdd_) finish(t, CURLE_ABORTED_BY_CALLBACK, true, fault);
  toAdd_.clear();
}

// The thread cannot go on (memory ran out in the loop's own bookkeeping):
// every transfer it holds, and every one handed to it from now on, ends with
// the fault, so that no worker waits for a thread that is gone and each is
// told why. Nothing here allocates.
void IOLoop::failLoop(IOFault fault) {
  {
    std::lock_guard<platform::SlimMutex> lock(mu_);
    failed_ = fault;
  }
  abandonAll(fault);
}

void IOLoop::runPolling() {
  while (takeQueues()) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    reapDone();
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  abandonAll();
}

void IOLoop::run() {
  platform::NameThisThread("gw-io");
  try {
    if (events_) {
      runEvents();
    } else {
      runPolling();
    }
  } catch (const std::bad_alloc&) {
    failLoop(IOFault::kOutOfMemory);
  } catch (const std::exception&) {
    failLoop(IOFault::kLoopFailed);
  }
}

void IOLoop::wakeup() {
  if (events_) {
    wakeEvents();
    return;
  }
  curl_multi_wakeup(multi_);
}

IOLoop::Wait IOLoop::perform(std::stop_token& cancel, const TransferPtr& t, Clock::time_point waitUntil) {
  t->id = nextId_.fetch_add(1);
  {
    std::lock_guard<platform::SlimMutex> lock(mu_);
    if (closing_ || failed_ != IOFault::kNone) {
      t->done = true;
      t->aborted = true;
      t->result = CURLE_ABORTED_BY_CALLBACK;
      t->fault = failed_;
      return Wait::kDone;
    }
    toAdd_.push_back(t);
  }
  wakeup();
  if (auto hook = testhooks::beforeTransferWait.load()) hook();
  t->waiter->watch(cancel);
  {
    std::lock_guard<Waiter> lock(*t->waiter);
    if (t->waiter->waitUntil(cancel, waitUntil, [&t] { return t->done; })) return Wait::kDone;
  }
  {
    std::lock_guard<platform::SlimMutex> lock(mu_);
    // A failed loop has given t up already, or will not see the abort.
    if (failed_ == IOFault::kNone) toCancel_.push_back(t->id);
  }
  wakeup();
  return cancel.stop_requested() ? Wait::kCancelled : Wait::kTimedOut;
}

}  // namespace enricher
