/*
 * Reads the environment; only exactly "true" counts, not "1" or "TRUE".
 */
#include "tests/support/interop/UnderCI.hpp"

#include <cstdlib>
#include <string>

namespace kestrune::test {

bool underCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace kestrune::test
