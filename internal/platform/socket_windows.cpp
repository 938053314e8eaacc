/*
 * Wraps Winsock in plain handles, SocketError values and readiness flags, so callers need no
 * Windows types. Winsock must already be started in the process.
 */
#include "platform/socket.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstring>
#include <vector>

namespace platform {

uintptr_t OpenSocket(int family, int type, int protocol) {
  // Child processes do not inherit the handle, so none can keep the connection open after this
  // process closes it.
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<uintptr_t>(s);
}

SocketError ClassifySocketError(long code) {
  switch (code) {
    case WSAECONNREFUSED: return SocketError::kRefused;
    case WSAETIMEDOUT: return SocketError::kTimedOut;
    case WSAECONNRESET: return SocketError::kReset;
    case WSAESHUTDOWN: return SocketError::kBrokenPipe;
    default: return SocketError::kOther;
  }
}

bool OutOfDescriptors() { return false; }

int WaitForSockets(SocketWait* sockets, size_t n, int waitMs) {
  // WSAPoll rejects an empty array, so with no sockets the wait is a plain sleep.
  if (n == 0) {
    Sleep(static_cast<DWORD>(waitMs));
    return 0;
  }
  std::vector<WSAPOLLFD> fds(n);
  for (size_t i = 0; i < n; ++i) {
    fds[i].fd = static_cast<SOCKET>(sockets[i].socket);
    fds[i].events = static_cast<SHORT>((sockets[i].read ? POLLIN : 0) | (sockets[i].write ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  const int rc = WSAPoll(fds.data(), static_cast<ULONG>(n), static_cast<INT>(waitMs));
  for (size_t i = 0; i < n; ++i) {
    // Errors and hang-ups count as readable, so the caller's next read meets them; a timeout or
    // failed poll clears both flags.
    sockets[i].readable = rc > 0 && (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    sockets[i].writable = rc > 0 && (fds[i].revents & POLLOUT) != 0;
  }
  return rc;
}

}  // namespace platform
