// How the client ends, classifies and retries answers that break the rules:
// the scenarios of testing/fetch_fault_cases.h, which the Windows suite under
// Wine runs too (fetch_windows_test.cpp), served here over plain TCP and TLS.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "enricher/fetch/fetch.h"
#include "enricher/testing/ca_file.h"
#include "enricher/testing/fault_server.h"
#include "enricher/testing/fetch_fault_cases.h"
#include "enricher/testing/fetch_faults.h"

namespace enricher {
namespace {

using namespace std::chrono_literals;
using testing::FaultClient;
using testing::FaultServer;
using testing::FetchFault;

// Runs each fault in the table as a test of its own against one plain and one TLS server that hold
// the same scenarios. Servers and certificate authority are static, so they are made once and
// serve the whole suite.
class FetchFaultsTest : public ::testing::TestWithParam<FetchFault> {
 protected:
  static void SetUpTestSuite() {
    trust_ = new testing::CAFile();
    plain_ = new FaultServer();
    // Needs trust_ first, because the server's certificate is issued by that authority.
    tls_ = new FaultServer(trust_->ca().Issue({"fault.test", "proxy-refused.test"}));
    testing::AddFetchFaults(*plain_);
    testing::AddFetchFaults(*tls_);
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
    delete trust_;
  }

  static std::shared_ptr<HTTPClient> clientFor(FaultClient kind) {
    HTTPClientOptions o;
    o.timeout = 20s;
    o.caFile = trust_->path();
    switch (kind) {
      case FaultClient::kTestCA:
        // One entry per server, so that both the plain and the TLS one can be reached as
        // fault.test.
        o.connectTo = {plain_->ConnectTo("fault.test"), tls_->ConnectTo("fault.test")};
        return NewHTTPClient(o);
      case FaultClient::kSystemRoots:
        o.timeout = 10s;
        // Without a file the client is not told of the test authority.
        o.caFile.clear();
        o.connectTo = {plain_->ConnectTo("fault.test"), tls_->ConnectTo("fault.test")};
        return NewHTTPClient(o);
      case FaultClient::kProxy: {
        ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(plain_->Port())).c_str(), 1);
        // The proxy variable is set only around this call, so clients made later do not see it.
        // The plain server stands in as the proxy.
        auto c = NewHTTPClient(o);
        ::unsetenv("HTTPS_PROXY");
        return c;
      }
    }
    return nullptr;
  }
  // Static, so it can be passed as a plain function. A scheme other than "https" counts on the
  // plain server.
  static int requests(const std::string& scheme, const std::string& path) {
    return (scheme == "https" ? tls_ : plain_)->Hits(path);
  }

  inline static testing::CAFile* trust_ = nullptr;
  inline static FaultServer* plain_ = nullptr;
  inline static FaultServer* tls_ = nullptr;
};

TEST_P(FetchFaultsTest, EndsAndClassesAsTheTableSays) {
  const FetchFault& f = GetParam();
  auto c = clientFor(f.client);
  testing::CheckFetchFault(f, *c, &FetchFaultsTest::requests);
}

INSTANTIATE_TEST_SUITE_P(Table, FetchFaultsTest, ::testing::ValuesIn(testing::FetchFaults()),
                         [](const ::testing::TestParamInfo<FetchFault>& info) {
                           // Names must be unique within the suite and hold only characters that
                           // gtest accepts.
                           return testing::FetchFaultTestName(info.param);
                         });

}  // namespace
}  // namespace enricher
