#pragma once

#include <vector>

namespace korvanis::od::testing {

// A one-day burn window and the observation epochs around it: the one
// observation beyond the window, alone, first or last, decides whether some
// leg from the orbit epoch brackets the burn, on either side of the epoch.
struct BurnBracketCase {
  double window;                // start, days from the orbit epoch; one day long
  std::vector<double> offsets;  // observation epochs, days from the orbit epoch
  bool bracketed;
};

inline const std::vector<BurnBracketCase>& burn_bracket_cases() {
  static const std::vector<BurnBracketCase> cases = {
      {10.0, {20.0}, true},             {10.0, {20.0, 5.0, 6.0}, true}, {10.0, {5.0, 6.0, 20.0}, true},
      {10.0, {5.0, 6.0}, false},        {-11.0, {-20.0}, true},         {-11.0, {-20.0, 5.0, 6.0}, true},
      {-11.0, {5.0, 6.0, -20.0}, true}, {-11.0, {5.0, 6.0}, false},     {-11.0, {5.0}, false},
  };
  return cases;
}

}  // namespace korvanis::od::testing
