#include "od/consistency.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>

#include "fit/covariance.h"
#include "math/chi_square.h"
#include "text/format.h"

namespace korvanis::od {

namespace {

using Kind = fit::RejectionReason::Kind;

// The gates of a determination, each comparing a chi-square of two degrees
// of freedom with its threshold, and the observations a staged fit kept out
// to the end: every way the fit leaves out an observation it could use.
bool gate_kind(Kind k) {
  return k == Kind::ChiSquared || k == Kind::SigmaClip || k == Kind::Cmc2003 || k == Kind::CooksDistance ||
         k == Kind::Adaptive || k == Kind::NeverAbsorbed;
}

// The threshold a row was judged by, or NaN.
double judged_threshold(const fit::RejectionDecision& d) {
  const double t = d.effective_threshold ? *d.effective_threshold : d.threshold;
  return std::isfinite(t) && t > 0.0 ? t : std::numeric_limits<double>::quiet_NaN();
}

// A 2×2 symmetric matrix (a, b; b, c) inverted, or none unless positive
// definite.
std::optional<std::array<double, 3>> inverse_spd(double a, double b, double c) {
  const double det = a * c - b * b;
  if (!(a > 0.0 && c > 0.0 && det > 0.0) || !std::isfinite(det)) return std::nullopt;
  return std::array<double, 3>{c / det, -b / det, a / det};
}

struct StationSums {
  std::array<double, 3> w{};   // Σ W (a, b, c)
  std::array<double, 2> wr{};  // Σ W r
  std::uint64_t n = 0;
};

// The rows the outlier gate judged: fitted ones it kept, and those it
// rejected.
struct GateCounts {
  std::vector<double> p;  // of each judged row passing its threshold by chance
  std::uint64_t judged = 0;
  std::uint64_t rejected = 0;
  std::uint64_t near = 0;  // rejected within kGrossErrorChi2
};

GateCounts gate_counts(std::span<const FitObservation> rows) {
  GateCounts c;
  for (const FitObservation& row : rows) {
    if (row.radar || !row.rejection) continue;
    const fit::RejectionDecision& d = *row.rejection;
    const bool gated = !d.kept && gate_kind(d.reason.kind);
    if (!(row.selected && d.kept) && !gated) continue;
    ++c.judged;
    const double t = judged_threshold(d);
    if (std::isfinite(t)) c.p.push_back(std::exp(-t / 2.0));
    if (!gated) continue;
    ++c.rejected;
    if (std::isfinite(d.chi2) && d.chi2 <= kGrossErrorChi2) ++c.near;
  }
  return c;
}

bool too_large_a_share(const GateCounts& c) {
  return c.judged > 0 && static_cast<double>(c.rejected) > kMaxRejectedShare * static_cast<double>(c.judged);
}

void rejection_findings(std::span<const FitObservation> rows, std::vector<std::string>& out) {
  const GateCounts c = gate_counts(rows);
  const std::vector<double>& p = c.p;
  const std::uint64_t judged = c.judged, rejected = c.rejected, near = c.near;
  if (near >= 2) {
    const double tail = at_least_k_probability(p, near);
    if (tail < kConsistencyFalseAlarm) {
      double expected = 0.0;
      for (const double x : p) expected += x;
      out.push_back(text::fill(
          "{} of its {} observations were left out of the fit with residuals within 10 sigma, where the declared "
          "uncertainties make {} such rejections expected (p = {})",
          text::integer(near), text::integer(judged), text::fixed(expected, 2), text::sci(tail, 1)));
    }
  }
  if (too_large_a_share(c)) {
    out.push_back(text::fill("{} of its {} observations were left out of the fit as outliers, more than a quarter",
                             text::integer(rejected), text::integer(judged)));
  }
}

void chi2_finding(double chi2, std::uint64_t dof, std::vector<std::string>& out) {
  if (dof == 0 || !std::isfinite(chi2)) return;
  const double p = math::chi_square_survival(static_cast<std::int64_t>(dof), chi2);
  if (!(p < kConsistencyFalseAlarm)) return;
  out.push_back(text::fill(
      "its chi-square {} on {} degrees of freedom (reduced {}) is improbable under the declared uncertainties (p = {})",
      text::fixed(chi2, 1), text::integer(dof), text::fixed(chi2 / static_cast<double>(dof), 2), text::sci(p, 1)));
}

// The scale the offset tests are judged against: the scatter of the fitted
// residuals about their own station's mean, per degree of freedom, which a
// constant bias does not raise and noise larger than declared does, so that
// the tests speak of biases only; never below what the weights declare.
double scatter_about_station_means(std::span<const FitObservation> rows) {
  std::map<std::string, StationSums, std::less<>> sums;
  std::vector<std::pair<const FitObservation*, std::array<double, 3>>> weighted;
  for (const FitObservation& row : rows) {
    if (!row.selected || row.radar || !row.residual_covariance) continue;
    const double x = row.ra_residual_arcsec;
    const double y = row.dec_residual_arcsec;
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    const std::array<double, 4>& c = *row.residual_covariance;
    const auto w = inverse_spd(c[0], 0.5 * (c[1] + c[2]), c[3]);
    if (!w) continue;
    StationSums& s = sums[row.obs_code];
    for (std::size_t k = 0; k < 3; ++k) s.w[k] += (*w)[k];
    s.wr[0] += (*w)[0] * x + (*w)[1] * y;
    s.wr[1] += (*w)[1] * x + (*w)[2] * y;
    ++s.n;
    weighted.emplace_back(&row, *w);
  }
  double scatter = 0.0;
  for (const auto& [row, w] : weighted) {
    const StationSums& s = sums.at(row->obs_code);
    const auto cov = inverse_spd(s.w[0], s.w[1], s.w[2]);
    if (!cov) continue;
    const double x = row->ra_residual_arcsec - ((*cov)[0] * s.wr[0] + (*cov)[1] * s.wr[1]);
    const double y = row->dec_residual_arcsec - ((*cov)[1] * s.wr[0] + (*cov)[2] * s.wr[1]);
    scatter += x * (w[0] * x + w[1] * y) + y * (w[1] * x + w[2] * y);
  }
  std::uint64_t dof = 0;
  for (const auto& [code, s] : sums) dof += s.n > 1 ? 2 * (s.n - 1) : 0;
  const double per_dof = dof > 0 ? scatter / static_cast<double>(dof) : 1.0;
  return per_dof > 1.0 ? per_dof : 1.0;
}

void station_findings(std::span<const FitObservation> rows, std::span<const StationOffsetTest> offsets,
                      std::vector<std::string>& out) {
  if (offsets.empty()) return;
  const double scale = scatter_about_station_means(rows);
  const StationOffsetTest* worst = nullptr;
  for (const StationOffsetTest& t : offsets) {
    if (std::isfinite(t.chi2) && (!worst || t.chi2 > worst->chi2)) worst = &t;
  }
  if (!worst) return;
  const double z2 = worst->chi2 / scale;
  const double p = math::chi_square_survival(2, z2);
  if (!(p < kConsistencyFalseAlarm / static_cast<double>(offsets.size()))) return;
  out.push_back(text::fill(
      "the residuals of station {} hold an offset of {}\" in RA and {}\" in Dec over its {} fitted observations that "
      "the orbit cannot absorb, {} sigma (p = {}): a bias of that station that the fit does not model",
      worst->obs_code, text::fixed(worst->ra_arcsec, 2), text::fixed(worst->dec_arcsec, 2),
      text::integer(worst->n_obs), text::fixed(std::sqrt(z2), 1), text::sci(p, 1)));
}

// How far an estimate lies from zero in units of the spread its prior
// allows: under the prior an estimate spreads as the prior's variance less
// the posterior's, so what the data cannot resolve stays at zero. 0 when the
// data resolve nothing.
double prior_ratio(double value, double sigma, double prior) {
  const double spread2 = prior * prior - sigma * sigma;
  if (!(spread2 > 1e-6 * prior * prior) || !std::isfinite(value)) return 0.0;
  return std::abs(value) / std::sqrt(spread2);
}

void bias_prior_findings(const std::vector<fit::StationBiasEstimate>& biases, std::vector<std::string>& out) {
  // Every tested component shares the false-alarm probability.
  double components = 0.0;
  for (const fit::StationBiasEstimate& b : biases) {
    if (b.prior_sigma_arcsec && *b.prior_sigma_arcsec > 0.0) components += 2.0;
    if (b.prior_sigma_timing_sec && *b.prior_sigma_timing_sec > 0.0 && b.timing_sec) components += 1.0;
  }
  const auto contradicted = [&](double z) {
    const double p = math::chi_square_survival(1, z * z);
    return p < kConsistencyFalseAlarm / components ? std::optional<double>(p) : std::nullopt;
  };
  for (const fit::StationBiasEstimate& b : biases) {
    if (b.prior_sigma_arcsec && *b.prior_sigma_arcsec > 0.0) {
      const double prior = *b.prior_sigma_arcsec;
      const double z =
          std::max(prior_ratio(b.ra_arcsec, b.sigma_ra_arcsec, prior), prior_ratio(b.dec_arcsec, b.sigma_dec_arcsec, prior));
      if (const auto p = contradicted(z)) {
        out.push_back(text::fill(
            "the bias of station {} is estimated at {}\" in RA and {}\" in Dec, {} times the spread its {}\" prior "
            "allows (p = {}): the prior is too tight for these data",
            b.obs_code, text::fixed(b.ra_arcsec, 2), text::fixed(b.dec_arcsec, 2), text::fixed(z, 1),
            text::plain(prior), text::sci(*p, 1)));
      }
    }
    if (b.prior_sigma_timing_sec && *b.prior_sigma_timing_sec > 0.0 && b.timing_sec) {
      const double prior = *b.prior_sigma_timing_sec;
      const double z = prior_ratio(*b.timing_sec, b.sigma_timing_sec.value_or(prior), prior);
      if (const auto p = contradicted(z)) {
        out.push_back(text::fill(
            "the timing bias of station {} is estimated at {} s, {} times the spread its {} s prior allows (p = {}): "
            "the prior is too tight for these data",
            b.obs_code, text::plain(*b.timing_sec), text::fixed(z, 1), text::plain(prior), text::sci(*p, 1)));
      }
    }
  }
}

}  // namespace

bool rejects_a_large_share(std::span<const FitObservation> rows) { return too_large_a_share(gate_counts(rows)); }

double at_least_k_probability(std::span<const double> p, std::uint64_t k) {
  if (k == 0) return 1.0;
  if (k > p.size()) return 0.0;
  // q[j]: the probability of exactly j events so far, j < k; the tail is
  // one minus their sum at the end.
  std::vector<double> q(k, 0.0);
  q[0] = 1.0;
  for (const double pi : p) {
    const double x = std::clamp(pi, 0.0, 1.0);
    for (std::size_t j = k - 1; j > 0; --j) q[j] = q[j] * (1.0 - x) + q[j - 1] * x;
    q[0] *= 1.0 - x;
  }
  double below = 0.0;
  for (const double v : q) below += v;
  return std::clamp(1.0 - below, 0.0, 1.0);
}

std::vector<std::string> weight_consistency_findings(
    std::span<const FitObservation> rows, double fitted_chi2, std::uint64_t fitted_dof,
    std::span<const StationOffsetTest> offsets, const std::optional<std::vector<fit::StationBiasEstimate>>& biases) {
  std::vector<std::string> out;
  rejection_findings(rows, out);
  chi2_finding(fitted_chi2, fitted_dof, out);
  station_findings(rows, offsets, out);
  if (biases) bias_prior_findings(*biases, out);
  return out;
}

template <std::size_t N>
std::vector<StationOffsetTest> station_offset_tests(const fit::OpticalAssembly<N>& payload,
                                                    const fit::NormalMatrix<N>& normal,
                                                    std::span<const std::size_t> selection,
                                                    std::span<const fit::Weight2> weights,
                                                    std::span<const std::string> stations) {
  std::vector<StationOffsetTest> out;
  if (payload.rows.size() != selection.size() || payload.residuals.size() != selection.size()) return out;
  const auto covariance = fit::invert_normal_matrix<N>(fit::symmetrize_normal_matrix<N>(normal));
  if (!covariance) return out;
  struct Sums {
    std::uint64_t n = 0;
    math::Matrix<2> w{};                      // Σ W
    std::array<std::array<double, N>, 2> wj{};  // Σ W J
    std::array<double, 2> g{};                // Σ W r
  };
  std::map<std::string, Sums, std::less<>> sums;
  for (std::size_t k = 0; k < selection.size(); ++k) {
    const std::size_t i = selection[k];
    if (i >= weights.size() || i >= stations.size()) continue;
    const fit::Weight2& w = weights[i];
    const fit::Residual2& r = payload.residuals[k];
    const fit::RowPair<N>& j = payload.rows[k];
    if (!std::isfinite(r[0]) || !std::isfinite(r[1])) continue;
    Sums& s = sums[stations[i]];
    ++s.n;
    for (std::size_t a = 0; a < 4; ++a) s.w[a] += w[a];
    for (std::size_t a = 0; a < 2; ++a) {
      s.g[a] += w[a * 2] * r[0] + w[a * 2 + 1] * r[1];
      for (std::size_t c = 0; c < N; ++c) s.wj[a][c] += w[a * 2] * j[0][c] + w[a * 2 + 1] * j[1][c];
    }
  }
  constexpr double kArcsec = 206264.80624709636;
  for (auto& [code, s] : sums) {
    if (s.n < 3) continue;
    // S = Σ W − (Σ W J) C (Σ W J)ᵀ.
    math::Matrix<2> info = s.w;
    for (std::size_t a = 0; a < 2; ++a) {
      for (std::size_t b = 0; b < 2; ++b) {
        double q = 0.0;
        for (std::size_t c = 0; c < N; ++c) {
          double row = 0.0;
          for (std::size_t d = 0; d < N; ++d) row += (*covariance)[c * N + d] * s.wj[b][d];
          q += s.wj[a][c] * row;
        }
        info[a * 2 + b] -= q;
      }
    }
    info[1] = info[2] = 0.5 * (info[1] + info[2]);
    // A bias the orbit absorbs whole leaves nothing to test. S <= Σ W, so
    // det S / det Σ W bounds each diagonal's share from below as well; a
    // covariance that is not the normal matrix's true inverse can still turn
    // S negative.
    const double det = info[0] * info[3] - info[1] * info[2];
    if (!(info[0] > 0.0 && det > 1e-9 * (s.w[0] * s.w[3] - s.w[1] * s.w[2]))) continue;
    const double bx = (info[3] * s.g[0] - info[1] * s.g[1]) / det;
    const double by = (info[0] * s.g[1] - info[2] * s.g[0]) / det;
    out.push_back(StationOffsetTest{code, s.n, bx * kArcsec, by * kArcsec, s.g[0] * bx + s.g[1] * by});
  }
  return out;
}

#define KORVANIS_STATION_OFFSET_TESTS(N)                                                                     \
  template std::vector<StationOffsetTest> station_offset_tests<N>(const fit::OpticalAssembly<N>&,            \
                                                                  const fit::NormalMatrix<N>&,               \
                                                                  std::span<const std::size_t>,              \
                                                                  std::span<const fit::Weight2>,             \
                                                                  std::span<const std::string>);
KORVANIS_STATION_OFFSET_TESTS(6)
KORVANIS_STATION_OFFSET_TESTS(7)
KORVANIS_STATION_OFFSET_TESTS(9)
KORVANIS_STATION_OFFSET_TESTS(10)
KORVANIS_STATION_OFFSET_TESTS(11)
KORVANIS_STATION_OFFSET_TESTS(12)
KORVANIS_STATION_OFFSET_TESTS(13)
KORVANIS_STATION_OFFSET_TESTS(14)
KORVANIS_STATION_OFFSET_TESTS(15)
KORVANIS_STATION_OFFSET_TESTS(16)
KORVANIS_STATION_OFFSET_TESTS(17)
#undef KORVANIS_STATION_OFFSET_TESTS

}  // namespace korvanis::od
