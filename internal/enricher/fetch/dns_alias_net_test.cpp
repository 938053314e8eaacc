/*
 * Runs lookupCanonicalName against a local DNS server with fixed records, then against a bound UDP
 * socket that is never read. The first test checks which name comes back, the second that an
 * unanswered lookup ends at its deadline or soon after a stop.
 */
#include "enricher/fetch/dns_alias.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "enricher/testing/dns_server.h"
#include "enricher/testing/loopback.h"

namespace enricher {
namespace {

using namespace std::chrono_literals;

TEST(CanonicalNameNetTest, FollowsAliasesUnderDeadline) {
  testing::TestDNS dns({"--host-record=target.test,127.0.0.1", "--cname=www.alias.test,mid.alias.test",
                        "--cname=mid.alias.test,target.test", "--host-record=Final.TARGET.test,127.0.0.2",
                        "--cname=upper.test,Final.TARGET.test", "--address=/nx.test/"});
  if (!dns.Running()) GTEST_SKIP() << "dnsmasq not available";
  struct Case {
    const char* host;
    const char* canonical;
  } cases[] = {
      {"www.alias.test", "target.test"},
      {"WWW.Alias.Test.", "target.test"},
      {"target.test", "target.test"},
      {"upper.test", "final.target.test"},
      {"nx.test", ""},
      {"unknown.test", ""},
  };
  for (const auto& c : cases) {
    // Computed per case, so a slow lookup does not eat into the next one's two seconds.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    EXPECT_EQ(lookupCanonicalName(std::stop_token{}, c.host, deadline, dns.Address()), c.canonical) << c.host;
  }
}

TEST(CanonicalNameNetTest, SilentServerEndsAtDeadlineOrStop) {
  // A UDP socket that never answers.
  int port = 0;
  int fd = testing::BindLoopback(SOCK_DGRAM, &port);
  ASSERT_GE(fd, 0);
  std::string server = "127.0.0.1:" + std::to_string(port);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lookupCanonicalName(std::stop_token{}, "www.alias.test", t0 + 2s, server), "");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The lower bound shows that silence is waited out, not reported early as a failure.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 6.0);

  std::stop_source src;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    src.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lookupCanonicalName(src.get_token(), "www.alias.test", t0 + 2s, server), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "the stop ends the lookup before its deadline";
  // The thread holds src by reference, so it must end before src does.
  stopper.join();
  ::close(fd);
}

}  // namespace
}  // namespace enricher
