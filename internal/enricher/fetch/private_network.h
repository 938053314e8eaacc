#ifndef GLEANWRIGHT_ENRICHER_FETCH_PRIVATE_NETWORK_H_
#define GLEANWRIGHT_ENRICHER_FETCH_PRIVATE_NETWORK_H_

// The networks the public web should never send the program into, as the
// redirect policy and the peer check of each hop judge them. Plain functions,
// safe to call from any thread.

#include <cstddef>
#include <string_view>

namespace enricher {

// Whether ip, an IPv4 address in dotted form or an IPv6 address in text form,
// lies in a network the public web should never send the program into:
// unspecified (0.0.0.0/8, ::), loopback (127/8, ::1), link-local
// (169.254/16, fe80::/10), private (10/8, 172.16/12, 192.168/16, the shared
// 100.64/10, fc00::/7, fec0::/10, the local-use NAT64 64:ff9b:1::/48). An
// IPv4-mapped IPv6 address and one under the well-known NAT64 prefix
// 64:ff9b::/96 are judged as the IPv4 address they carry. False for text that
// is not an address.
bool isPrivateNetworkAddress(std::string_view ip);
// The same for an address's bytes: 4 for IPv4, 16 for IPv6 (false for any
// other length).
bool isPrivateNetworkAddress(const unsigned char* a, size_t len);

// Whether a URL's host names such an address literally (an IPv6 literal may
// keep its brackets and zone), or is "localhost" or a name under ".localhost".
bool isPrivateNetworkHost(std::string_view host);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_FETCH_PRIVATE_NETWORK_H_
