/*
 * Drives the openssl command through three steps: a self-signed CA, a key and signing request for
 * the server, and the certificate the CA signs from that request. The steps hand their results on
 * as files sharing one name prefix, so their order matters and the first failure ends the chain.
 * The directory has to exist beforehand.
 */
#include "tests/support/interop/TestCertificates.hpp"

#include <chrono>
#include <fstream>
#include <vector>

#include "tests/support/interop/ChildProcess.hpp"

namespace kestrune::test {

namespace {

bool openssl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "openssl");
  return ChildProcess::run(arguments, std::chrono::seconds(20)) == 0;
}

}  // namespace

bool TestCertificates::make(const std::filesystem::path& dir, const std::string& name,
                            const std::vector<std::string>& extraAddresses) {
  // For the name "relay" the files begin with "relay-", such as relay-ca.pem and relay-server.key.
  // The three paths are set even when a later step fails.
  const std::string d = (dir / name).string();
  caFile = d + "-ca.pem";
  certificateFile = d + "-server.pem";
  keyFile = d + "-server.key";
  std::string names = "IP:127.0.0.1,DNS:localhost";
  for (const auto& address : extraAddresses) names += ",IP:" + address;
  // The temporary stream closes at the end of the statement, so the file is complete before
  // openssl reads it. Signing takes the extensions from here; the request carries none of these
  // names.
  std::ofstream(d + "-ext.cnf") << "subjectAltName=" << names
                                << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  // -nodes leaves the keys without a passphrase, so nothing stops to prompt for one.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  // Puts the key options between the subcommand and the rest: {"req"} becomes req, -newkey, ec and
  // so on, then the tail.
  auto with = [&ec](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  return openssl(
             with({"req", "-x509"}, {"-keyout", d + "-ca.key", "-out", caFile.string(), "-days", "2", "-subj",
                                     "/CN=kestrune-test-ca", "-addext", "basicConstraints=critical,CA:TRUE",
                                     "-addext", "keyUsage=critical,keyCertSign"})) &&
         openssl(with({"req"},
                      {"-keyout", keyFile.string(), "-out", d + "-server.csr", "-subj", "/CN=localhost"})) &&
         openssl({"x509", "-req", "-in", d + "-server.csr", "-CA", caFile.string(), "-CAkey", d + "-ca.key",
                  "-CAcreateserial", "-out", certificateFile.string(), "-days", "2", "-extfile",
                  d + "-ext.cnf"});
}

}  // namespace kestrune::test
