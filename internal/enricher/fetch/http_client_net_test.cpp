// The HTTP client's own threads under faults: the hand-over of a finished or
// stopped transfer between the I/O thread and its worker, fetches whose I/O
// thread is stuck, and servers that send headers or trailers without end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "enricher/crawl/crawler.h"
#include "enricher/crawl/crawler_test_util.h"
#include "enricher/testing/fault_server.h"

// A transfer that lived on a worker's stack is only caught being signalled
// after its worker returned when the sanitizer keeps returned frames poisoned.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }

namespace enricher {
namespace {

using namespace std::chrono_literals;
using testing::FaultConn;
using testing::FaultServer;
using Clock = std::chrono::steady_clock;

// Sets a hook for the length of a scope, so a failing test leaves none behind.
class HookScope {
 public:
  HookScope(std::atomic<void (*)()>& slot, void (*fn)()) : slot_(slot) { slot_.store(fn); }
  ~HookScope() { slot_.store(nullptr); }
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;

 private:
  std::atomic<void (*)()>& slot_;
};

// Events that the hooks and the test thread wait on. The hooks are plain
// functions, so their state is one object shared by a test at a time.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  bool ioInWindow = false;   // the I/O thread has marked a transfer done, not yet woken anyone
  bool workerGone = false;   // the fetch has returned to the test
  bool windowTimedOut = false;
  bool holdIO = false;       // the I/O thread stops at its next turn while set
  bool ioHeld = false;

  void set(bool Events::*flag) {
    {
      std::lock_guard<std::mutex> lock(mu);
      this->*flag = true;
    }
    cv.notify_all();
  }
  bool waitFor(bool Events::*flag, std::chrono::seconds patience) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, patience, [&] { return this->*flag; });
  }
};
Events* events = nullptr;

// Holds the I/O thread between "done" and the wake-up until the fetch has
// returned (or long enough to show that the fetch waited for the wake-up).
void holdWindowUntilWorkerGone() {
  {
    std::unique_lock<std::mutex> lock(events->mu);
    events->ioInWindow = true;
    events->cv.notify_all();
    if (!events->cv.wait_for(lock, 5s, [] { return events->workerGone; })) events->windowTimedOut = true;
  }
}

// Lets the worker wait only once the I/O thread is inside the window, so it
// finds its transfer done before the wake-up.
void waitUntilIOInWindow() { events->waitFor(&Events::ioInWindow, 10s); }

void stopWhileHeld() {
  std::unique_lock<std::mutex> lock(events->mu);
  if (!events->holdIO) return;
  events->ioHeld = true;
  events->cv.notify_all();
  events->cv.wait(lock, [] { return !events->holdIO; });
}

class ClientFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { events = &events_; }
  void TearDown() override {
    releaseIO();
    events = nullptr;
  }

  std::shared_ptr<HTTPClient> client(std::chrono::milliseconds timeout) {
    HTTPClientOptions o;
    o.timeout = timeout;
    o.connectTo = {server_.ConnectTo("fault.test")};
    return NewHTTPClient(o);
  }
  void releaseIO() {
    {
      std::lock_guard<std::mutex> lock(events_.mu);
      events_.holdIO = false;
    }
    events_.cv.notify_all();
  }

  Events events_;
  FaultServer server_;
};

// The worker finds its transfer done before the I/O thread has woken it and
// returns; the I/O thread's wake-up must not reach freed memory (the sanitizer
// build reports it), and the fetch is whole.
TEST_F(ClientFaultTest, WorkerReturningBeforeTheWakeUpLeavesNothingBehind) {
  server_.Handle("/quick", [](FaultConn& c) { c.Send(FaultServer::Response(200, {}, "quick body")); });
  auto c = client(10s);
  {
    HookScope window(testhooks::afterFinishUnlock, &holdWindowUntilWorkerGone);
    HookScope wait(testhooks::beforeTransferWait, &waitUntilIOInWindow);
    FetchError err;
    std::optional<HTTPResponse> r = c->Get(std::stop_token{}, "http://fault.test/quick", false, &err);
    events_.set(&Events::workerGone);
    ASSERT_TRUE(r) << err.text;
    EXPECT_EQ(r->body, "quick body");
  }
  // The client's next fetch shows the I/O thread came through the window.
  FetchError err;
  std::optional<HTTPResponse> again = c->Get(std::stop_token{}, "http://fault.test/quick", false, &err);
  ASSERT_TRUE(again) << err.text;
  EXPECT_FALSE(events_.windowTimedOut);
}

// A stopped fetch returns without waiting for the I/O thread to acknowledge
// the abort, and the I/O thread's later wake-up finds the transfer alive.
TEST_F(ClientFaultTest, StoppedFetchDoesNotWaitForTheIOThread) {
  std::promise<void> arrived;
  auto arrivedFuture = arrived.get_future();
  std::once_flag once;
  server_.Handle("/stall", [&](FaultConn& c) {
    std::call_once(once, [&] { arrived.set_value(); });
    c.Stall();
  });
  auto c = client(30s);
  HookScope window(testhooks::afterFinishUnlock, &holdWindowUntilWorkerGone);
  std::stop_source stop;
  std::thread stopper([&] {
    arrivedFuture.wait();
    stop.request_stop();
  });
  FetchError err;
  std::optional<HTTPResponse> r = c->Get(stop.get_token(), "http://fault.test/stall", false, &err);
  events_.set(&Events::workerGone);
  stopper.join();
  EXPECT_FALSE(r);
  EXPECT_EQ(err.kind, FetchError::Kind::kCancelled);
  ASSERT_TRUE(events_.waitFor(&Events::ioInWindow, 30s)) << "the abort never reached the I/O thread";
  EXPECT_FALSE(events_.windowTimedOut) << "the fetch waited for the I/O thread's wake-up";
}

// With the I/O thread stuck, a transfer already running and one still queued
// both end by their limit (plus the grace) as timeouts.
TEST_F(ClientFaultTest, FetchesEndByTheirLimitWhenTheIOThreadIsStuck) {
  std::promise<void> arrived;
  auto arrivedFuture = arrived.get_future();
  std::once_flag once;
  server_.Handle("/running", [&](FaultConn& c) {
    std::call_once(once, [&] { arrived.set_value(); });
    c.Stall();
  });
  server_.Handle("/queued", [](FaultConn& c) { c.Send(FaultServer::Response(200, {}, "late")); });
  auto c = client(1s);
  HookScope turn(testhooks::ioTurn, &stopWhileHeld);

  auto fetch = [&c](const char* path) {
    return std::async(std::launch::async, [&c, path] {
      FetchError err;
      std::optional<HTTPResponse> r = c->Get(std::stop_token{}, std::string("http://fault.test") + path, false, &err);
      return r ? FetchError{} : err;
    });
  };
  auto running = fetch("/running");
  ASSERT_EQ(arrivedFuture.wait_for(30s), std::future_status::ready);
  {
    std::lock_guard<std::mutex> lock(events_.mu);
    events_.holdIO = true;
  }
  // The queued fetch's hand-over wakes the I/O thread into the hold.
  auto queued = fetch("/queued");
  ASSERT_TRUE(events_.waitFor(&Events::ioHeld, 30s));

  // The limit is 1 s and the grace 2 s; far more patience than that.
  const bool runningEnded = running.wait_for(30s) == std::future_status::ready;
  const bool queuedEnded = queued.wait_for(30s) == std::future_status::ready;
  releaseIO();
  EXPECT_TRUE(runningEnded) << "a running fetch outlived its limit";
  EXPECT_TRUE(queuedEnded) << "a queued fetch outlived its limit";
  for (auto* f : {&running, &queued}) {
    FetchError err = f->get();
    EXPECT_EQ(err.kind, FetchError::Kind::kTimeout) << err.text;
    EXPECT_EQ(classifyFetchError(err), "Unreachable (Timeout)");
  }
  // Once free, the I/O thread serves the next fetch.
  FetchError err;
  std::optional<HTTPResponse> after = c->Get(std::stop_token{}, "http://fault.test/queued", false, &err);
  ASSERT_TRUE(after) << err.text;
  EXPECT_EQ(after->body, "late");
}

// Headers or trailers without end: the client cuts the connection soon after
// its caps, long before the server's supply runs out, and a body that came
// before the trailers is kept.
TEST_F(ClientFaultTest, EndlessHeadersAndTrailersAreCut) {
  constexpr size_t kSupply = 64u << 20;
  struct Case {
    const char* path;
    std::string head;
    bool pageKept;
    std::string body;
  };
  const Case cases[] = {
      {"/endless-trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/html\r\n\r\n"
       "b\r\nhello world\r\n0\r\n",
       true, "hello world"},
      {"/endless-headers", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", false, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    std::atomic<size_t> sent{0};
    std::atomic<bool> cut{false};
    std::promise<void> handlerDone;
    auto handlerFuture = handlerDone.get_future();
    server_.Handle(tc.path, [&](FaultConn& c) {
      size_t n = 0;
      bool ok = c.Send(tc.head);
      const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
      while (ok && n < kSupply) {
        ok = c.Send(line);
        n += line.size();
      }
      if (ok) c.Send("\r\n");
      sent = n;
      cut = !ok;
      handlerDone.set_value();
    });
    auto c = client(30s);
    FetchError err;
    std::optional<HTTPResponse> r = c->Get(std::stop_token{}, std::string("http://fault.test") + tc.path, false, &err);
    c.reset();  // closes what the client still holds, so the server's writes fail
    ASSERT_EQ(handlerFuture.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(cut.load()) << "the client took all " << sent.load() << " bytes";
    EXPECT_LT(sent.load(), kSupply / 2);
    EXPECT_EQ(r.has_value(), tc.pageKept) << err.text;
    if (r) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, tc.body);
      EXPECT_FALSE(r->bodyError) << r->bodyError.text;
    }
  }
}

}  // namespace
}  // namespace enricher
