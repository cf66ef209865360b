#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrune::test {

// A throw-away CA and a server certificate it signed for 127.0.0.1 and
// localhost, made with the openssl command in a directory of the test's own.
struct TestCertificates {
  std::filesystem::path caFile;
  std::filesystem::path certificateFile;
  std::filesystem::path keyFile;

  // Files named after `name` in `dir`; the server's names are 127.0.0.1,
  // localhost and `extraAddresses` (IPv4 texts). False when openssl is
  // missing or fails.
  bool make(const std::filesystem::path& dir, const std::string& name,
            const std::vector<std::string>& extraAddresses = {});
};

}  // namespace kestrune::test
