/*
 * Runs commands whose printed text serves tests as reference values, and turns such text into
 * counts or tables. The runner collects the whole output first; the parsers then work on the
 * finished string and share no state. Problems are recorded as non-fatal test failures, so callers
 * still get a result, which may be empty or partial.
 */
#include "command_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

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
  // pclose waits for the command and returns its wait status, not the bare exit code. Output read
  // so far is returned even when this check fails.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return output;
}

std::string python_output(const std::string& script, const std::string& args) {
  std::string command = std::string(KORVANIS_PYTHON) + " " + KORVANIS_SOURCE_DIR + "/" + script;
  if (!args.empty()) command += " " + args;
  return command_output(command);
}

Tally parse_tally(const std::string& output) {
  Tally tally;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with('#')) {
      ADD_FAILURE() << line;
      continue;
    }
    std::istringstream(line) >> tally.cases >> tally.mismatches;
  }
  return tally;
}

StateTable parse_state_table(const std::string& output) {
  StateTable table;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream s(line);
    std::int32_t body = 0;
    int frame = 0;
    double mjd = 0.0;
    std::array<double, 6> state{};
    s >> body >> frame >> mjd;
    for (double& v : state) s >> v;
    // A failed stream stays failed, so one check covers all nine reads.
    if (!s) {
      ADD_FAILURE() << "bad reference line: " << line;
      continue;
    }
    table[{body, frame, mjd}] = state;
  }
  return table;
}

NamedValues parse_named_values(const std::string& output) {
  NamedValues table;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream s(line);
    std::string name;
    s >> name;
    // Creates the entry at once: a name without values maps to an empty vector, and a repeated
    // name appends.
    std::vector<double>& values = table[name];
    std::string token;
    while (s >> token) values.push_back(std::strtod(token.c_str(), nullptr));
  }
  return table;
}

}  // namespace korvanis::testing
