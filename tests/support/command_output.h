// The standard output of a shell command that a test runs for reference values
// (a Python reference script, a system tool). A failure to start or a non-zero
// exit status is a test failure naming the command.
#pragma once

#include <string>

namespace korvanis::testing {

std::string command_output(const std::string& command);

// Runs `script` (relative to the source tree) under the tests' Python with `args`.
std::string python_output(const std::string& script, const std::string& args = "");

}  // namespace korvanis::testing
