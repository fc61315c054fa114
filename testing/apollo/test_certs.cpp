/*
 * Writes an extension file, then has one shell script run openssl to make the authority, the
 * server's key and request, and the signed certificate, in that order because each step reads
 * files from the one before.
 */
#include "testing/apollo/test_certs.h"

#include <cstdlib>
#include <fstream>

namespace crontab::testing {

std::optional<TestCertificates> MakeTestCertificates(const std::string& dir,
                                                     const std::string& prefix) {
  const std::string base = dir + "/" + prefix;
  TestCertificates c{base + "-ca.pem", base + "-server.pem", base + "-server.key"};
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(base + "-server.ext") << "basicConstraints=CA:FALSE\n"
                                         "keyUsage=critical,digitalSignature\n"
                                         "extendedKeyUsage=serverAuth\n"
                                         "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string script =
      "set -e; cd '" + dir + "'; p='" + prefix + "'\n" + "openssl req -x509" + ec +
      " -keyout \"$p-ca.key\" -out \"$p-ca.pem\" -days 1" +
      " -subj \"/CN=crontab test CA $p\" -addext basicConstraints=critical,CA:TRUE" +
      " -addext keyUsage=critical,keyCertSign,cRLSign\n" + "openssl req" + ec +
      " -keyout \"$p-server.key\" -out \"$p-server.csr\"" + " -subj /CN=localhost\n" +
      "openssl x509 -req -in \"$p-server.csr\" -CA \"$p-ca.pem\" -CAkey \"$p-ca.key\"" +
      " -CAcreateserial -days 1 -extfile \"$p-server.ext\" -out \"$p-server.pem\"\n";
  const std::string command = "/bin/sh -c '" + [&] {
    std::string quoted;
    // The script sits inside single quotes, so each quote in it closes the string, adds an escaped
    // quote and reopens it.
    for (char ch : script) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted;
  }() + "' >/dev/null 2>&1";
  // With set -e the first failing step ends the script with a nonzero status.
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return c;
}

}  // namespace crontab::testing
