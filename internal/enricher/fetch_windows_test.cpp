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

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "enricher/crawler.h"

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

}  // namespace
