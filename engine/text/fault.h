// The engine's one internal-fault type: a broken invariant, never a user error.
// The C boundary reports it as status -99 ("panic in " and the export's name).
#pragma once

#include <stdexcept>
#include <string>

namespace korvanis {

class InternalFault : public std::logic_error {
 public:
  explicit InternalFault(const std::string& message) : std::logic_error(message) {}
};

[[noreturn]] inline void fault(const std::string& message) { throw InternalFault(message); }

}  // namespace korvanis
