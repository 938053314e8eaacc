#ifndef GLEANWRIGHT_ENRICHER_FETCH_IO_LOOP_H_
#define GLEANWRIGHT_ENRICHER_FETCH_IO_LOOP_H_

// One curl multi handle with the thread that drives it, its connection cache
// and the queues through which workers hand it transfers and aborts. A client
// runs a few, so that TLS, header parsing and body decoding for many workers
// are not all left to one thread.
//
// Transfers are handed over through the queues and a wake-up. With socket
// events the thread waits for the sockets libcurl names and tells it which
// one is ready (curl_multi_socket_action), so each event costs the same
// however many transfers run: on Linux in epoll (io_loop_linux.cpp), on
// Windows in select over exactly those sockets (io_loop_windows.cpp). Without
// them it lets libcurl poll and drive every transfer (curl_multi_poll,
// curl_multi_perform). What is shared lives in io_loop.cpp.
//
// perform may be called from any number of threads at once.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "enricher/fetch/transfer.h"
#include "platform/sync.h"

namespace enricher {

class IOLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the thread on a new multi handle that keeps idleLimit idle
  // connections beside the running transfers and multiplexes HTTP/2; with
  // socketEvents, the thread waits for socket events itself where it can.
  IOLoop(size_t idleLimit, bool socketEvents);
  // Aborts what is left, ends the thread and frees the multi handle.
  ~IOLoop();
  IOLoop(const IOLoop&) = delete;
  IOLoop& operator=(const IOLoop&) = delete;

  enum class Wait { kDone, kCancelled, kTimedOut };

  // Runs one request on the I/O thread and waits for it until waitUntil.
  // kDone: the I/O thread has finished with t (t->fault says whether it gave
  // t up because that thread failed; once its loop failed, every later
  // request is done at once with that fault). kCancelled / kTimedOut: the
  // token was cancelled or the time passed first; the abort is handed to the
  // I/O thread, which lets go of t when it gets to it.
  Wait perform(std::stop_token& cancel, const TransferPtr& t, Clock::time_point waitUntil);

  // Loops for a client: as asked (at most 64), else the platform's default.
  static int Count(int asked);
  // Idle connections a client keeps at most, shared out among its loops.
  static long MaxIdleConnections();
  // Sets what the platform's loop wants of each transfer on easy.
  static void TuneTransfer(CURL* easy);

 private:
  // Shared by both platforms (io_loop.cpp).
  static void finish(const TransferPtr& t, CURLcode code, bool aborted, IOFault fault = IOFault::kNone);
  bool takeQueues();
  void reapDone();
  void abandonAll(IOFault fault = IOFault::kNone);
  void failLoop(IOFault fault);
  void runPolling();
  void run();
  void wakeup();

  // The platform's half (io_loop_linux.cpp, io_loop_windows.cpp).
  static int defaultCount(unsigned cores);
  struct Events;
  struct EventsDeleter {
    void operator()(Events* e) const;
  };
  // Makes events_ and hands libcurl its socket and timer callbacks; false
  // (events_ null) when the platform's wait cannot be set up.
  bool setupEvents();
  void runEvents();
  void wakeEvents();
  // Ties easy to this loop before it is added: what libcurl calls back on the
  // connections it makes for it.
  void bindTransfer(CURL* easy);
  void capConnections();

  CURLM* multi_ = nullptr;
  size_t idleLimit_ = 0;  // idle connections kept beside the running transfers
  std::thread io_;
  std::atomic<uint64_t> nextId_{1};

  platform::SlimMutex mu_;  // guards the queues and closing
  std::vector<TransferPtr> toAdd_;
  std::vector<uint64_t> toCancel_;
  bool closing_ = false;
  IOFault failed_ = IOFault::kNone;  // the loop's thread has ended on this failure

  std::unordered_map<uint64_t, TransferPtr> active_;  // I/O thread only
  std::unique_ptr<Events, EventsDeleter> events_;     // null: libcurl polls
};

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_IO_LOOP_H_
