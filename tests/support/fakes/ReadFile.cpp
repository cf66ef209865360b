#include "tests/support/fakes/ReadFile.hpp"

#include <fstream>
#include <sstream>

namespace kestrune::test {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kestrune::test
