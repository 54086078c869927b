// A certificate authority and a certificate for 127.0.0.1 made with the openssl command line
// for one test run, so the test backend can speak https and the test build can trust it.
#pragma once

#include <filesystem>

#include "kit/error.h"

namespace backend::testing {

struct TestTls {
  std::filesystem::path ca;    // the CA certificate (PEM)
  std::filesystem::path cert;  // the server certificate for 127.0.0.1 and localhost
  std::filesystem::path key;   // its private key
};

// Makes the files in `dir` and points VIRELO_TEST_CA_FILE at the CA, so this process's HTTP
// clients trust it. Call before other threads start.
kit::Result<TestTls> make_test_tls(const std::filesystem::path& dir);

}  // namespace backend::testing
