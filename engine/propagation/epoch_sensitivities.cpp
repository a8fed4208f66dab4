/*
 * Reads the derivatives packed in six jets into flat row-major arrays and combines them with an
 * initial covariance. Two spread helpers do the index work for the tensors, at width 6 or 9; the
 * third-order epoch functions call them next to the matrix readers and then map the covariance.
 * The diagnostics start from the same first-order matrix and the Hessians, but reduce them to
 * single numbers for each sampled epoch. The functions share no state, so epochs can be handled in
 * any order.
 */
#include "propagation/epoch_sensitivities.h"

#include <cmath>

#include "math/linalg.h"
#include "propagation/readback.h"

namespace korvanis::propagation {

// A nine-variable jet also fits: its partials 6 to 8 are left out, so the result is the plain
// state block.
template <class J>
Stm stm_from_jets(const std::array<J, 6>& jets) {
  Stm m{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) m[6 * i + j] = jets[i].grad(j);
  return m;
}

namespace {

// Reads each symmetric pair once, with b <= a, and writes it to both places. W is the width of the
// output and not of the jet, so W = 6 on a nine-variable jet takes the leading block. For W = 6, i
// = 1, a = 2, b = 0 the value goes to slots 36 + 12 + 0 = 48 and 36 + 0 + 2 = 38.
template <int W, class J, class Out>
void spread2(const std::array<J, 6>& jets, Out& out) {
  for (int i = 0; i < 6; ++i)
    for (int a = 0; a < W; ++a)
      for (int b = 0; b <= a; ++b) out[W * W * i + W * a + b] = out[W * W * i + W * b + a] = jets[i].hess(a, b);
}

template <int W, class J, class Out>
void spread3(const std::array<J, 6>& jets, Out& out) {
  for (int i = 0; i < 6; ++i)
    for (int a = 0; a < W; ++a)
      for (int b = 0; b <= a; ++b)
        for (int c = 0; c <= b; ++c) {
          // The loops keep a >= b >= c, so the six writes below must cover every order of the
          // three indices. For W = 6, i = 0 and (2, 1, 0) they fill slots 78, 73, 48, 38, 13 and
          // 8. Where indices coincide, a slot is simply written again with the same value.
          const double v = jets[i].third(a, b, c);
          const int base = W * W * W * i;
          out[base + W * W * a + W * b + c] = v;
          out[base + W * W * a + W * c + b] = v;
          out[base + W * W * b + W * a + c] = v;
          out[base + W * W * b + W * c + a] = v;
          out[base + W * W * c + W * a + b] = v;
          out[base + W * W * c + W * b + a] = v;
        }
}

}  // namespace

template <class J>
Stt stt_from_jets(const std::array<J, 6>& jets) {
  Stt t{};
  spread2<6>(jets, t);
  return t;
}
template <class J>
Stt3 stt3_from_jets(const std::array<J, 6>& jets) {
  Stt3 t{};
  spread3<6>(jets, t);
  return t;
}
template <class J>
SttWide stt_wide_from_jets(const std::array<J, 6>& jets) {
  SttWide t{};
  spread2<9>(jets, t);
  return t;
}
template <class J>
Stt3Wide stt3_wide_from_jets(const std::array<J, 6>& jets) {
  Stt3Wide t{};
  spread3<9>(jets, t);
  return t;
}
template <class J>
std::array<double, 102> wide_stm_from_jets(const std::array<J, 6>& jets) {
  std::array<double, 102> w{};
  // Rows are 17 apart whatever the jet width: partial 8 of element 2 lands at 34 + 8 = 42.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < J::width; ++j) w[17 * i + j] = jets[i].grad(j);
  return w;
}

// The templates are defined in this source, so other translation units can link only the
// combinations listed here. Hessian readers need Jet2 or Jet3, third-order readers Jet3, and the
// wide forms width 9.
template Stm stm_from_jets(const std::array<math::Jet1<6>, 6>&);
template Stm stm_from_jets(const std::array<math::Jet1<9>, 6>&);
template Stm stm_from_jets(const std::array<math::Jet2<6>, 6>&);
template Stm stm_from_jets(const std::array<math::Jet2<9>, 6>&);
template Stm stm_from_jets(const std::array<math::Jet3<6>, 6>&);
template Stm stm_from_jets(const std::array<math::Jet3<9>, 6>&);
template Stt stt_from_jets(const std::array<math::Jet2<6>, 6>&);
template Stt stt_from_jets(const std::array<math::Jet2<9>, 6>&);
template Stt stt_from_jets(const std::array<math::Jet3<6>, 6>&);
template Stt stt_from_jets(const std::array<math::Jet3<9>, 6>&);
template Stt3 stt3_from_jets(const std::array<math::Jet3<6>, 6>&);
template Stt3 stt3_from_jets(const std::array<math::Jet3<9>, 6>&);
template SttWide stt_wide_from_jets(const std::array<math::Jet2<9>, 6>&);
template SttWide stt_wide_from_jets(const std::array<math::Jet3<9>, 6>&);
template Stt3Wide stt3_wide_from_jets(const std::array<math::Jet3<9>, 6>&);
template std::array<double, 102> wide_stm_from_jets(const std::array<math::Jet1<9>, 6>&);
template std::array<double, 102> wide_stm_from_jets(const std::array<math::Jet2<9>, 6>&);
template std::array<double, 102> wide_stm_from_jets(const std::array<math::Jet3<9>, 6>&);

void third_order_epoch_sensitivities(const std::array<math::Jet3<6>, 6>& jets, const Stm& p, ThirdOrderEpoch& out) {
  for (int i = 0; i < 6; ++i) out.state[i] = jets[i].value();
  out.stm = stm_from_jets(jets);
  out.covariance = math::covariance_congruence_6x6(out.stm, p);
  out.stt = {};
  spread2<6>(jets, out.stt);
  out.stt3 = {};
  spread3<6>(jets, out.stt3);
}

void third_order_epoch_sensitivities_wide(const std::array<math::Jet3<9>, 6>& jets, const std::array<double, 81>& p9,
                                          ThirdOrderEpochWide& out) {
  ThirdOrderEpoch& six = out.six;
  for (int i = 0; i < 6; ++i) six.state[i] = jets[i].value();
  six.stm = stm_from_jets(jets);
  six.stt = {};
  spread2<6>(jets, six.stt);
  six.stt3 = {};
  spread3<6>(jets, six.stt3);
  out.stm_wide = wide_stm_from_jets(jets);
  out.stt_wide = {};
  spread2<9>(jets, out.stt_wide);
  out.stt3_wide = {};
  spread3<9>(jets, out.stt3_wide);
  // W P9 (6×9), then (W P9) Wᵀ and its parameter columns.
  std::array<double, 54> wp{};
  // The sum runs over all nine partials so that parameter variances and cross terms reach the 6×6
  // covariance; a congruence with six.stm alone would lose them.
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 9; ++k) {
      double s = 0.0;
      for (int j = 0; j < 9; ++j) s += jets[i].grad(j) * p9[9 * j + k];
      wp[9 * i + k] = s;
    }
  for (int i = 0; i < 6; ++i) {
    for (int l = 0; l < 6; ++l) {
      double s = 0.0;
      for (int k = 0; k < 9; ++k) s += wp[9 * i + k] * jets[l].grad(k);
      six.covariance[6 * i + l] = s;
    }
    // The parameters stay constant along the trajectory, so their own sensitivity is the identity
    // and columns 6 to 8 of W P9 are already the cross covariance.
    for (int c = 0; c < 3; ++c) out.cross[3 * i + c] = wp[9 * i + 6 + c];
  }
  // For the same reason the parameter block is copied unchanged: (1, 2) comes from p9[9 * 7 + 8] =
  // p9[71].
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) out.param_cov[3 * a + b] = p9[9 * (6 + a) + 6 + b];
}

FirstOrderEpoch first_order_epoch_sensitivities(const std::array<math::Jet1<6>, 6>& jets, const Stm& p) {
  FirstOrderEpoch out;
  for (int i = 0; i < 6; ++i) out.state[i] = jets[i].value();
  out.stm = stm_from_jets(jets);
  std::array<double, 6> sigma{};
  // 7 * k is the diagonal slot 6 * k + k. A sigma of zero clears that component's column of s
  // further down.
  for (int k = 0; k < 6; ++k) sigma[k] = std::isnan(p[7 * k]) ? 0.0 : std::sqrt(std::fmax(p[7 * k], 0.0));
  Stm r{}, s{};
  for (int k = 0; k < 6; ++k)
    for (int l = 0; l < 6; ++l) {
      const double d = sigma[k] * sigma[l];
      // d is zero when either sigma is zero or their product underflows; the entry then becomes 0
      // instead of a division by zero.
      r[6 * k + l] = d > 0.0 ? p[6 * k + l] / d : 0.0;
    }
  // s is Φ diag(σ), so s r sᵀ restores Φ P Φᵀ. Variances 4 and 9 with covariance 3 give sigmas 2
  // and 3 and r = 0.5, and 2 * 0.5 * 3 is 3 again.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) s[6 * i + j] = out.stm[6 * i + j] * sigma[j];
  out.covariance = math::covariance_congruence_6x6(s, r);
  out.stm_copy = out.stm;
  return out;
}

VariationalDiagnostics diagnostics_for_variant(std::span<const SecondOrderEpochState> states, const Stm& p,
                                               const std::string& orbit_id, double t0,
                                               const std::optional<std::string>& object_id,
                                               const DiagnosticsConfig& config) {
  VariationalDiagnostics out;
  // A stride of 0 would never advance the loop, so it counts as 1. A stride of 3 over 8 states
  // visits 0, 3 and 6.
  const std::uint64_t stride = config.sample_stride > 1 ? config.sample_stride : 1;
  for (std::size_t n = 0; n < states.size(); n += stride) {
    const SecondOrderEpochState& rec = states[n];
    std::array<math::Jet2<6>, 6> jets;
    for (int i = 0; i < 6; ++i) jets[i] = rec.jets[i];
    const Stm phi = stm_from_jets(jets);
    double f2 = 0.0;
    for (double v : phi) f2 += v * v;
    const double frob = std::sqrt(f2);
    const time::Epoch epoch{rec.epoch, time::TimeScale::TDB};
    DiagnosticEntry entry;
    entry.epoch = epoch;
    if (config.sensitivity) entry.sensitivity = frob;
    if (config.lyapunov && std::fabs(rec.epoch - t0) > 1e-15) {
      const double sigma = covariance_max_sigma(phi);
      // The absolute time keeps the sign meaningful for backward runs too: positive means
      // stretching. The zero case avoids the logarithm of zero.
      entry.lyapunov = sigma > 0.0 ? std::log(sigma) / std::fabs(rec.epoch - t0) : 0.0;
    }
    if (config.nonlinearity) {
      double nu = 0.0;
      // A vanishing Φ leaves the index at 0 rather than dividing by almost nothing.
      if (frob >= 1e-30) {
        double sum = 0.0;
        for (int i = 0; i < 6; ++i) {
          math::Matrix<6> h{};
          for (int a = 0; a < 6; ++a)
            for (int b = 0; b < 6; ++b) h[6 * a + b] = jets[i].hess(a, b);
          for (int a = 0; a < 6; ++a)
            for (int b = 0; b < 6; ++b) {
              double s = 0.0;
              for (int k = 0; k < 6; ++k) s += h[6 * a + k] * p[6 * k + b];
              sum += s * s;
            }
        }
        nu = std::sqrt(sum) / frob;
      }
      entry.nonlinearity = nu;
    }
    const auto fields = [&](double value, double threshold) {
      return integrators::ThresholdFields{orbit_id, object_id, epoch, value, threshold};
    };
    // A record needs both the computed value and a configured threshold. A NaN value compares
    // false and so gives no record, but its entry is still stored below.
    if (entry.sensitivity && config.sensitivity_threshold && *entry.sensitivity > *config.sensitivity_threshold) {
      out.records.emplace_back(
          integrators::SensitivityThresholdRecord{fields(*entry.sensitivity, *config.sensitivity_threshold)});
    }
    if (entry.lyapunov && config.lyapunov_threshold && *entry.lyapunov > *config.lyapunov_threshold) {
      out.records.emplace_back(
          integrators::LyapunovThresholdRecord{fields(*entry.lyapunov, *config.lyapunov_threshold)});
    }
    if (entry.nonlinearity && config.nonlinearity_threshold && *entry.nonlinearity > *config.nonlinearity_threshold) {
      out.records.emplace_back(
          integrators::NonlinearityThresholdRecord{fields(*entry.nonlinearity, *config.nonlinearity_threshold)});
    }
    out.entries.push_back(entry);
  }
  return out;
}

}  // namespace korvanis::propagation
