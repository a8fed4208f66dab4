/*
 * Builds the unscented node cloud of one orbit and reduces the propagated nodes back to
 * covariances. build_sigma_point_set factors the joint covariance over the active columns, places
 * 2K + 1 nodes and turns each into an orbit with its own parameters. sigma_epoch_statistics later
 * takes the nodes' wide vectors at one epoch, together with the same set, and returns the state
 * covariance and parameter cross terms. Its unweighted statistics fit the √K spread of the nodes,
 * so the two must change together. The remaining functions look up an epoch and thin the node
 * tracks to be retained.
 */
#include "propagation/sigma_points.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "math/linalg_internal.h"
#include "math/unscented.h"
#include "propagation/mc_retention.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::propagation {
namespace {

PropagationError construction_error(const std::string& orbit_id, std::string message) {
  return PropagationError::SigmaPointConstruction{orbit_id, std::move(message)};
}

// A node at nominal - √K·σ stays positive only while σ is below nominal/√K. For K = 9 the nodes
// sit at ±3σ and the band is 0.333 of the nominal.
std::string spread_text(std::size_t k) {
  const double root = std::sqrt(static_cast<double>(k));
  return text::fill(
      "the unscented set spreads along K = {} estimated dimensions, so its extreme nodes sit at ±√K·σ = ±{}σ and the "
      "admissible band is σ < 1/√K = {} of the nominal. K counts every estimated parameter, so attaching a "
      "solved-parameter covariance tightens this bound without σ changing at all. Options: "
      "UncertaintyMethod::MonteCarlo, reduce the solve-for set to lower K, or supply a tighter element covariance if "
      "it overstates the fit",
      text::integer(k), text::fixed(root, 3), text::fixed(1.0 / root, 3));
}

// The element-domain refusal of point n, or none.
std::optional<std::string> element_refusal(coords::Representation rep, const WideVector& point, std::size_t n,
                                           std::size_t k) {
  const double e = point[1];
  if (rep == coords::Representation::Keplerian) {
    const double a = point[0];
    // Working from a(1 - e) admits hyperbolic orbits, where a is negative: a = -2, e = 1.5 gives q
    // = 1 and passes, while a = -2, e = 0.5 gives -1 and is refused.
    const double q = (1.0 - e) * a;
    if (q <= 0.0)
      return text::fill(
          "sigma point {} drove keplerian periapsis a(1-e) to {} AU (must be > 0; a = {}, e = {}) — the "
          "Gaussian-in-elements assumption has broken down. {}",
          text::integer(n), text::sci(q, 6), text::sci(a, 6), text::fixed(e, 6), spread_text(k));
    // Periapsis speed squared is proportional to 1 + e, which turns negative below this bound.
    if (e < -1.0)
      return text::fill("sigma point {} drove keplerian eccentricity e to {} (must be >= -1 for a real periapsis "
                        "speed). {}",
                        text::integer(n), text::fixed(e, 6), spread_text(k));
  } else if (rep == coords::Representation::Cometary) {
    const double q = point[0];
    if (q <= 0.0)
      return text::fill(
          "sigma point {} drove cometary periapsis distance q to {} AU (must be > 0) — the Gaussian-in-elements "
          "assumption has broken down for this poorly-constrained orbit. {}",
          text::integer(n), text::sci(q, 6), spread_text(k));
    if (e < -1.0)
      return text::fill("sigma point {} drove cometary eccentricity e to {} (must be >= -1 for a real periapsis "
                        "speed). {}",
                        text::integer(n), text::fixed(e, 6), spread_text(k));
  }
  // Other representations have no such domain limits checked here.
  return std::nullopt;
}

std::string factor_message(math::UnscentedError kind, std::size_t k) {
  return text::fill(
      "{} (correlation matrix over the {} estimated dimensions). Every kept row has positive variance, so this is a "
      "RANK deficiency, not a degenerate row: some combination of the kept directions is exactly determined by the "
      "others (|corr| saturated at 1). Monte Carlo accepts that case — its eigen factor clamps the null direction to "
      "zero spread — but a node construction needs a Cholesky, and a singular matrix has none",
      std::string(math::to_string(kind)), text::integer(k));
}

bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

}  // namespace

std::expected<SigmaPointSet, PropagationError> build_sigma_point_set(
    std::size_t orbit_index, const std::string& orbit_id, const coords::Coordinate& coordinate,
    const ParamLayout& layout, const JointMatrix& joint, const std::vector<std::size_t>& active_columns,
    const forces::OrbitParams& params, const WideVector& centre,
    const std::optional<orbits::Matrix3>& marsden_covariance) {
  // Two index spaces are used below: p, q and j count positions among the K active columns, and
  // col[p] is the matching column of the wide vector and of `joint`. The first six positions must
  // be the state columns in order.
  const std::vector<std::size_t>& col = active_columns;
  const std::size_t k = col.size();
  if (k < 6 || k > kMaxWide)
    fault(text::fill(
        "internal error: entered unreachable code: sigma-point spread width {} outside 6..=17: the six state columns "
        "are always kept, and both assembly sites refuse layout.width > MAX_WIDE before reaching here — "
        "`wide_layout` itself imposes no such bound",
        text::integer(k)));
  for (std::size_t c : col)
    if (c >= kMaxWide) fault("sigma-point active column " + text::integer(c) + " lies beyond the wide vector");

  static constexpr const char* kComponents[6] = {"x", "y", "z", "vx", "vy", "vz"};
  // Only the state variances are tested here. A zero or negative parameter variance shows up below
  // as a non-finite correlation, through a division by zero or the root of a negative number.
  for (std::size_t p = 0; p < 6; ++p) {
    const double v = joint[col[p] * kMaxWide + col[p]];
    if (!positive_finite(v))
      return std::unexpected(construction_error(
          orbit_id, text::fill("state component {} (joint[{}][{}]) has variance {}, which is not a positive real "
                               "number — the sigma-point set spreads along every state element, so none of the six "
                               "may be declared exactly known or carry a negative variance",
                               kComponents[p], text::integer(col[p]), text::integer(col[p]), text::sci(v))));
  }

  std::vector<double> sigma(k);
  for (std::size_t p = 0; p < k; ++p) sigma[p] = std::sqrt(joint[col[p] * kMaxWide + col[p]]);
  // Factoring correlations instead of covariances brings every diagonal entry to about 1, whatever
  // the units and sizes of the elements and parameters.
  std::vector<double> r(k * k);
  for (std::size_t p = 0; p < k; ++p)
    for (std::size_t q = 0; q < k; ++q) {
      r[p * k + q] = joint[col[p] * kMaxWide + col[q]] / (sigma[q] * sigma[p]);
      if (!std::isfinite(r[p * k + q]))
        return std::unexpected(construction_error(orbit_id, factor_message(math::UnscentedError::NonFinite, k)));
    }
  std::vector<double> l(k * k, 0.0);
  if (!math::internal::cholesky_lower(r.data(), l.data(), k))
    return std::unexpected(construction_error(orbit_id, factor_message(math::UnscentedError::NotPositiveDefinite, k)));

  // For K = 6 this gives 13 nodes at √6 ≈ 2.449 along each factor column.
  const double spread = std::sqrt(static_cast<double>(k));
  const std::size_t n_points = 2 * k + 1;
  // Every node starts as the centre, so inactive columns keep their nominal value in all of them.
  // Node 0 stays the centre itself.
  std::vector<WideVector> points(n_points, centre);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t p = 0; p < k; ++p) {
      // Column j of the factor gives the mirrored pair 2j + 1 and 2j + 2, scaled back to units by
      // σ. The pairs cancel in the mean. In the scatter each adds 2K times its column's outer
      // product, and the divisor n - 1 = 2K then restores L Lᵀ, the input correlation.
      const double off = spread * l[p * k + j];
      points[2 * j + 1][col[p]] = (0.0 + off) * sigma[p] + centre[col[p]];
      points[2 * j + 2][col[p]] = (0.0 - off) * sigma[p] + centre[col[p]];
    }

  std::vector<std::string> ids;
  std::vector<coords::Coordinate> records;
  std::vector<forces::OrbitParams> point_params;
  // One node that cannot be used refuses the whole set, because dropping it would break the
  // symmetry of its pair.
  for (std::size_t n = 0; n < n_points; ++n) {
    coords::Coordinate rec;
    rec.representation = coordinate.representation;
    rec.t = coordinate.t;
    rec.origin = coordinate.origin;
    rec.frame = coordinate.frame;
    for (std::size_t i = 0; i < 6; ++i) rec.elements[i] = points[n][i];
    if (auto refusal = element_refusal(coordinate.representation, points[n], n, k))
      return std::unexpected(construction_error(orbit_id, std::move(*refusal)));
    // A fresh copy for each node keeps one node's parameter values from carrying over into the
    // next.
    forces::OrbitParams copy = params;
    auto applied = apply_wide_sample(copy, layout, points[n], orbit_id,
                                     text::fill("sigma point {}", text::integer(n)), SigmaPointMode{k});
    if (!applied) return std::unexpected(std::move(applied.error()));
    // retain_sigma_samples builds the same name from the same index, so the two formats must stay
    // alike.
    ids.push_back(text::fill("{}__sigma_{}", orbit_id, text::integer(n)));
    records.push_back(std::move(rec));
    point_params.push_back(std::move(copy));
  }

  auto cloud = orbits::Orbits::new_(std::move(ids), std::move(records));
  if (!cloud) return std::unexpected(PropagationError::NotImplemented{cloud.error().to_string()});
  // The cloud is created from ids and coordinates alone; the parameters are attached afterwards,
  // matched by node index.
  for (std::size_t n = 0; n < n_points; ++n) {
    cloud->non_grav()[n] = point_params[n].non_grav;
    cloud->srp()[n] = point_params[n].srp;
    cloud->set_thrust_params(n, point_params[n].thrust);
  }
  // The columns and the joint travel with the set because sigma_epoch_statistics needs both to
  // read the samples.
  return SigmaPointSet{layout, marsden_covariance, std::move(*cloud), col, std::move(points), joint, orbit_index};
}

// Samples are wide vectors at a single epoch, and each counts equally, the centre node included.
CloudEpochStatistics sigma_epoch_statistics(std::span<const WideVector> samples, const SigmaPointSet& set) {
  const std::vector<std::size_t>& a = set.active_columns;
  const std::size_t k = a.size();
  const std::size_t n = samples.size();
  std::vector<double> mu(k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    double sum = 0.0;
    for (const WideVector& s : samples) sum += s[a[i]];
    mu[i] = sum / static_cast<double>(n);
  }
  // A lone sample gets divisor 1, so its covariance is zero and not 0/0.
  const double divisor = n > 1 ? static_cast<double>(n - 1) : 1.0;
  std::vector<double> v(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i; j < k; ++j) {
      double sum = 0.0;
      for (const WideVector& s : samples) sum += (s[a[i]] - mu[i]) * (s[a[j]] - mu[j]);
      v[i * k + j] = sum / divisor;
      v[j * k + i] = v[i * k + j];
    }

  CloudEpochStatistics out;
  // The state columns lead the active set, so the state covariance is the top left 6 x 6 block of
  // v.
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) out.covariance[i * 6 + j] = v[i * k + j];

  // Turns a wide-vector column into its position in v, or none for a column the nodes were not
  // spread along.
  auto position = [&](std::size_t column) -> std::optional<std::size_t> {
    for (std::size_t p = 0; p < k; ++p)
      if (a[p] == column) return p;
    return std::nullopt;
  };
  const ParamLayout& layout = set.layout;
  // Just the state cross terms come from the samples; the 3 x 3 parameter block is the covariance
  // stored in the set. A Marsden column that was not spread leaves its cross entries as they were.
  if (layout.marsden_slot && set.marsden_covariance) {
    coords::ExtendedCovariance ext;
    for (std::size_t c = 0; c < 3; ++c)
      if (auto p = position((*layout.marsden_slot)[c]))
        for (std::size_t row = 0; row < 6; ++row) ext.cross[row * 3 + c] = v[row * k + *p];
    ext.params = *set.marsden_covariance;
    out.extended = ext;
  }
  if (layout.dt_slot || layout.amrat_slot || !layout.thrust_slots.empty()) {
    orbits::WideCrossCovariance carrier;
    const std::vector<ParameterIdentity> ids = extended_parameter_slots(layout);
    auto column = [&](const ParameterIdentity& id) {
      auto c = identity_column(layout, id);
      if (!c) fault("enumerated from this layout");
      return *c;
    };
    for (const ParameterIdentity& id : ids) {
      // The Marsden cross terms with the state belong to the extended block above.
      if (id.kind() == ParameterKind::Marsden) continue;
      if (auto p = position(column(id))) {
        std::array<double, 6> terms{};
        for (std::size_t row = 0; row < 6; ++row) terms[row] = v[row * k + *p];
        orbits::insert_state_param_cross(carrier.state_param_cross, id, terms);
      }
    }
    // Visits each unordered pair once. Pairs within the Marsden group or within one thrust segment
    // are left out, but a Marsden parameter paired with another kind is kept.
    for (std::size_t i = 0; i < ids.size(); ++i)
      for (std::size_t j = i + 1; j < ids.size(); ++j) {
        const ParameterIdentity& u = ids[i];
        const ParameterIdentity& w = ids[j];
        if (u.kind() == ParameterKind::Marsden && w.kind() == ParameterKind::Marsden) continue;
        if (u.kind() == ParameterKind::Thrust && w.kind() == ParameterKind::Thrust && u.segment() == w.segment())
          continue;
        if (!position(column(u)) || !position(column(w))) continue;
        // Read from the input joint and not from the samples, so it is indexed by wide columns,
        // unlike v.
        orbits::insert_param_pair_cross(carrier.param_pair_cross, u, w, set.joint[column(u) * kMaxWide + column(w)]);
      }
    // The carrier is attached only if it holds at least one term.
    if (!carrier.state_param_cross.empty() || !carrier.param_pair_cross.empty()) out.cross = std::move(carrier);
  }
  return out;
}

// Binary search over epochs that must ascend. `base` ends on the last entry not above t, so among
// duplicates the last one is returned. For {10, 20, 30, 40} and t = 30, base goes to 2 and stays
// there when 40 proves too large. The match is exact, with no tolerance, and the total order tells
// -0.0 from 0.0.
std::optional<std::size_t> find_exact_epoch(std::span<const double> epochs, double t) {
  if (epochs.empty()) return std::nullopt;
  std::size_t base = 0, size = epochs.size();
  while (size > 1) {
    const std::size_t mid = base + size / 2;
    if (std::strong_order(epochs[mid], t) != std::strong_ordering::greater) base = mid;
    size -= size / 2;
  }
  if (std::strong_order(epochs[base], t) == std::strong_ordering::equal) return base;
  return std::nullopt;
}

RetainedSampleSet retain_sigma_samples(const std::string& orbit_id, std::span<const SigmaTrack> tracks,
                                       const std::vector<bool>& impacted, const SampleRetention& retention) {
  // A zero stride would keep the epoch loop below from ever advancing.
  if (retention.epoch_stride == 0) fault("assertion failed: step != 0");
  RetainedSampleSet set;
  set.orbit_id = orbit_id;
  // Counts all tracks, not just those retained.
  set.sample_count = tracks.size();
  std::vector<std::size_t> chosen = choose_retained_samples(impacted, retention.max_samples);
  std::sort(chosen.begin(), chosen.end());  // cloud order
  for (std::size_t n : chosen) {
    RetainedSample sample;
    sample.name = text::fill("{}__sigma_{}", orbit_id, text::integer(n));
    const SigmaTrack& track = tracks[n];
    // Starts at the first epoch and keeps the last only if the stride lands on it: with stride 3,
    // seven epochs keep 0, 3 and 6, and eight keep the same three.
    for (std::size_t r = 0; r < track.epochs.size(); r += retention.epoch_stride) {
      sample.epochs.push_back(track.epochs[r]);
      sample.positions.push_back(track.positions[r]);
    }
    set.samples.push_back(std::move(sample));
  }
  return set;
}

}  // namespace korvanis::propagation
