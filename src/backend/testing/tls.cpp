#include "backend/testing/tls.h"

#include <cstdlib>

#include "kit/fs.h"
#include "kit/process.h"

namespace backend::testing {

namespace {

kit::Status openssl(std::vector<std::string> args) {
  kit::ProcessOptions o;
  o.program = "/usr/bin/openssl";
  o.args = std::move(args);
  auto r = kit::run_process(o, std::chrono::seconds{30});
  if (!r) return kit::fail(std::move(r.error()));
  if (r->timed_out || !r->status.success()) return kit::fail("openssl failed: " + r->err);
  return {};
}

}  // namespace

kit::Result<TestTls> make_test_tls(const std::filesystem::path& dir) {
  TestTls t{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const auto ca_key = (dir / "ca.key").string();
  const auto csr = (dir / "server.csr").string();
  const auto ext = dir / "server.ext";
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec_key.begin(), ec_key.end());
  ca.insert(ca.end(), {"-keyout", ca_key, "-out", t.ca.string(), "-days", "2", "-subj", "/CN=Virelo test CA",
                       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  if (auto s = openssl(ca); !s) return kit::fail(std::move(s.error()));

  std::vector<std::string> req = {"req"};
  req.insert(req.end(), ec_key.begin(), ec_key.end());
  req.insert(req.end(), {"-keyout", t.key.string(), "-out", csr, "-subj", "/CN=127.0.0.1"});
  if (auto s = openssl(req); !s) return kit::fail(std::move(s.error()));

  auto wrote = kit::write_atomic(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                      "extendedKeyUsage=serverAuth\n");
  if (!wrote) return kit::fail(std::move(wrote.error()));
  if (auto s = openssl({"x509", "-req", "-in", csr, "-CA", t.ca.string(), "-CAkey", ca_key, "-CAcreateserial", "-out",
                        t.cert.string(), "-days", "2", "-extfile", ext.string()});
      !s)
    return kit::fail(std::move(s.error()));
  ::setenv("VIRELO_TEST_CA_FILE", t.ca.c_str(), 1);
  return t;
}

}  // namespace backend::testing
