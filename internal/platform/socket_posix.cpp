/*
 * Opens sockets, sorts errno values into SocketError and waits on sockets with poll. Descriptors
 * travel as uintptr_t and are turned back into int for the system calls.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

uintptr_t OpenSocket(int family, int type, int protocol) {
  // Set in the same call, so a fork and exec on another thread cannot slip in before the flag.
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? kNoSocket : static_cast<uintptr_t>(fd);
}

SocketError ClassifySocketError(long code) {
  switch (code) {
    case ECONNREFUSED: return SocketError::kRefused;
    case ETIMEDOUT: return SocketError::kTimedOut;
    case ECONNRESET: return SocketError::kReset;
    case EPIPE: return SocketError::kBrokenPipe;
    case EMFILE:
    case ENFILE: return SocketError::kOutOfDescriptors;
    default: return SocketError::kOther;
  }
}

bool OutOfDescriptors() {
  // Some failures keep no error number; whether a descriptor can be had now tells.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EMFILE || errno == ENFILE;
  ::close(fd);
  return false;
}

int WaitForSockets(SocketWait* sockets, size_t n, int waitMs) {
  // With n = 0 the list is empty and poll just sleeps for waitMs.
  std::vector<pollfd> fds(n);
  for (size_t i = 0; i < n; ++i) {
    fds[i].fd = static_cast<int>(sockets[i].socket);
    fds[i].events = static_cast<short>((sockets[i].read ? POLLIN : 0) | (sockets[i].write ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  const int rc = ::poll(fds.data(), static_cast<nfds_t>(n), waitMs);
  for (size_t i = 0; i < n; ++i) {
    // poll reports errors and hang-ups unasked, so a socket awaited only for writing can come back
    // readable.
    sockets[i].readable = rc > 0 && (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    sockets[i].writable = rc > 0 && (fds[i].revents & POLLOUT) != 0;
  }
  return rc;
}

}  // namespace platform
