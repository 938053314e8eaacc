/*
 * Checks how fetch failures are labelled for the user and which of them count as transient, then
 * how a cancellable wait ends. The first two tests build errors by kind and text, without any
 * network, and read them through the two classifiers, whose answers differ: a lookup timeout is
 * labelled as a DNS failure and still is transient. The last test uses real time and a second
 * thread.
 */
#include "enricher/fetch/fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace enricher {
namespace {

using Kind = FetchError::Kind;

FetchError err(Kind kind, std::string text) { return fetchError(kind, std::move(text)); }

TEST(ClassifyFetchError, ClassesFollowTheKind) {
  // Each row pairs an error with its exact label; an error-free value gives an empty one. Kinds
  // without a label of their own, such as kReset or kBody, share the plain "Unreachable".
  struct Case {
    FetchError e;
    const char* note;
  } cases[] = {
      {FetchError{}, ""},
      {err(Kind::kDNS, "name resolution failed: no such host"), "Unreachable (DNS)"},
      // a host lookup that times out is a lookup failure first
      {err(Kind::kDNSTimeout, "name resolution failed: lookup timeout"), "Unreachable (DNS)"},
      {err(Kind::kRedirect, "too many redirects"), "Unreachable (Redirect loop)"},
      {err(Kind::kRedirect, "redirect loop detected"), "Unreachable (Redirect loop)"},
      {err(Kind::kPrivateNetwork, "redirect refused: it leads into a private network"), "Unreachable"},
      {err(Kind::kTimeout, "timeout awaiting response"), "Unreachable (Timeout)"},
      {err(Kind::kTimeout, "dial timeout"), "Unreachable (Timeout)"},
      {err(Kind::kRefused, "connection refused"), "Unreachable (Refused)"},
      {err(Kind::kTLS, "x509: certificate verification failed"), "Unreachable (TLS)"},
      {err(Kind::kTLS, "tls: handshake failure"), "Unreachable (TLS)"},
      {CancelledError(), "Stopped"},
      {err(Kind::kReset, "connection reset by peer"), "Unreachable"},
      {err(Kind::kEOF, "unexpected EOF"), "Unreachable"},
      {err(Kind::kEOF, "unexpected EOF during handshake"), "Unreachable"},
      {err(Kind::kBody, "gzip: invalid header"), "Unreachable"},
      {err(Kind::kBodyTruncated, "unexpected EOF"), "Unreachable"},
      // the words of another class in the text do not change the class
      {err(Kind::kOther, "transfer failed: Problem with the local SSL certificate"), "Unreachable"},
  };
  // The error text is printed on failure because several rows expect the same label.
  for (const auto& c : cases) EXPECT_EQ(classifyFetchError(c.e), c.note) << c.e.text;
}

TEST(IsTransientNetErr, TimeoutsResetsAndEndsOfStream) {
  EXPECT_FALSE(isTransientNetErr(FetchError{}));
  EXPECT_TRUE(isTransientNetErr(err(Kind::kTimeout, "timeout awaiting response")));
  EXPECT_TRUE(isTransientNetErr(err(Kind::kReset, "read: Connection Reset by peer")));
  EXPECT_TRUE(isTransientNetErr(err(Kind::kEOF, "unexpected EOF")));
  EXPECT_TRUE(isTransientNetErr(err(Kind::kDNSTimeout, "name resolution failed: lookup timeout")));
  // A body cut short is transient, while one that fails to decode (kBody, below) is not, though
  // both are labelled "Unreachable".
  EXPECT_TRUE(isTransientNetErr(err(Kind::kBodyTruncated, "unexpected EOF")));
  EXPECT_FALSE(isTransientNetErr(err(Kind::kDNS, "name resolution failed: no such host")));
  EXPECT_FALSE(isTransientNetErr(err(Kind::kRefused, "connection refused")));
  EXPECT_FALSE(isTransientNetErr(err(Kind::kTLS, "x509: certificate verification failed")));
  EXPECT_FALSE(isTransientNetErr(err(Kind::kRedirect, "too many redirects")));
  EXPECT_FALSE(isTransientNetErr(err(Kind::kPrivateNetwork, "redirect refused: it leads into a private network")));
  EXPECT_FALSE(isTransientNetErr(err(Kind::kBody, "gzip: invalid header")));
  EXPECT_FALSE(isTransientNetErr(CancelledError()));
}

TEST(SleepCtx, WaitsOrEndsOnCancel) {
  // One source serves both waits: the first must run its full 50 ms because no stop has been
  // requested yet.
  std::stop_source src;
  auto t0 = std::chrono::steady_clock::now();
  sleepCtx(src.get_token(), std::chrono::milliseconds(50));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

  // The stop may land before or during the second wait; either way sleepCtx has to return early.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    src.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  sleepCtx(src.get_token(), std::chrono::seconds(30));
  // The stop comes after about 50 ms, so 5 s leaves room for a slow machine yet stays far below
  // the 30 s asked for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // Destroying a thread that is still joinable would terminate the program.
  stopper.join();
}

}  // namespace
}  // namespace enricher
