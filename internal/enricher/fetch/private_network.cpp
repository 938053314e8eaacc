/*
 * Judges addresses by their bytes: a host is lowercased and stripped to a bare name or address,
 * the text overload parses it, and the byte overload compares prefixes. IPv6 forms that carry an
 * IPv4 address end in the same check as plain IPv4. No name is looked up, so one outside localhost
 * counts as not private.
 */
#include "enricher/fetch/private_network.h"

#include <cstring>
#include <string>

#include "enricher/text/text.h"
#include "platform/socket.h"

namespace enricher {
namespace {

bool privateV4(const unsigned char* a) {
  // Compares the first byte whole and the second under a mask: for 172.16/12, 31 & 0xF0 gives 16
  // and matches, while 32 & 0xF0 gives 32 and does not.
  auto in = [a](unsigned char net, unsigned char mask2, unsigned char net2) {
    return a[0] == net && (a[1] & mask2) == net2;
  };
  return a[0] == 0 || a[0] == 127 || a[0] == 10 || in(172, 0xF0, 16) || in(192, 0xFF, 168) ||
         in(169, 0xFF, 254) || in(100, 0xC0, 64);
}

}  // namespace

bool isPrivateNetworkAddress(std::string_view ip) {
  unsigned char a[16];
  const size_t len = platform::ParseIPAddress(std::string(ip), a);
  return isPrivateNetworkAddress(a, len);
}

bool isPrivateNetworkAddress(const unsigned char* a, size_t len) {
  if (len == 4) return privateV4(a);
  if (len != 16) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMapped, sizeof kMapped) == 0) return privateV4(a + 12);
  // NAT64: the well-known prefix carries the IPv4 address it stands for; the
  // local-use one (64:ff9b:1::/48) is a network of the site's own.
  static constexpr unsigned char kNAT64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a, kNAT64, sizeof kNAT64) == 0) return privateV4(a + 12);
  if (std::memcmp(a, kNAT64, 4) == 0 && a[4] == 0 && a[5] == 1) return true;
  bool zeroTo14 = true;
  for (int i = 0; i < 15; ++i) zeroTo14 = zeroTo14 && a[i] == 0;
  if (zeroTo14 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if ((a[0] & 0xFE) == 0xFC) return true;                    // fc00::/7
  return a[0] == 0xFE && ((a[1] & 0xC0) == 0x80 || (a[1] & 0xC0) == 0xC0);  // fe80::/10, fec0::/10
}

bool isPrivateNetworkHost(std::string_view host) {
  std::string h = asciiLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // Brackets have to be gone before this cut, since the zone sits inside them: [fe80::1%25eth0]
  // becomes fe80::1%25eth0, then fe80::1.
  if (size_t zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)) return true;
  return isPrivateNetworkAddress(h);
}

}  // namespace enricher
