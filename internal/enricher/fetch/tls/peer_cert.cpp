#include "enricher/fetch/tls/peer_cert.h"

namespace enricher {

int sslExpiryDays(std::chrono::seconds untilNotAfter) {
  double hours = static_cast<double>(untilNotAfter.count()) / 3600.0;
  return static_cast<int>(hours / 24.0);  // conversion truncates toward zero
}

}  // namespace enricher
