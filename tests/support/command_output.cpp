#include "command_output.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace korvanis::testing {

std::string command_output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return output;
}

std::string python_output(const std::string& script, const std::string& args) {
  std::string command = std::string(KORVANIS_PYTHON) + " " + KORVANIS_SOURCE_DIR + "/" + script;
  if (!args.empty()) command += " " + args;
  return command_output(command);
}

}  // namespace korvanis::testing
