#include "enricher/fetch/private_network.h"

#include <gtest/gtest.h>

namespace enricher {
namespace {

TEST(PrivateNetwork, AddressesAndHosts) {
  struct Case {
    const char* text;
    // False for bracketed literals and for localhost names even where the host check says true,
    // because this overload parses the text as it stands.
    bool address;  // isPrivateNetworkAddress
    // Differs from the address answer only where brackets, a zone or a localhost name is involved;
    // notlocalhost stays false because the suffix compared includes the dot.
    bool host;     // isPrivateNetworkHost
  } cases[] = {
      {"127.0.0.1", true, true},
      {"127.255.0.9", true, true},
      {"0.0.0.0", true, true},
      {"10.1.2.3", true, true},
      {"172.16.0.1", true, true},
      {"172.31.255.255", true, true},
      {"172.32.0.1", false, false},
      {"172.15.0.1", false, false},
      {"192.168.1.1", true, true},
      {"192.169.1.1", false, false},
      {"169.254.169.254", true, true},
      {"100.64.0.1", true, true},
      {"100.128.0.1", false, false},
      {"8.8.8.8", false, false},
      {"203.0.113.7", false, false},
      {"::", true, true},
      {"::1", true, true},
      {"[::1]", false, true},
      {"fe80::1", true, true},
      {"[fe80::1%25eth0]", false, true},
      {"fc00::1", true, true},
      {"fd12:3456::1", true, true},
      {"fec0::1", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"[::ffff:7f00:1]", false, true},
      {"::ffff:10.0.0.1", true, true},
      {"::ffff:8.8.8.8", false, false},
      {"64:ff9b::127.0.0.1", true, true},
      {"[64:ff9b::a00:1]", false, true},
      {"64:ff9b::192.168.0.1", true, true},
      {"64:ff9b::8.8.8.8", false, false},
      {"64:ff9b:1::8.8.8.8", true, true},
      {"64:ff9b:2::1", false, false},
      {"2001:db8::1", false, false},
      {"2606:4700::1111", false, false},
      {"::2", false, false},
      {"localhost", false, true},
      {"LOCALHOST.", false, true},
      {"api.localhost", false, true},
      {"notlocalhost", false, false},
      {"example.com", false, false},
      {"10.0.0.1.example.com", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed text tells which row
    // failed.
    EXPECT_EQ(isPrivateNetworkAddress(c.text), c.address) << c.text;
    EXPECT_EQ(isPrivateNetworkHost(c.text), c.host) << c.text;
  }
}

}  // namespace
}  // namespace enricher
