#include "enricher/fetch/tls/ca_store.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace enricher {

// One X509_STORE that every new connection's SSL_CTX gets, instead of the
// bundle parsed again (null: libcurl's own loading).
struct CAStore::Impl {
  std::string caFile;
  X509_STORE* store = nullptr;

  ~Impl() { X509_STORE_free(store); }

  static CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), self->store);
    return CURLE_OK;
  }

  bool load() {
    std::string file = caFile;
    std::string dir;
    if (file.empty()) {
      // The bundle and folder this libcurl was built to use.
      CURL* probe = curl_easy_init();
      char* p = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &p) == CURLE_OK && p != nullptr) file = p;
      p = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &p) == CURLE_OK && p != nullptr) dir = p;
      curl_easy_cleanup(probe);
    }
    store = X509_STORE_new();
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    bool any = false;
    if (!file.empty() && X509_STORE_load_file(store, file.c_str()) == 1) any = true;
    if (!dir.empty() && X509_STORE_load_path(store, dir.c_str()) == 1) any = true;
    return any;
  }
};

CAStore::CAStore(const std::string& caFile, bool share) : impl_(std::make_unique<Impl>()) {
  impl_->caFile = caFile;
  if (share && !impl_->load()) {
    X509_STORE_free(impl_->store);
    impl_->store = nullptr;  // fall back to libcurl's own loading
  }
}

CAStore::~CAStore() = default;

// The key exchange groups a new connection offers, in a browser's order. The
// client sends a key share for the first alone, and a system policy that puts
// P-384 first makes every handshake pay for two P-384 operations (OpenSSL has
// no fast code for that curve: they were a fifth of the I/O threads' time at
// a thousand workers), or for a retry where the site wants X25519.
constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384:P-521";

void CAStore::Configure(CURL* e) const {
  curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, kKeyExchangeGroups);
  if (impl_->store != nullptr) {
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, impl_.get());
  } else {
    // libcurl's own loading, with its cache on the multi handle off, so
    // every new connection parses the bundle.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (!impl_->caFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, impl_->caFile.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
  }
}

// OpenSSL verifies the chain in the handshake.
bool CAStore::ChecksChains() const { return false; }
TrustedRoots* CAStore::Roots() const { return nullptr; }

}  // namespace enricher
