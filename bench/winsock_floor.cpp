// The floor of a Windows I/O loop under Wine: the cost of Winsock calls that do
// nothing (a poll that finds no event over k idle sockets, a select over the
// same set) and of one byte sent and received over loopback. Each Winsock call
// under Wine is a round trip to wineserver, so these figures bound what any
// loop of such calls can reach.
//
//   winsock_floor [ITERATIONS]
//
// Prints microseconds per call.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define FD_SETSIZE 1024  // Winsock's fd_set is a counted array: any size may be asked for
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool loopbackPair(SOCKET* a, SOCKET* b) {
  SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return false;
  *a = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (connect(*a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  *b = accept(l, nullptr, nullptr);
  closesocket(l);
  BOOL one = TRUE;
  setsockopt(*a, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  setsockopt(*b, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return *b != INVALID_SOCKET;
}

template <class F>
double microsPerCall(long iterations, F f) {
  auto t0 = Clock::now();
  for (long i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(iterations);
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = argc > 1 ? std::atol(argv[1]) : 100000;
  if (iterations < 1) iterations = 1;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  std::vector<SOCKET> idle;
  for (int i = 0; i < 256; ++i) {
    SOCKET a, b;
    if (!loopbackPair(&a, &b)) {
      std::fprintf(stderr, "cannot make loopback pairs\n");
      return 1;
    }
    idle.push_back(a);
    idle.push_back(b);
  }
  std::printf("%-40s %10s\n", "call", "us/call");
  for (int k : {1, 16, 64, 256}) {
    std::vector<WSAPOLLFD> fds(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i) fds[static_cast<size_t>(i)] = {idle[static_cast<size_t>(2 * i)], POLLRDNORM, 0};
    long n = std::max<long>(1, iterations / k);
    double us = microsPerCall(n, [&] { WSAPoll(fds.data(), static_cast<ULONG>(k), 0); });
    std::printf("WSAPoll, %3d idle sockets, no event       %10.2f\n", k, us);
    fd_set set;
    us = microsPerCall(n, [&] {
      FD_ZERO(&set);
      for (int i = 0; i < k; ++i) FD_SET(idle[static_cast<size_t>(2 * i)], &set);
      timeval tv{0, 0};
      select(0, &set, nullptr, nullptr, &tv);
    });
    std::printf("select, %3d idle sockets, no event        %10.2f\n", k, us);
  }
  SOCKET a = idle[0], b = idle[1];
  char byte = 'x';
  double rt = microsPerCall(iterations / 10 + 1, [&] {
    send(a, &byte, 1, 0);
    recv(b, &byte, 1, 0);
  });
  std::printf("%-40s %10.2f\n", "send + recv of one byte over loopback", rt);
  WSAEVENT ev = WSACreateEvent();
  rt = microsPerCall(iterations, [&] { WSAWaitForMultipleEvents(1, &ev, FALSE, 0, FALSE); });
  std::printf("%-40s %10.2f\n", "WSAWaitForMultipleEvents, none set", rt);
  for (SOCKET s : idle) closesocket(s);
  WSACleanup();
  return 0;
}
