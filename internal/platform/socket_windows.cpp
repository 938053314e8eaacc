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

size_t ParseIPAddress(const std::string& text, unsigned char out[16]) {
  unsigned char a[16];
  if (inet_pton(AF_INET, text.c_str(), a) == 1) {
    std::memcpy(out, a, 4);
    return 4;
  }
  if (inet_pton(AF_INET6, text.c_str(), a) == 1) {
    std::memcpy(out, a, 16);
    return 16;
  }
  return 0;
}

size_t SocketAddressIP(const void* addr, size_t len, unsigned char out[16]) {
  sockaddr_storage ss{};
  std::memcpy(&ss, addr, len < sizeof ss ? len : sizeof ss);
  if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, 4);
    return 4;
  }
  if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, 16);
    return 16;
  }
  return 0;
}

uintptr_t OpenSocket(int family, int type, int protocol) {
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
    sockets[i].readable = rc > 0 && (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    sockets[i].writable = rc > 0 && (fds[i].revents & POLLOUT) != 0;
  }
  return rc;
}

}  // namespace platform
