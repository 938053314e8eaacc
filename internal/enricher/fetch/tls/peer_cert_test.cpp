/*
 * Checks that day counts drop their fraction toward zero, before and after expiry.
 */
#include "enricher/fetch/tls/peer_cert.h"

#include <gtest/gtest.h>

#include <chrono>

namespace enricher {
namespace {

TEST(SSLExpiryDays, TruncatesTowardZero) {
  using std::chrono::hours;
  EXPECT_EQ(sslExpiryDays(hours(47)), 1);
  EXPECT_EQ(sslExpiryDays(hours(48)), 2);
  EXPECT_EQ(sslExpiryDays(hours(23)), 0);
  EXPECT_EQ(sslExpiryDays(hours(-12)), 0);
  // -30 / 24 is -1.25, which truncates to -1; rounding down would give -2.
  EXPECT_EQ(sslExpiryDays(hours(-30)), -1);
}

}  // namespace
}  // namespace enricher
