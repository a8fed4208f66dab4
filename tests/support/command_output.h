// The standard output of a shell command that a test runs for reference values
// (a Python reference script, a system tool). A failure to start or a non-zero
// exit status is a test failure naming the command.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include <tuple>

namespace korvanis::testing {

std::string command_output(const std::string& command);

// Runs `script` (relative to the source tree) under the tests' Python with `args`.
std::string python_output(const std::string& script, const std::string& args = "");

// The last line "<cases> <mismatches>" of a checking script; each line it
// starts with '#' (a mismatch it shows) is a test failure.
struct Tally {
  std::size_t cases = 0, mismatches = 0;
};
Tally parse_tally(const std::string& output);

// Lines "<NAIF id> <frame code> <MJD TDB> <six state components>" of a reference
// script, keyed by (id, frame, MJD); a line that does not read so is a test failure.
using StateKey = std::tuple<std::int32_t, int, double>;
using StateTable = std::map<StateKey, std::array<double, 6>>;
StateTable parse_state_table(const std::string& output);

// Lines "<name> <values...>" of a reference script, keyed by name; the values
// are read as doubles in the order given.
using NamedValues = std::map<std::string, std::vector<double>>;
NamedValues parse_named_values(const std::string& output);

}  // namespace korvanis::testing
