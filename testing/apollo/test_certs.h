// Throw-away TLS material for tests: a certificate authority and a server
// certificate it signed for 127.0.0.1 and localhost, made at test time with
// the openssl command (elliptic-curve keys, valid for a day).
#pragma once

#include <optional>
#include <string>

namespace crontab::testing {

struct TestCertificates {
  std::string ca_file;    // the authority's certificate (PEM)
  std::string cert_file;  // the server's certificate (PEM)
  std::string key_file;   // the server's key (PEM)
};

// Writes <prefix>-ca.pem, <prefix>-server.pem and <prefix>-server.key into
// `dir` (which must exist); nothing when the openssl command fails.
std::optional<TestCertificates> MakeTestCertificates(const std::string& dir,
                                                     const std::string& prefix);

}  // namespace crontab::testing
