#ifndef GLEANWRIGHT_ENRICHER_FETCH_IO_LOOP_TEST_UTIL_H_
#define GLEANWRIGHT_ENRICHER_FETCH_IO_LOOP_TEST_UTIL_H_

// Points where tests stop the HTTP client's threads to open up a timing
// window that is otherwise a few instructions wide. Each is null in normal
// use; a test sets it before the fetch it watches and clears it afterwards.

#include <atomic>

namespace enricher::testhooks {

// On the I/O thread, after a transfer is marked done and its lock released,
// before its waiting worker is woken.
extern std::atomic<void (*)()> afterFinishUnlock;
// On a worker, after its transfer is handed to the I/O thread, before it
// starts waiting for the transfer.
extern std::atomic<void (*)()> beforeTransferWait;
// On the I/O thread, at the start of every turn of its loop.
extern std::atomic<void (*)()> ioTurn;

}  // namespace enricher::testhooks

#endif  // GLEANWRIGHT_ENRICHER_FETCH_IO_LOOP_TEST_UTIL_H_
