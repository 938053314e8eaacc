#ifndef GLEANWRIGHT_ENRICHER_TESTING_DNS_SERVER_H_
#define GLEANWRIGHT_ENRICHER_TESTING_DNS_SERVER_H_

// A dnsmasq on a free UDP port of 127.0.0.1 that answers only from the
// records it is given (no upstream servers, no hosts file), for tests of alias
// lookups. Names it does not know are refused.

#include <string>
#include <vector>

#include "enricher/testing/loopback.h"

namespace enricher::testing {

class TestDNS {
 public:
  // options are dnsmasq record options such as "--cname=www.a.test,a.test",
  // "--host-record=a.test,127.0.0.1" or "--address=/nx.test/" (NXDOMAIN).
  // Waits until the server answers.
  explicit TestDNS(const std::vector<std::string>& options);
  ~TestDNS();  // stops the server
  TestDNS(const TestDNS&) = delete;
  TestDNS& operator=(const TestDNS&) = delete;

  // Whether dnsmasq runs here; tests skip when it does not.
  bool Running() const { return running_; }
  // "127.0.0.1:port"
  std::string Address() const;

 private:
  int pid_ = -1;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_TESTING_DNS_SERVER_H_
