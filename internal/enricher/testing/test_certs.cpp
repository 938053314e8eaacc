/*
 * Builds X.509 certificates with OpenSSL and hands them out as PEM text. TestCA makes its own key
 * and root once; Issue signs new leaves with them, while SelfSigned uses the leaf's own key. All
 * three go through makeCert, which fills in the fields, then the extensions, then signs.
 * NewServerContext goes the other way and parses a PEM pair into a TLS context. Inside, OpenSSL
 * objects are raw pointers, freed by the function that made them or by TestCA::Impl.
 */
#include "enricher/testing/test_certs.h"

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace enricher::testing {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fail("EVP_EC_gen");
  return key;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into memory that the BIO owns, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Whether cert's ECDSA signature has r and s of 32 bytes each.
bool fullWidthSignature(X509* cert) {
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert);
  const unsigned char* p = ASN1_STRING_get0_data(sig);
  ECDSA_SIG* ec = d2i_ECDSA_SIG(nullptr, &p, ASN1_STRING_length(sig));
  // A signature that does not decode as ECDSA counts as full width, so that makeCert's loop ends
  // instead of signing again.
  if (ec == nullptr) return true;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(ec, &r, &s);
  const bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
  ECDSA_SIG_free(ec);
  return full;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code both certificates; the subject key identifier, for one,
  // is worked out from cert.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy at the end of the list (-1), so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void setName(X509_NAME* name, const std::string& org, const std::string& cn) {
  if (!org.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
}

// Makes a certificate for key with the given subject, signed by signKey under
// issuerCert (or self-signed when issuerCert is null).
X509* makeCert(EVP_PKEY* key, const std::string& org, const std::string& cn, Validity v,
               X509* issuerCert, EVP_PKEY* signKey, bool isCA,
               const std::vector<std::string>& dnsNames) {
  X509* cert = X509_new();
  // Versions count from 0, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the positive serial fits its 16 bytes in DER without an extra leading
  // zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // The offsets are seconds from now: the default notBefore of -1 hour arrives here as -3600.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(v.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(v.notAfter.count()));
  X509_set_pubkey(cert, key);
  setName(X509_get_subject_name(cert), org, cn);
  // A self-signed certificate is its own issuer, so its subject has to be set before the issuer
  // name is copied from it.
  X509* issuer = issuerCert != nullptr ? issuerCert : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer));
  if (isCA) {
    addExt(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, issuer, NID_key_usage, "critical,digitalSignature");
    addExt(cert, issuer, NID_ext_key_usage, "serverAuth");
  }
  // "hash" digests the certificate's public key, so this has to come after X509_set_pubkey.
  addExt(cert, issuer, NID_subject_key_identifier, "hash");
  if (!dnsNames.empty()) {
    std::string san;
    for (const auto& n : dnsNames) {
      if (!san.empty()) san += ",";
      // Names a.test and b.test give "DNS:a.test,DNS:b.test".
      san += "DNS:" + n;
    }
    addExt(cert, issuer, NID_subject_alt_name, san);
  }
  // Wine's crypt32 (8.0) lays an ECDSA signature out as r and s at their
  // encoded lengths, where the check wants both at the curve's size, so about
  // one signature in 128 (r or s below 2^248) fails to verify. Signing again
  // draws a new nonce; the certificate is as valid either way.
  do {
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(cert, signKey, EVP_sha256()) == 0) fail("X509_sign");
  } while (!fullWidthSignature(cert));
  return cert;
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCA::TestCA(std::string organization, std::string commonName) : impl_(new Impl) {
  impl_->key = newKey();
  // The root is valid from 48 hours ago to 365 days ahead, so a leaf issued now with the default
  // validity (1 hour back, 90 days ahead) lies within it.
  Validity v{std::chrono::hours(-48), std::chrono::hours(24 * 365)};
  impl_->cert = makeCert(impl_->key, organization, commonName, v, nullptr, impl_->key, true, {});
  certPem_ = pemOf(impl_->cert);
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
TestCA::~TestCA() = default;

bool TestCA::WriteCertFile(const std::string& path) const {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(certPem_.data(), 1, certPem_.size(), f) == certPem_.size();
  // fclose writes out what is still buffered, so its result counts as well. It is called before ok
  // is looked at, which closes the file even after a short write.
  return std::fclose(f) == 0 && ok;
}

CertKey TestCA::Issue(const std::vector<std::string>& dnsNames, Validity validity) const {
  EVP_PKEY* key = newKey();
  std::string cn = dnsNames.empty() ? "localhost" : dnsNames.front();
  // The empty organization leaves O out of the subject. Each call makes a new key, so two leaves
  // for the same names still differ.
  X509* cert = makeCert(key, "", cn, validity, impl_->cert, impl_->key, false, dnsNames);
  CertKey out{pemOf(cert), pemOf(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

CertKey TestCA::SelfSigned(const std::vector<std::string>& dnsNames, Validity validity) {
  EVP_PKEY* key = newKey();
  std::string cn = dnsNames.empty() ? "localhost" : dnsNames.front();
  // A null issuer and the leaf's own key make this self-signed, while isCA false gives it the same
  // extensions as a leaf from Issue.
  X509* cert = makeCert(key, "Self Signed Org", cn, validity, nullptr, key, false, dnsNames);
  CertKey out{pemOf(cert), pemOf(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

SSL_CTX* NewServerContext(const CertKey& ck) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* b = BIO_new_mem_buf(ck.certPem.data(), static_cast<int>(ck.certPem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(ck.keyPem.data(), static_cast<int>(ck.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  // The certificate goes in first: SSL_CTX_use_PrivateKey then also fails when the key does not
  // belong to it.
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    std::fprintf(stderr, "test certificates: unusable certificate\n");
    std::abort();
  }
  // The context holds its own references by now, so these two are dropped.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace enricher::testing
