#include "enricher/fetch/tls/ca_store.h"

#include "enricher/fetch/tls/trusted_roots_schannel.h"

namespace enricher {

// The roots this client checks server chains against itself. With a CA file
// loaded here, libcurl's own check is off: it would read the file and open
// the system's stores again for every handshake (under Wine a few hundred
// wineserver requests each). Null roots: libcurl checks against the file.
struct CAStore::Impl {
  std::string caFile;
  std::shared_ptr<TrustedRoots> roots;
  bool ownCheck = false;  // the client checks every chain, libcurl none
};

CAStore::CAStore(const std::string& caFile, bool share) : impl_(std::make_unique<Impl>()) {
  impl_->caFile = caFile;
  if (caFile.empty() || share) impl_->roots = LoadTrustedRoots(caFile);
  impl_->ownCheck = !caFile.empty() && impl_->roots != nullptr;
}

CAStore::~CAStore() = default;

void CAStore::Configure(CURL* e) const {
  if (impl_->ownCheck) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!impl_->caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, impl_->caFile.c_str());
  }
  // Schannel also checks revocation and, by default, fails a certificate whose
  // revocation list or OCSP responder cannot be reached or that names none. Only a
  // certificate known to be revoked should fail, as on the other platforms.
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
}

// Without a CA file Schannel's own check is all libcurl makes, and Wine's
// accepts any chain: the client checks against the system's roots too.
bool CAStore::ChecksChains() const { return impl_->caFile.empty() || impl_->ownCheck; }
TrustedRoots* CAStore::Roots() const { return impl_->roots.get(); }

}  // namespace enricher
