// Which certificate authorities the HTTP clients trust. Release builds use the system's store
// alone. Test builds (VIRELO_TEST_TLS) may instead trust the per-run CA of the test backend,
// named by VIRELO_TEST_CA_FILE, because downloads accept https only, loopback included.
#pragma once

#include <curl/curl.h>

namespace backend {

// Sets the CA file on a curl handle when a test build was told of one; returns false when
// curl refused it.
bool apply_tls_trust(CURL* curl);

}  // namespace backend
