#include "backend/tls_trust.h"

#include <cstdlib>

namespace backend {

bool apply_tls_trust([[maybe_unused]] CURL* curl) {
#if defined(VIRELO_TEST_TLS)
  if (const char* ca = std::getenv("VIRELO_TEST_CA_FILE"); ca && *ca)
    return curl_easy_setopt(curl, CURLOPT_CAINFO, ca) == CURLE_OK;
#endif
  return true;
}

}  // namespace backend
