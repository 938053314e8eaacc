#ifndef GLEANWRIGHT_ENRICHER_TESTING_FETCH_FAULT_CASES_H_
#define GLEANWRIGHT_ENRICHER_TESTING_FETCH_FAULT_CASES_H_

// The fault scenarios that the fetch suites of both platforms run against the
// answers of fetch_faults.h: what the client makes of each, with retries. The
// Linux suite (fetch/fetch_faults_net_test.cpp) serves them in-process; the
// Windows suite under Wine (fetch/fetch_windows_test.cpp) fetches them from
// gw-loopback-server through Winsock and Schannel. Header only, so that the
// Windows suite builds it without the rest of this folder.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "enricher/fetch/fetch.h"
#include "enricher/testing/fetch_faults.h"

namespace enricher::testing {

// The client a scenario is fetched with.
enum class FaultClient {
  kTestCA,       // the test CA trusted through its file; fault.test on the fault servers; 20 s
  kSystemRoots,  // the same without a CA file: only the system's roots; 10 s
  kProxy,        // HTTPS_PROXY at the plain fault server, no connect-to rules; 20 s
};

struct FetchFault {
  const char* name;
  const char* url;
  FaultClient client;
  // Where the server counts the scenario's requests.
  const char* countScheme;
  const char* countPath;
  // A page with this body comes back, or (body null) an error with this note.
  const char* body;
  const char* note;
  bool transient;  // isTransientNetErr of the error
  FetchError::Kind kind = FetchError::Kind::kNone;  // the error's kind, when it is checked
  const char* textHas = nullptr;                    // words the error's text holds, when checked
  int requests = 1;           // 1 for a final answer; 3 when every attempt fails alike
  double maxSeconds = 0;      // the fetch ends sooner than this (0: no bound)
  bool windowsApart = false;  // the Windows suite checks this one in a test of its own
};

// The scenarios.
inline const std::vector<FetchFault>& FetchFaults() {
  using K = FetchError::Kind;
  static const char* kBody = kCloseDelimitedBody;
  static const std::vector<FetchFault> faults = {
      // A body without length or chunking ends where the connection ends,
      // however the TLS layer says goodbye; an empty one is a page too, on the
      // first attempt, long before the limit.
      {"http close-body", "http://fault.test/close-body", FaultClient::kTestCA, "http", "/close-body", kBody,
       nullptr, false, K::kNone, nullptr, 1, 10.0},
      {"http close-empty", "http://fault.test/close-empty", FaultClient::kTestCA, "http", "/close-empty", "",
       nullptr, false, K::kNone, nullptr, 1, 10.0},
      {"https close-body", "https://fault.test/close-body", FaultClient::kTestCA, "https", "/close-body", kBody,
       nullptr, false, K::kNone, nullptr, 1, 10.0},
      {"https close-body-notify", "https://fault.test/close-body-notify", FaultClient::kTestCA, "https",
       "/close-body-notify", kBody, nullptr, false, K::kNone, nullptr, 1, 10.0},
      // close_notify ends the body even while the TCP connection stays open.
      {"https close-body-notify-open", "https://fault.test/close-body-notify-open", FaultClient::kTestCA, "https",
       "/close-body-notify-open", kBody, nullptr, false, K::kNone, nullptr, 1, 10.0, true},
      {"https close-empty", "https://fault.test/close-empty", FaultClient::kTestCA, "https", "/close-empty", "",
       nullptr, false, K::kNone, nullptr, 1, 10.0},
      {"https close-empty-notify", "https://fault.test/close-empty-notify", FaultClient::kTestCA, "https",
       "/close-empty-notify", "", nullptr, false, K::kNone, nullptr, 1, 10.0},
      // A head that breaks off is an unexpected end of stream: retried, and a
      // failure when every attempt breaks the same way.
      {"http cut-head", "http://fault.test/cut-head", FaultClient::kTestCA, "http", "/cut-head", nullptr,
       "Unreachable", true, K::kEOF, nullptr, 3},
      {"https cut-head", "https://fault.test/cut-head", FaultClient::kTestCA, "https", "/cut-head", nullptr,
       "Unreachable", true, K::kEOF, nullptr, 3},
      // A head too large to take is the server's fault and final.
      {"http huge-headers", "http://fault.test/huge-headers", FaultClient::kTestCA, "http", "/huge-headers",
       nullptr, "Unreachable", false},
      {"http huge-line", "http://fault.test/huge-line", FaultClient::kTestCA, "http", "/huge-line", nullptr,
       "Unreachable", false},
      {"https huge-headers", "https://fault.test/huge-headers", FaultClient::kTestCA, "https", "/huge-headers",
       nullptr, "Unreachable", false},
      {"https huge-line", "https://fault.test/huge-line", FaultClient::kTestCA, "https", "/huge-line", nullptr,
       "Unreachable", false},
      // A proxy's refusal to open the tunnel is a complete answer, not a broken stream.
      {"proxy refusing the tunnel", "https://proxy-refused.test/", FaultClient::kProxy, "http",
       "proxy-refused.test:443", nullptr, "Unreachable", false, K::kNone, "403"},
      // With only the system's roots, which do not know the test CA, a silent
      // server fails as TLS at once, before a request reaches it.
      {"untrusted silent server", "https://fault.test/silent", FaultClient::kSystemRoots, "https", "/silent",
       nullptr, "Unreachable (TLS)", false, K::kNone, nullptr, 0, 5.0},
  };
  return faults;
}

// f's name as a test name: letters and digits, the rest made "_".
inline std::string FetchFaultTestName(const FetchFault& f) {
  std::string out = f.name;
  for (char& c : out)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  return out;
}

// Fetches f with retries through client and checks what comes back against
// it; requests(scheme, path) is the number of requests the fault server of
// scheme has had for path so far. A scenario whose attempts all fail alike is
// fetched once more without retries: one request more.
inline void CheckFetchFault(const FetchFault& f, HTTPClient& client,
                            const std::function<int(const std::string&, const std::string&)>& requests) {
  SCOPED_TRACE(f.name);
  const int before = requests(f.countScheme, f.countPath);
  const auto t0 = std::chrono::steady_clock::now();
  FetchResult r = fetchWithRetry(std::stop_token{}, client, f.url, true);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (f.body != nullptr) {
    ASSERT_FALSE(r.err) << r.err.text << " / " << r.err.detail;
    EXPECT_EQ(r.page->StatusCode, 200);
    EXPECT_EQ(r.page->Body, f.body);
  } else {
    EXPECT_FALSE(r.page);
    EXPECT_EQ(classifyFetchError(r.err), f.note) << r.err.text << " / " << r.err.detail;
    EXPECT_EQ(isTransientNetErr(r.err), f.transient) << r.err.text << " / " << r.err.detail;
    if (f.kind != FetchError::Kind::kNone) {
      EXPECT_EQ(r.err.kind, f.kind) << r.err.text << " / " << r.err.detail;
    }
    if (f.textHas != nullptr) {
      EXPECT_NE(r.err.text.find(f.textHas), std::string::npos) << r.err.text;
    }
  }
  EXPECT_EQ(requests(f.countScheme, f.countPath) - before, f.requests);
  if (f.maxSeconds > 0) {
    EXPECT_LT(took, f.maxSeconds);
  }
  if (f.requests > 1) {
    FetchResult once = fetchWithRetry(std::stop_token{}, client, f.url, false);
    EXPECT_FALSE(once.page);
    EXPECT_EQ(requests(f.countScheme, f.countPath) - before, f.requests + 1);
  }
}

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_TESTING_FETCH_FAULT_CASES_H_
