/*
 * Words the failure of the delayed-position solve, with a bracketed head for programs and a
 * sentence for people.
 */
#include "forces/time_delay.h"

#include "text/format.h"

namespace korvanis::forces {

std::string format_kepler_dt_backprop_nonconvergence(double dt, double residual, std::uint32_t iterations) {
  const std::string d = text::plain(dt);
  const std::string n = text::integer(iterations);
  const std::string res = text::plain(residual);
  // The head must keep the exact prefix that is_kepler_dt_backprop_nonconvergence tests; the three
  // numbers fill both halves.
  return text::fill(
      "kepler-dt-backprop-nonconvergence[dt_days={};iterations={};residual={}]: Kepler back-propagation to t-DT "
      "failed while DT is a solved-for parameter (dt = {} d; {} iterations, residual {}) \u2014 cannot silently fall "
      "back to unshifted g(r) mid-fit",
      d, n, res, d, n, res);
}

}  // namespace korvanis::forces
