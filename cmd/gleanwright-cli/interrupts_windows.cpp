// Windows calls the console handler on a thread of its own for each event, so
// the end of interrupt handling waits for the calls already inside it.

#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "interrupts.h"

namespace gwcli {
namespace {

std::mutex handlersMu;
std::condition_variable handlersIdle;
int handlersBusy = 0;         // guarded by handlersMu
bool handlersClosed = false;  // guarded by handlersMu

BOOL WINAPI consoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      {
        std::lock_guard<std::mutex> lock(handlersMu);
        if (handlersClosed) return TRUE;
        ++handlersBusy;
      }
      OnInterrupt(event == CTRL_CLOSE_EVENT ? kSignalHangUp : kSignalInterrupt);
      {
        std::lock_guard<std::mutex> lock(handlersMu);
        --handlersBusy;
      }
      handlersIdle.notify_all();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void InstallInterrupts() { SetConsoleCtrlHandler(consoleHandler, TRUE); }

void EndInterrupts() {
  std::unique_lock<std::mutex> lock(handlersMu);
  handlersClosed = true;
  handlersIdle.wait(lock, [] { return handlersBusy == 0; });
}

}  // namespace gwcli
