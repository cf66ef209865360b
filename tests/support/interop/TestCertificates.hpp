#pragma once

#include <filesystem>
#include <string>

namespace kestrune::test {

// A throw-away CA and a server certificate it signed for 127.0.0.1 and
// localhost, made with the openssl command in a directory of the test's own.
struct TestCertificates {
  std::filesystem::path caFile;
  std::filesystem::path certificateFile;
  std::filesystem::path keyFile;

  // Files named after `name` in `dir`; false when openssl is missing or fails.
  bool make(const std::filesystem::path& dir, const std::string& name);
};

}  // namespace kestrune::test
