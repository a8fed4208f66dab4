// The bytes of a file under tests/observations/fixtures, for the reader tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace korvanis::observations::testing {

inline std::string fixture(const char* name) {
  std::ifstream in(std::string(KORVANIS_SOURCE_DIR) + "/tests/observations/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace korvanis::observations::testing
