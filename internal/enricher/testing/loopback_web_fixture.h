#ifndef GLEANWRIGHT_ENRICHER_TESTING_LOOPBACK_WEB_FIXTURE_H_
#define GLEANWRIGHT_ENRICHER_TESTING_LOOPBACK_WEB_FIXTURE_H_

// A test fixture for the fetch layer and the crawl above it: per test suite, a
// test CA and its file, a loopback web server whose sites it vouches for, a
// fault server on fault.test, and closed.test:80 that refuses connections.
// Clients reach them through connect-to rules, so no name is ever resolved.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "enricher/fetch/http_client.h"
#include "enricher/testing/ca_file.h"
#include "enricher/testing/fault_server.h"
#include "enricher/testing/loopback.h"
#include "enricher/testing/web_server.h"

namespace enricher::testing {

class LoopbackWebTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trust_ = new CAFile();
    ca_ = &trust_->ca();
    caFile_ = &trust_->path();
    dir_ = &trust_->dir();
    web_ = new TestWebServer(*ca_);
    fault_ = new FaultServer();
    closed_ = unusedLoopbackPort(SOCK_STREAM);
  }
  static void TearDownTestSuite() {
    delete fault_;
    delete web_;
    delete trust_;
  }

  // A client's options with the rules for all three, and the test CA trusted.
  static HTTPClientOptions options(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    HTTPClientOptions o;
    o.timeout = timeout;
    o.caFile = *caFile_;
    o.connectTo = {fault_->ConnectTo("fault.test"), "closed.test:80:127.0.0.1:" + std::to_string(closed_)};
    for (const auto& r : web_->ConnectTo()) o.connectTo.push_back(r);
    return o;
  }
  static std::shared_ptr<HTTPClient> client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return NewHTTPClient(options(timeout));
  }

  inline static CAFile* trust_ = nullptr;
  inline static TestCA* ca_ = nullptr;
  inline static const std::string* caFile_ = nullptr;
  inline static const std::filesystem::path* dir_ = nullptr;  // a scratch folder of the suite
  inline static TestWebServer* web_ = nullptr;
  inline static FaultServer* fault_ = nullptr;
  inline static int closed_ = 0;
};

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_TESTING_LOOPBACK_WEB_FIXTURE_H_
