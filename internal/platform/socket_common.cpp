// The parts of socket.h that are the same on every platform: the address
// structures and inet_pton are the same in Winsock and POSIX.
#include "platform/socket.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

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

}  // namespace platform
