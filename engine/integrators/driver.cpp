/*
 * Holds the step driver's plain helpers: a trace of origin switches, a check of step settings that
 * returns the first unusable value as a message, and an estimate of step sizes from the orbital
 * period. They share no state, and the steps estimated here lie within the ranges the check
 * accepts.
 */
#include "integrators/driver.h"

#include <cstdio>
#include <cstdlib>

namespace korvanis::integrators {

void trace_origin_switch(const std::optional<coords::Origin>& from, const std::optional<coords::Origin>& to,
                         double t) {
  const char* flag = std::getenv("SWITCH_TRACE");
  if (flag == nullptr || *flag == '\0') return;
  const auto name = [](const std::optional<coords::Origin>& o) {
    return o ? coords::fmt_origin_debug(*o) : std::string("SSB");
  };
  const std::string line =
      text::fill("[switch_origin] t = {} MJD: {} -> {}\n", text::fixed(t, 6), name(from), name(to));
  std::fputs(line.c_str(), stderr);
}

namespace integration_detail {

std::optional<IntegratorConfigError> check_steps(double dt_initial, double dt_min, double epsilon) {
  if (!(std::isfinite(dt_min) && dt_min > 0.0 && dt_min <= 100.0)) {
    return IntegratorConfigError{text::fill(
        "dt_min = {} days is not a usable minimum step: it must be finite, above 0 and at most 100 days",
        text::plain(dt_min))};
  }
  // A negative step is not the way to run backward: step_adaptive takes the direction from
  // t_final.
  if (!(std::isfinite(dt_initial) && dt_initial > 0.0)) {
    return IntegratorConfigError{text::fill(
        "dt_initial = {} days is not a usable initial step: it must be finite and above 0", text::plain(dt_initial))};
  }
  if (!(std::isfinite(epsilon) && epsilon > 0.0)) {
    return IntegratorConfigError{
        text::fill("epsilon = {} is not a usable tolerance: it must be finite and above 0", text::plain(epsilon))};
  }
  return std::nullopt;
}

void derived_steps(const std::array<double, 3>& x, const std::array<double, 3>& v, double& dt_initial,
                   double& dt_min) noexcept {
  const double r = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  const double speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  const double energy = speed * speed / 2.0 - kSolarGm / r;
  double period;
  // Negative energy means a bound orbit, whose period follows from the semi-major axis by Kepler's
  // third law; otherwise r / speed serves as the time scale.
  if (energy < 0.0) {
    const double a = -kSolarGm / (2.0 * energy);
    period = 6.283185307179586 * std::sqrt(a * a * a / kSolarGm);
  } else {
    period = r / speed;
  }
  // fmin and fmax pass over a NaN period: the bounds then stand.
  dt_initial = std::fmin(100.0, std::fmax(0.001, period / 20.0));
  // A period of 365 days gives dt_initial = 18.25, while 365 / 1e8 = 3.65e-6 is cut to dt_min =
  // 1e-6.
  dt_min = std::fmin(1e-6, std::fmax(1e-12, period / 1e8));
}

}  // namespace integration_detail

}  // namespace korvanis::integrators
