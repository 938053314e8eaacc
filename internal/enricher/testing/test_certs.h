#ifndef GLEANWRIGHT_ENRICHER_TESTING_TEST_CERTS_H_
#define GLEANWRIGHT_ENRICHER_TESTING_TEST_CERTS_H_

// A certificate authority made at test time with OpenSSL, and the leaf and
// self-signed certificates the loopback test servers present. Keys are
// P-256 so that making a few dozen certificates costs milliseconds.
//
// A TestCA is immutable after construction and safe to share between threads.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace enricher::testing {

// A certificate with its private key, both PEM-encoded.
struct CertKey {
  std::string certPem;
  std::string keyPem;
};

// A TLS server context that presents ck; aborts the test program when ck is
// not a usable certificate and key. The caller frees it (SSL_CTX_free).
SSL_CTX* NewServerContext(const CertKey& ck);

// Validity of an issued certificate, as offsets from the time of issue.
struct Validity {
  std::chrono::seconds notBefore = std::chrono::hours(-1);
  std::chrono::seconds notAfter = std::chrono::hours(24 * 90);
};

class TestCA {
 public:
  // Makes a fresh CA key and self-signed CA certificate. The CA's subject
  // carries O=organization when organization is not empty, and always
  // CN=commonName.
  explicit TestCA(std::string organization = "Gleanwright Test Org",
                  std::string commonName = "Gleanwright Test Root");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The CA certificate in PEM form.
  const std::string& CertPem() const { return certPem_; }

  // Writes the CA certificate to path. Returns false when the file cannot be written.
  bool WriteCertFile(const std::string& path) const;

  // Issues a server certificate for dnsNames (the first is also the subject's
  // CN) with the given validity, signed by this CA.
  CertKey Issue(const std::vector<std::string>& dnsNames, Validity validity = {}) const;

  // A certificate for dnsNames signed by its own key, which no CA vouches for.
  static CertKey SelfSigned(const std::vector<std::string>& dnsNames, Validity validity = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string certPem_;
};

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_TESTING_TEST_CERTS_H_
