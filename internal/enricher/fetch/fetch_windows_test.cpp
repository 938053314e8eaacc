// Fetches from the loopback web server that gw-loopback-server runs on the Linux side
// while this executable runs under Wine: first libcurl itself over plain HTTP and over
// TLS through Schannel, with the peer certificate read from the live Schannel context,
// then the engine's client and fetch. Without the server's environment the tests skip
// (the server then fails the run).

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: these need its types.
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "enricher/fetch/fetch.h"
#include "enricher/testing/fetch_fault_cases.h"

namespace {

struct Target {
  std::string host;
  std::string httpPort;
  std::string httpsPort;
  std::string caFile;
  std::string otherCaFile;
};

bool loopbackTarget(Target* t) {
  const char* host = std::getenv("GW_TEST_HOST");
  const char* http = std::getenv("GW_TEST_HTTP_PORT");
  const char* https = std::getenv("GW_TEST_HTTPS_PORT");
  const char* ca = std::getenv("GW_TEST_CA_FILE");
  const char* other = std::getenv("GW_TEST_OTHER_CA_FILE");
  if (!host || !http || !https || !ca || !other) return false;
  *t = {host, http, https, ca, other};
  return true;
}

struct Peer {
  bool seen = false;
  std::string issuerOrg;
  std::string issuerCN;
  long long expiryDays = -1;
};

struct Transfer {
  std::string body;
  Peer peer;
  CURL* easy = nullptr;
};

std::string issuerAttr(PCCERT_CONTEXT cert, const char* oid) {
  char buf[256] = {};
  DWORD n = CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG, const_cast<char*>(oid), buf,
                               sizeof buf);
  return n > 1 ? std::string(buf, n - 1) : std::string();
}

// Reads the server's own certificate while the connection is live: a reused
// connection may no longer carry it afterwards.
void readPeer(Transfer* t) {
  if (t->peer.seen) return;
  const curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_SCHANNEL || info->internals == nullptr) {
    return;
  }
  auto* ctx = static_cast<CtxtHandle*>(info->internals);
  PCCERT_CONTEXT cert = nullptr;
  if (QueryContextAttributesA(ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || cert == nullptr) return;
  t->peer.seen = true;
  t->peer.issuerOrg = issuerAttr(cert, szOID_ORGANIZATION_NAME);
  t->peer.issuerCN = issuerAttr(cert, szOID_COMMON_NAME);
  ULARGE_INTEGER notAfter;
  notAfter.LowPart = cert->pCertInfo->NotAfter.dwLowDateTime;
  notAfter.HighPart = cert->pCertInfo->NotAfter.dwHighDateTime;
  FILETIME nowFt;
  GetSystemTimeAsFileTime(&nowFt);
  ULARGE_INTEGER now;
  now.LowPart = nowFt.dwLowDateTime;
  now.HighPart = nowFt.dwHighDateTime;
  double hours = (static_cast<double>(notAfter.QuadPart) - static_cast<double>(now.QuadPart)) / 1e7 / 3600.0;
  t->peer.expiryDays = static_cast<long long>(hours / 24.0);
  CertFreeCertificateContext(cert);
}

size_t onHeader(char*, size_t size, size_t n, void* user) {
  readPeer(static_cast<Transfer*>(user));
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

// One GET of scheme://host/path through the loopback ports. Returns the curl result.
CURLcode get(const Target& t, const std::string& scheme, const std::string& path, long* status, Transfer* out) {
  CURL* h = curl_easy_init();
  out->easy = h;
  std::string url = scheme + "://" + t.host + path;
  curl_slist* connectTo = nullptr;
  connectTo = curl_slist_append(connectTo, (":80:127.0.0.1:" + t.httpPort).c_str());
  connectTo = curl_slist_append(connectTo, (":443:127.0.0.1:" + t.httpsPort).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
  if (!t.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, t.caFile.c_str());
  // The test CA publishes no revocation list, and Schannel would otherwise insist.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, out);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(h);
  curl_slist_free_all(connectTo);
  out->easy = nullptr;
  return rc;
}

class WindowsFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!loopbackTarget(&target_)) GTEST_SKIP() << "run through gw-loopback-server";
  }
  Target target_;
};

TEST_F(WindowsFetch, SchannelAndHTTP2AreBuiltIn) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  EXPECT_NE(std::string(v->ssl_version).find("Schannel"), std::string::npos) << v->ssl_version;
  EXPECT_TRUE(v->features & CURL_VERSION_HTTP2);
  EXPECT_TRUE(v->features & CURL_VERSION_ASYNCHDNS);
  EXPECT_TRUE(v->features & CURL_VERSION_LIBZ);
}

TEST_F(WindowsFetch, PlainHTTP) {
  long status = 0;
  Transfer t;
  ASSERT_EQ(get(target_, "http", "/", &status, &t), CURLE_OK);
  EXPECT_EQ(status, 200);
  EXPECT_NE(t.body.find("hello from loopback"), std::string::npos) << t.body;
  EXPECT_FALSE(t.peer.seen);

  Transfer missing;
  ASSERT_EQ(get(target_, "http", "/missing", &status, &missing), CURLE_OK);
  EXPECT_EQ(status, 404);
}

TEST_F(WindowsFetch, HTTPSWithCertificate) {
  long status = 0;
  Transfer t;
  CURLcode rc = get(target_, "https", "/", &status, &t);
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(status, 200);
  EXPECT_NE(t.body.find("hello from loopback"), std::string::npos) << t.body;
  ASSERT_TRUE(t.peer.seen);
  EXPECT_EQ(t.peer.issuerOrg, "Gleanwright Test Org");
  EXPECT_EQ(t.peer.issuerCN, "Gleanwright Test Root");
  // Issued for 90 days a moment ago.
  EXPECT_EQ(t.peer.expiryDays, 89);
}

// With a CA file, libcurl checks the chain itself through the system's chain engine.
// (Without one it leaves the check to Schannel, which Wine does not make: under Wine an
// unknown issuer then passes, so this case needs a file that trusts someone else.)
TEST_F(WindowsFetch, CertificateOfAnotherCAIsRefused) {
  Target wrong = target_;
  wrong.caFile = target_.otherCaFile;
  long status = 0;
  Transfer t;
  CURLcode rc = get(wrong, "https", "/", &status, &t);
  EXPECT_EQ(rc, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(rc);
  EXPECT_TRUE(t.body.empty());
}

class EngineFetch : public WindowsFetch {
 protected:
  std::shared_ptr<enricher::HTTPClient> client(const std::string& caFile) {
    enricher::HTTPClientOptions o;
    o.timeout = std::chrono::seconds(60);
    o.connectTo = {":80:127.0.0.1:" + target_.httpPort, ":443:127.0.0.1:" + target_.httpsPort};
    o.caFile = caFile;
    return enricher::NewHTTPClient(o);
  }
  std::string url(const std::string& scheme, const std::string& path) {
    return scheme + "://" + target_.host + path;
  }
};

TEST_F(EngineFetch, PagesOverHTTPAndHTTPS) {
  auto c = client(target_.caFile);
  enricher::FetchResult plain = enricher::fetchWithRetry({}, *c, url("http", "/"), false);
  ASSERT_FALSE(plain.err) << plain.err.text << " / " << plain.err.detail;
  EXPECT_EQ(plain.page->StatusCode, 200);
  EXPECT_NE(plain.page->Body.find("hello from loopback"), std::string::npos);
  EXPECT_FALSE(plain.page->HasSSL);
  EXPECT_EQ(plain.page->SSLExpiryDays, -1);

  // The second fetch goes over the pooled connection; the certificate must still show.
  for (int i = 0; i < 2; ++i) {
    enricher::FetchResult tls = enricher::fetchWithRetry({}, *c, url("https", "/"), false);
    ASSERT_FALSE(tls.err) << tls.err.text << " / " << tls.err.detail;
    EXPECT_EQ(tls.page->StatusCode, 200);
    EXPECT_NE(tls.page->Body.find("hello from loopback"), std::string::npos);
    EXPECT_TRUE(tls.page->HasSSL);
    EXPECT_EQ(tls.page->SSLIssuer, "Gleanwright Test Org");
    EXPECT_EQ(tls.page->SSLExpiryDays, 89);
  }
  enricher::FetchResult missing = enricher::fetchWithRetry({}, *c, url("https", "/missing"), false);
  ASSERT_FALSE(missing.err);
  EXPECT_EQ(missing.page->StatusCode, 404);
}

TEST_F(EngineFetch, UntrustedIssuerIsATLSFailure) {
  auto c = client(target_.otherCaFile);
  enricher::FetchResult r = enricher::fetchWithRetry({}, *c, url("https", "/"), false);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(enricher::classifyFetchError(r.err), "Unreachable (TLS)") << r.err.text << " / " << r.err.detail;
}

// The faulty answers of testing/fetch_faults.h, fetched through Schannel and
// Winsock: the same cases as fetch_faults_net_test.cpp on Linux.
class FaultFetch : public EngineFetch {
 protected:
  void SetUp() override {
    EngineFetch::SetUp();
    if (IsSkipped()) return;
    const char* http = std::getenv("GW_TEST_FAULT_HTTP_PORT");
    const char* https = std::getenv("GW_TEST_FAULT_HTTPS_PORT");
    if (!http || !https) GTEST_SKIP() << "no fault server";
    faultConnectTo_ = {"fault.test:80:127.0.0.1:" + std::string(http), "fault.test:443:127.0.0.1:" + std::string(https)};
  }
  std::shared_ptr<enricher::HTTPClient> faultClient(const std::string& caFile,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    enricher::HTTPClientOptions o;
    o.timeout = timeout;
    o.connectTo = faultConnectTo_;
    o.caFile = caFile;
    return enricher::NewHTTPClient(o);
  }
  // Requests the fault server of scheme has had for path so far.
  int hits(const std::string& scheme, const std::string& path) {
    auto c = faultClient(target_.caFile);
    enricher::FetchResult r = enricher::fetchWithRetry({}, *c, scheme + "://fault.test/hits?" + path, false);
    if (r.err) ADD_FAILURE() << "hits: " << r.err.text << " / " << r.err.detail;
    return r.err ? -1 : std::atoi(r.page->Body.c_str());
  }
  static double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  std::vector<std::string> faultConnectTo_;
};

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// close_notify with the TCP connection left open. Windows' Schannel reports
// the alert (SEC_I_CONTEXT_EXPIRED) and the body ends there. Wine 8's
// Schannel consumes the alert record and returns success with no data, so
// libcurl cannot tell and waits for more until the limit: then the body that
// arrived still makes the page.
TEST_F(FaultFetch, CloseNotifyOnAnOpenConnection) {
  const bool wine = underWine();
  auto c = faultClient(target_.caFile, std::chrono::seconds(wine ? 2 : 20));
  auto t0 = std::chrono::steady_clock::now();
  enricher::FetchResult r = enricher::fetchWithRetry({}, *c, "https://fault.test/close-body-notify-open", true);
  ASSERT_FALSE(r.err) << r.err.text << " / " << r.err.detail;
  EXPECT_EQ(r.page->Body, enricher::testing::kCloseDelimitedBody);
  if (!wine) {
    EXPECT_LT(secondsSince(t0), 10.0);
  }
}

// The scenarios of testing/fetch_fault_cases.h, as on Linux. Schannel ends
// every close-delimited body with a receive error, with close_notify or
// without: still the end of the body, on the first attempt.
class FaultTable : public FaultFetch, public ::testing::WithParamInterface<enricher::testing::FetchFault> {
 protected:
  std::shared_ptr<enricher::HTTPClient> clientFor(enricher::testing::FaultClient kind) {
    using enricher::testing::FaultClient;
    switch (kind) {
      case FaultClient::kTestCA:
        return faultClient(target_.caFile);
      case FaultClient::kSystemRoots:
        return faultClient("", std::chrono::seconds(10));
      case FaultClient::kProxy: {
        _putenv_s("HTTPS_PROXY", ("http://127.0.0.1:" + std::string(std::getenv("GW_TEST_FAULT_HTTP_PORT"))).c_str());
        enricher::HTTPClientOptions o;
        o.timeout = std::chrono::seconds(20);
        o.caFile = target_.caFile;
        auto c = enricher::NewHTTPClient(o);
        _putenv_s("HTTPS_PROXY", "");
        return c;
      }
    }
    return nullptr;
  }
};

TEST_P(FaultTable, EndsAndClassesAsTheTableSays) {
  const enricher::testing::FetchFault& f = GetParam();
  if (f.windowsApart) GTEST_SKIP() << "checked by a test of its own here";
  auto c = clientFor(f.client);
  enricher::testing::CheckFetchFault(f, *c, [this](const std::string& scheme, const std::string& path) {
    return hits(scheme, path);
  });
}

INSTANTIATE_TEST_SUITE_P(Table, FaultTable, ::testing::ValuesIn(enricher::testing::FetchFaults()),
                         [](const ::testing::TestParamInfo<enricher::testing::FetchFault>& info) {
                           return enricher::testing::FetchFaultTestName(info.param);
                         });

// The client checks chains against a CA file itself, with the file loaded once
// (or, not shared, leaves the file to libcurl for each handshake): both trust
// the file's servers, over new and pooled connections, and refuse others.
TEST_F(FaultFetch, CAFileDecidesTrust) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("gw_cafile_" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  const std::string noCerts = (dir / "no-certs.pem").string();
  std::ofstream(noCerts) << "not a bundle\n";
  const std::string missing = (dir / "missing.pem").string();
  struct Case {
    const char* name;
    std::string caFile;
    std::string url;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"the server's CA", target_.caFile, url("https", "/"), true},
      {"another CA", target_.otherCaFile, url("https", "/"), false},
      // The fault server's certificate, from the same CA, names fault.test only.
      {"the server's CA, another name", target_.caFile, "https://wrong-name.test/close-body", false},
      {"a file without certificates", noCerts, url("https", "/"), false},
      {"no file", missing, url("https", "/"), false},
  };
  for (bool shared : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (shared ? ", loaded once" : ", left to libcurl"));
      enricher::HTTPClientOptions o;
      o.timeout = std::chrono::seconds(60);
      o.connectTo = {"wrong-name.test:443:127.0.0.1:" + std::string(std::getenv("GW_TEST_FAULT_HTTPS_PORT")),
                     ":80:127.0.0.1:" + target_.httpPort, ":443:127.0.0.1:" + target_.httpsPort};
      o.caFile = c.caFile;
      o.shareCAStore = shared;
      auto client = enricher::NewHTTPClient(o);
      for (int i = 0; i < 2; ++i) {  // the second over the pooled connection, or a new one after a refusal
        enricher::FetchResult r = enricher::fetchWithRetry({}, *client, c.url, false);
        if (c.trusted) {
          ASSERT_FALSE(r.err) << r.err.text << " / " << r.err.detail;
          EXPECT_EQ(r.page->StatusCode, 200);
          EXPECT_EQ(r.page->SSLIssuer, "Gleanwright Test Org");
        } else {
          ASSERT_TRUE(r.err);
          EXPECT_EQ(enricher::classifyFetchError(r.err), "Unreachable (TLS)") << r.err.text << " / " << r.err.detail;
        }
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Both I/O loops: the one that selects over the sockets libcurl asks for, and
// libcurl's own polling.
TEST_F(FaultFetch, StopEndsAStalledFetchAtOnce) {
  for (bool events : {true, false}) {
    SCOPED_TRACE(events ? "socket events" : "library polling");
    enricher::HTTPClientOptions o;
    o.timeout = std::chrono::seconds(30);
    o.connectTo = faultConnectTo_;
    o.caFile = target_.caFile;
    o.socketEvents = events;
    auto c = enricher::NewHTTPClient(o);
    for (const char* scheme : {"http", "https"}) {
      std::stop_source src;
      std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        src.request_stop();
      });
      auto t0 = std::chrono::steady_clock::now();
      enricher::FetchResult r =
          enricher::fetchWithRetry(src.get_token(), *c, std::string(scheme) + "://fault.test/silent", true);
      double took = secondsSince(t0);
      stopper.join();
      EXPECT_EQ(enricher::classifyFetchError(r.err), "Stopped") << scheme << ": " << r.err.text;
      EXPECT_LT(took, 5.0) << scheme;
    }
  }
}

TEST_F(EngineFetch, ManyWorkersShareOneClient) {
  for (bool events : {true, false}) {
    SCOPED_TRACE(events ? "socket events" : "library polling");
    enricher::HTTPClientOptions o;
    o.timeout = std::chrono::seconds(60);
    o.connectTo = {":80:127.0.0.1:" + target_.httpPort, ":443:127.0.0.1:" + target_.httpsPort};
    o.caFile = target_.caFile;
    o.socketEvents = events;
    auto c = enricher::NewHTTPClient(o);
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 24; ++w) {
      workers.emplace_back([&, w] {
        for (int k = 0; k < 4; ++k) {
          const bool tls = (w + k) % 2 == 1;
          enricher::FetchResult r = enricher::fetchWithRetry({}, *c, url(tls ? "https" : "http", "/"), false);
          if (!r.err && r.page->Body.find("hello from loopback") != std::string::npos && r.page->HasSSL == tls)
            good++;
        }
      });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(good.load(), 24 * 4);
  }
}

}  // namespace
