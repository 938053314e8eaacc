#ifndef GLEANWRIGHT_ENRICHER_TESTING_LOOPBACK_H_
#define GLEANWRIGHT_ENRICHER_TESTING_LOOPBACK_H_

// Ports of 127.0.0.1 for test servers and for addresses that must fail.

namespace enricher::testing {

// A socket of type (SOCK_STREAM or SOCK_DGRAM) bound to a port of 127.0.0.1
// that the system picks, and for SOCK_STREAM listening with backlog. Returns
// the socket and sets *port, or returns -1 on failure. The caller closes it.
int BindLoopback(int type, int* port, int backlog = 128);

// A port of 127.0.0.1 that was free a moment ago and that nothing listens on
// (type SOCK_STREAM or SOCK_DGRAM): connections or queries sent there fail at
// once and never leave the machine.
int unusedLoopbackPort(int type);

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_TESTING_LOOPBACK_H_
