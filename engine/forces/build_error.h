// Why a force model could not be built from the loaded data. The text is the
// whole message; the engine context shows it after "System build error: ".
#pragma once

#include <string>

namespace korvanis::forces {

struct BuildError {
  std::string message;

  const std::string& to_string() const { return message; }
  bool operator==(const BuildError&) const = default;
};

}  // namespace korvanis::forces
