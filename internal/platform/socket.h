#ifndef GLEANWRIGHT_PLATFORM_SOCKET_H_
#define GLEANWRIGHT_PLATFORM_SOCKET_H_

// Sockets as the fetch layer sees them beside libcurl: address literals, the
// meaning of the socket layer's error numbers (errno on POSIX, Winsock's on
// Windows), whether the process is out of descriptors, and a wait on a few
// sockets. Safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The bytes of an IP address written as text: 4 for a dotted IPv4 address, 16
// for an IPv6 address; 0 (out untouched) when text is neither.
size_t ParseIPAddress(const std::string& text, unsigned char out[16]);

// The bytes of the IP address in a socket address of len bytes (a sockaddr_in
// or sockaddr_in6, as the system's socket calls take it): 4 or 16 as
// ParseIPAddress gives them; 0 for any other family.
size_t SocketAddressIP(const void* addr, size_t len, unsigned char out[16]);

// A new socket (family, type and protocol as the system's socket call takes
// them) that child processes do not inherit, or kNoSocket with the system's
// error number kept.
constexpr uintptr_t kNoSocket = ~uintptr_t{0};
uintptr_t OpenSocket(int family, int type, int protocol);

// What an error number of the socket layer says about a connection.
enum class SocketError {
  kOther,
  kRefused,         // ECONNREFUSED, WSAECONNREFUSED
  kTimedOut,        // ETIMEDOUT, WSAETIMEDOUT
  kReset,           // ECONNRESET, WSAECONNRESET
  kBrokenPipe,      // EPIPE, WSAESHUTDOWN
  kOutOfDescriptors,  // EMFILE, ENFILE (POSIX only: Windows has no such limit worth respecting)
};
SocketError ClassifySocketError(long code);

// Whether this process cannot open one more descriptor now because it or the
// system is at its limit. Always false on Windows.
bool OutOfDescriptors();

// One socket of a WaitForSockets call: what to wait for, and what it found.
struct SocketWait {
  uintptr_t socket = 0;  // the native socket (an int on POSIX, a SOCKET on Windows)
  bool read = false;
  bool write = false;
  bool readable = false;  // after the wait: readable, or failed, or hung up
  bool writable = false;
};

// Waits up to waitMs milliseconds until one of the n sockets is ready as asked
// (with none, just waits). Returns how many are ready, 0 when the time passed,
// negative on error.
int WaitForSockets(SocketWait* sockets, size_t n, int waitMs);

}  // namespace platform

#endif  // GLEANWRIGHT_PLATFORM_SOCKET_H_
